#!/usr/bin/env bash
# PostgreSQL stopped and started under load: wrk keeps 64 connections on the home page (which needs
# no database) for 30 s while a prober asks the UI listener's /health every 200 ms; PostgreSQL of
# the services goes down at 8 s and comes back at 18 s. Checks, and exits non-zero when one fails:
#   - /health answers 503 while PostgreSQL is down, each answer within 1.5 s (its deadline is 1 s),
#     and 200 again within 10 s of the restart;
#   - the home page answers 200 throughout, with no socket error and no request past wrk's 5 s
#     time-out;
#   - the server still runs at the end.
#
#   bench/server/reliability.sh      (after scripts/build release and scripts/services start)
# DURATION (30), DOWN_AT (8), UP_AT (18), CONNECTIONS (64), THREADS (2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/release}
duration=${DURATION:-30}
down_at=${DOWN_AT:-8}
up_at=${UP_AT:-18}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
services=${MEETWISP_SERVICES_SCRIPT:-$root/scripts/services}

. "$here/server.sh"
start_server
pg_stopped=""
restore_pg() { [ -z "$pg_stopped" ] || "$services" pg-start; }
trap 'restore_pg; cleanup' EXIT

now() { date +%s.%N; }
t0=$(now)
elapsed() { awk -v a="$(now)" -v b="$t0" 'BEGIN { printf "%.2f", a - b }'; }

# The prober: one line per probe, "START_S STATUS SECONDS".
(
  end=$(awk -v t="$t0" -v d="$duration" 'BEGIN { printf "%.0f", t + d }')
  while [ "$(date +%s)" -lt "$end" ]; do
    at=$(elapsed)
    out=$(curl -s -o /dev/null -m 5 -w '%{http_code} %{time_total}' "$ui/health" || true)
    echo "$at ${out:-000 5}"
    sleep 0.2
  done
) >"$work/health.log" &
prober=$!

wrk -t"$threads" -c"$connections" -d"${duration}s" --timeout 5s --latency -H "X-Forwarded-For: 127.0.0.1" \
  "$page/en/index.html" >"$work/wrk.log" &
loader=$!

sleep "$down_at"
"$services" pg-stop
pg_stopped=yes
down=$(elapsed)
sleep $((up_at - down_at))
"$services" pg-start
pg_stopped=""
up=$(elapsed)
wait "$loader" "$prober"

failed=0
fail() { echo "FAILED: $*"; failed=1; }

echo "PostgreSQL stopped at ${down} s, running again at ${up} s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
# Probes that started after the stop had finished and ended before the restart began.
awk -v d="$down" -v u="$up" '$1 > d && $1 + $3 < u - 0.5' "$work/health.log" >"$work/health.down"
awk -v u="$up" '$1 > u' "$work/health.log" >"$work/health.after"
echo "/health while down: $(wc -l <"$work/health.down") probes, statuses $(awk '{print $2}' "$work/health.down" | sort | uniq -c | tr -s ' \n' ' '), slowest $(sort -k3 -n "$work/health.down" | tail -1 | awk '{print $3}') s"
[ -s "$work/health.down" ] || fail "no /health probe while PostgreSQL was down"
awk '$2 != 503 { bad = 1 } END { exit bad }' "$work/health.down" ||
  fail "/health did not answer 503 while PostgreSQL was down: $(awk '$2 != 503 { printf "%s s: %s in %s s; ", $1, $2, $3 }' "$work/health.down")"
awk '$3 > 1.5 { bad = 1 } END { exit bad }' "$work/health.down" || fail "a /health probe took over 1.5 s while PostgreSQL was down"
first_ok=$(awk '$2 == 200 { print $1; exit }' "$work/health.after")
if [ -n "$first_ok" ]; then
  echo "/health after the restart: first 200 at ${first_ok} s ($(awk -v a="$first_ok" -v u="$up" 'BEGIN { printf "%.2f", a - u }') s after it); statuses after that: $(awk -v f="$first_ok" '$1 >= f {print $2}' "$work/health.after" | sort | uniq -c | tr -s ' \n' ' ')"
  awk -v f="$first_ok" -v u="$up" 'BEGIN { exit !(f - u <= 10) }' || fail "/health took over 10 s to answer 200 again"
  awk -v f="$first_ok" '$1 > f + 1 && $2 != 200 { bad = 1 } END { exit bad }' "$work/health.after" \
    || fail "/health did not stay at 200 after the restart"
else
  fail "/health never answered 200 after the restart"
fi
awk '$3 > 5 { bad = 1 } END { exit bad }' "$work/health.log" || fail "a /health probe hung past 5 s"

echo "home page under wrk -c$connections for ${duration} s:"
grep -E "Requests/sec|Latency|99%|Non-2xx|Socket errors|requests in" "$work/wrk.log" | sed 's/^/  /'
if grep -q "Non-2xx" "$work/wrk.log"; then fail "the home page answered other than 2xx"; fi
if grep -q "Socket errors" "$work/wrk.log"; then fail "socket errors or time-outs on the home page"; fi

if kill -0 "$server_pid" 2>/dev/null; then echo "server still running"; else fail "the server ended"; fi
if grep -qiE "AddressSanitizer|runtime error|terminate called|Segmentation" "$work/server.log"; then fail "the server log shows a crash"; fi
[ "$failed" = 0 ] && echo "reliability: all checks passed"
exit "$failed"
