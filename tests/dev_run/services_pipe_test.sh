#!/usr/bin/env bash
# scripts/services start returns when its output goes into a pipe (a CI log, `| tee`): no service
# it starts keeps the caller's pipe open. Runs a set of services of its own.
set -euo pipefail
cd "$(dirname "$0")/../.."
tmp=$(mktemp -d /tmp/meetwisp-services-pipe-XXXXXX)
chmod 755 "$tmp"  # the database runs as another user when this runs as root
services() { env -i PATH="$PATH" HOME="$HOME" MEETWISP_SERVICES_DIR="$tmp/svc" scripts/services "$@"; }
trap 'services stop >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT

# timeout ends its whole process group, services included, should the pipe never close.
status=0
timeout 90 bash -c "set -o pipefail; $(declare -f services); tmp='$tmp'; services start | cat >'$tmp/out'" || status=$?
if [ "$status" != 0 ]; then
  echo "FAIL: scripts/services start | cat ended with status $status (124: the pipe never closed)" >&2
  cat "$tmp/out" >&2 || true
  exit 1
fi
echo "ok: scripts/services start returned through a pipe"
