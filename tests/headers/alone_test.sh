#!/usr/bin/env bash
# Every header of lib/ compiles on its own, without the precompiled header the build gives each
# target: a header that leans on what that one brings in breaks for the next user who includes it
# first.   alone_test.sh COMPILER [INCLUDE_FLAGS...]
set -euo pipefail
cd "$(dirname "$0")/../.."
compiler=$1; shift
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
export compiler logs
printf '%s\n' lib/*/*.hpp | xargs -P "$(nproc)" -I{} bash -c '
  log="$logs/$(printf %s "{}" | tr / _)"
  "$compiler" -std=c++23 -fsyntax-only -w -I. "$@" -x c++ "{}" >"$log" 2>&1 || { echo "FAIL {}"; head -5 "$log"; }
' _ "$@" | tee "$logs/failures"
if [ -s "$logs/failures" ]; then exit 1; fi
echo "ok: every header of lib/ compiles on its own"
