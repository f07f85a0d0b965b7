#!/usr/bin/env bash
# A short NATS outage under load: wrk keeps CONNECTIONS connections on the UI's `accept` (the
# hobby step for sessions of its own, each a read and a write of the draft in NATS) for DURATION s
# while a prober makes the same call and reads its draft (`get_add_offer_session`) every 100 ms;
# nats-server goes down at DOWN_AT s and comes back DOWN_S s later. Checks, and exits non-zero
# when one fails:
#   - every answer comes within BOUND_MS (1000) ms: wrk's slowest, none past its time-out, every probe;
#   - while NATS is down the draft read answers the store's error, without the client's socket details;
#   - the probe's call answers 200 again within BOUND_MS ms of nats-server listening again, and stays so;
#   - the failed store calls are logged (STORE_CALL_FAILED) and counted, with a last line when they
#     stop, the disconnection and the reconnection once each, and the log grows by no more than
#     LOG_MB (10) MB while nats-server is down;
#   - the server still runs at the end.
#
#   bench/reliability/nats_blip.sh   (after scripts/build release; services of its own unless
#                                     they are in the environment and OWN_SERVICES is not 1)
# DURATION (30), DOWN_AT (8), DOWN_S (10), CONNECTIONS (64), THREADS (2), BOUND_MS (1000), BUILD.
set -euo pipefail
mine=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$mine/../.." && pwd)
here=$root/bench/server  # for server.sh
build=$(cd "${BUILD:-$root/build/release}" && pwd)
duration=${DURATION:-30}
down_at=${DOWN_AT:-8}
down_s=${DOWN_S:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
bound_ms=${BOUND_MS:-1000}

. "$mine/faults.sh"
. "$here/server.sh"
trap finish EXIT
start_server

ids=()
for _ in $(seq 1 64); do ids+=("$(cat /proc/sys/kernel/random/uuid)"); done
probe_id=$(make_draft)

t0=$(now)
# One line per probe: "START STATUS SECONDS" of the hobby step, then the draft read's "STATUS END BODY"
# (END: when the read was answered, which may be well after the step on a loaded machine).
(
  end=$(awk -v t="$t0" -v d="$duration" 'BEGIN { printf "%.0f", t + d }')
  # The clock of the shell itself: no process started for it, so that a loaded machine keeps the
  # probes close together.
  while [ "${EPOCHREALTIME%.*}" -lt "$end" ]; do
    at=$EPOCHREALTIME
    out=$(curl -s -o /dev/null -m 5 -w '%{http_code} %{time_total}' -b "aos=$probe_id" --data-raw "$hobby_step" \
      "$ui$api_accept" || true)
    read_status=$(get_draft "$probe_id")
    draft=""; IFS= read -r draft <"$work/draft.body" 2>/dev/null || true
    echo "$at ${out:-000 5} $read_status $EPOCHREALTIME ${draft:0:160}"
    sleep 0.05
  done
) >"$work/probe.raw" &
prober=$!

load_accept "$connections" "$duration" 5s "${ids[@]}"

sleep "$down_at"
stop_service nats
sleep "$down_s"
start_service nats
wait "$loader" "$prober"
await_log_summaries
awk -v t="$t0" '{ $1 = sprintf("%.3f", $1 - t); $5 = sprintf("%.3f", $5 - t); print }' "$work/probe.raw" >"$work/probe.log"

echo "nats-server stopped at ${down} s, listening again at ${up} s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
# Down probes: the step started and the draft read answered while nats-server was away.
awk -v d="$down" -v u="$up" '$1 > d + 0.5 && $5 < u - 0.5' "$work/probe.log" >"$work/probe.down"
awk -v u="$up" '$1 >= u' "$work/probe.log" >"$work/probe.after"
probes=$(wc -l <"$work/probe.log")
slowest=$(sort -k3 -n "$work/probe.log" | tail -1 | awk '{ printf "%.0f", $3 * 1000 }')
echo "probes: $probes, slowest ${slowest} ms; while down: $(wc -l <"$work/probe.down"), statuses $(awk '{print $2}' "$work/probe.down" | sort | uniq -c | tr -s ' \n' ' ')"
awk -v b="$bound_ms" '$3 * 1000 > b { bad = 1 } END { exit bad }' "$work/probe.log" ||
  fail "a probe took over $bound_ms ms: $(awk -v b="$bound_ms" '$3 * 1000 > b { printf "%s s: %s in %s s; ", $1, $2, $3 }' "$work/probe.log" | head -c 400)"
[ -s "$work/probe.down" ] || fail "no probe while NATS was down"
awk '$2 == 200 { bad = 1 } END { exit bad }' "$work/probe.down" || fail "a probe answered 200 while NATS was down"
echo "draft read while down: $(head -1 "$work/probe.down" | cut -d' ' -f4,6- | head -c 160)"
awk '$4 == 200 || !/Get error: / { bad = 1 } END { exit bad }' "$work/probe.down" ||
  fail "a draft read while NATS was down did not answer the store's error"
if grep -qE "(send|recv|read|write|connect) error: [0-9]" "$work/probe.down"; then fail "an answer carries the client's socket details"; fi
first_ok=$(awk '$2 == 200 { printf "%.3f", $1 + $3; exit }' "$work/probe.after")
if [ -n "$first_ok" ]; then
  back_ms=$(awk -v f="$first_ok" -v u="$up" 'BEGIN { printf "%.0f", (f - u) * 1000 }')
  echo "service back ${back_ms} ms after nats-server listened again"
  [ "$back_ms" -le "$bound_ms" ] || fail "service came back only ${back_ms} ms after NATS"
  awk -v f="$first_ok" '$1 > f && $2 != 200 { bad = 1 } END { exit bad }' "$work/probe.after" ||
    fail "a probe failed after the service came back: $(awk -v f="$first_ok" '$1 > f && $2 != 200' "$work/probe.after" | head -3)"
else
  fail "the call never answered 200 after the outage"
fi

echo "accept under wrk -c$connections for ${duration} s:"
grep -E "Requests/sec|Latency|99%|Non-2xx|Socket errors|requests in" "$work/wrk.log" | sed 's/^/  /'
wrk_max=$(awk '$1 == "Latency" { print $4; exit }' "$work/wrk.log")
wrk_max_ms=$(ms_of "$wrk_max")
awk -v m="$wrk_max_ms" -v b="$bound_ms" 'BEGIN { exit !(m <= b) }' || fail "wrk's slowest answer took ${wrk_max_ms} ms"
if grep -q "Socket errors" "$work/wrk.log"; then fail "socket errors or time-outs under wrk"; fi

check_log_size nats-server
echo "server log: $(log_counts NATS_DISCONNECTED NATS_RECONNECTED)"
grep -q STORE_CALL_FAILED "$work/server.log" || fail "no failed store call was logged"
show_failure_runs STORE_CALL_FAILED
check_logged_once NATS_DISCONNECTED NATS_RECONNECTED
check_server
[ "$failed" = 0 ] && echo "nats_blip: all checks passed"
exit "$failed"
