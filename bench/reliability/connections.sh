#!/usr/bin/env bash
# Slow connections from many addresses against a new visitor: ADDRESSES loopback addresses
# (127.0.1.1 on) each hold PER_ADDRESS connections spread over both listeners, each sending a
# request head a byte every 10 s and never whole, and opening again 100 ms after the server closes
# it (bench/reliability/slow-connections.cjs, one process per ten addresses); together they ask for
# more connections than the server has descriptors (LIMIT, its `ulimit -n`). Once they are open, a
# curl of each listener (the page listener's / and the UI listener's /health) every 100 ms for
# PROBE_S s. Prints what each side counted: the probes answered per listener and the slowest, the
# attackers' connections opened, still open and closed by the server, and the server's shed and
# refused connections. Exits non-zero when a probe is not answered or the server ends.
#
#   bench/reliability/connections.sh   (after scripts/build release; services of its own unless
#                                       they are in the environment and OWN_SERVICES is not 1)
# ADDRESSES (90), PER_ADDRESS (250), LIMIT (20000), PROBE_S (20), THREADS (2), BUILD.
set -euo pipefail
mine=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$mine/../.." && pwd)
here=$root/bench/server  # for server.sh
build=$(cd "${BUILD:-$root/build/release}" && pwd)
threads=${THREADS:-2}
addresses=${ADDRESSES:-90}
per_address=${PER_ADDRESS:-250}
limit=${LIMIT:-20000}
probe_s=${PROBE_S:-20}

. "$mine/faults.sh"
. "$here/server.sh"
trap finish EXIT
# The server's descriptor limit is the one this shell hands on.
ulimit -n "$limit"
start_server
server_log=$work/server.log

# The attackers, ten addresses a process (each within its own descriptor limit), until the probes end.
attack_s=$((probe_s + 60))
attackers=()
for ((first = 0; first < addresses; first += 10)); do
  list=()
  for ((a = first; a < first + 10 && a < addresses; ++a)); do list+=("127.0.$((1 + a / 250)).$((1 + a % 250))"); done
  PER_ADDRESS=$per_address DURATION=$attack_s node "$mine/slow-connections.cjs" "${page##*:},${ui##*:}" "${list[@]}" \
    >"$work/attacker.$first" 2>&1 &
  attackers+=($!)
done
on_exit 'for p in "${attackers[@]}"; do kill "$p" 2>/dev/null || true; done'

# Until the server holds every place it has (it sheds) or 30 s passed.
for _ in $(seq 1 300); do
  grep -q "CONNECTION_SHED\|CONNECTION_REFUSED\|ACCEPT_FAILED" "$server_log" && break
  sleep 0.1
done
echo "attack: $((addresses * per_address)) connections asked for from $addresses addresses, server limit $limit descriptors"
grep -m1 "CONNECTION_SHED\|CONNECTION_REFUSED\|ACCEPT_FAILED" "$server_log" || echo "(the server shed nothing yet)"

probe() {  # LISTENER URL: one line per probe, "LISTENER STATUS SECONDS"
  local end=$((${EPOCHREALTIME%.*} + probe_s)) out
  while [ "${EPOCHREALTIME%.*}" -lt "$end" ]; do
    out=$(curl -s -o /dev/null -m 5 -w '%{http_code} %{time_total}' "$2" || true)
    echo "$1 ${out:-000 5}"
    sleep 0.1
  done
}
probe page "$page/" >"$work/probes.page" &
page_probe=$!
probe ui "$ui/health" >"$work/probes.ui" &
ui_probe=$!
wait "$page_probe" "$ui_probe"

for p in "${attackers[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" || true; done
cat "$work"/attacker.* | awk '{ for (i = 1; i < NF; i += 2) sum[$i] += $(i + 1) }
  END { printf "attackers: opened %d, open at the end %d, closed by the server %d, failed to connect %d\n",
        sum["opened"], sum["open"], sum["closed_by_server"], sum["failed"] }'
for l in page ui; do
  awk -v l="$l" '{ n++; if ($2 != "000") ok++; if ($3 > max) max = $3 }
    END { printf "%s probes: %d of %d answered, slowest %.3f s\n", l, ok, n, max }' "$work/probes.$l"
  if awk '$2 == "000" { bad = 1 } END { exit !bad }' "$work/probes.$l"; then fail "$l probes were not answered"; fi
done
echo "server: $(grep -c "CONNECTION_SHED" "$server_log") shed lines (first and summaries), $(grep -c "CONNECTION_REFUSED" "$server_log") refused, $(grep -c "ACCEPT_FAILED" "$server_log") failed accepts"
grep "CONNECTION_SHED\|CONNECTION_REFUSED" "$server_log" | tail -3 || true
kill -0 "$server_pid" 2>/dev/null || fail "the server ended"
echo "load: $(uptime)"
exit "$failed"
