#!/usr/bin/env bash
# GET /en/ and /en/language.html from the UI page server beside the bare Beast server, with wrk at
# 64 connections, and the bundle's compressed size. Needs `scripts/build release` first.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build/release}
threads=${THREADS:-2}
duration=${DURATION:-10s}
site=${MEETWISP_SITE_ROOT:-$root/target/site}

start() {  # start NAME CMD...: runs the server with a pipe on its input, sets port_NAME
  local name=$1; shift
  coproc "$name" { "$@"; }
  local fd; eval "fd=\${${name}[0]}"
  read -r "port_$name" <&"$fd"
}
start UI env MEETWISP_UI_PRODUCTION=1 "$build/tests/next/ui_page_server" "$site" "$threads"
start BARE "$build/bench/ui/ui_bare_beast" "$threads"
trap 'eval "exec ${UI[1]}>&- ${BARE[1]}>&-"; wait' EXIT

measure() {  # measure LABEL URL: prints requests per second and p99 latency
  local out rps p99
  out=$(wrk -t2 -c64 -d"$duration" --latency "$2")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-28s %12s req/s   p99 %s\n' "$1" "$rps" "$p99"
}
measure "bare Beast /" "http://127.0.0.1:$port_BARE/"
measure "UI /en/" "http://127.0.0.1:$port_UI/en/"
measure "UI /en/language.html" "http://127.0.0.1:$port_UI/en/language.html"
measure "bare Beast / (again)" "http://127.0.0.1:$port_BARE/"
printf 'bundle gzip: %s bytes JS (vorlan.js), %s bytes CSS (vorlan.css)\n' \
  "$(gzip -9c "$site/pkg/vorlan.js" | wc -c)" "$(gzip -9c "$site/pkg/vorlan.css" | wc -c)"
