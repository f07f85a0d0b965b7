#!/usr/bin/env bash
# A long NATS outage under load: wrk keeps CONNECTIONS (16) connections on the UI's `accept` (the
# hobby step) while a prober makes the same call and asks /health every 250 ms; nats-server goes down for DOWN_S (300) s, longer than
# the client library's 60 default reconnect tries and the worker's five fetch retries, and comes
# back; OFFERS (5) offers submitted before the outage must be listings by then. Checks, and exits
# non-zero when one fails:
#   - /health answers 503 naming nats while it is down, and 200 again afterwards;
#   - drafts work again within BACK_S (5) s of nats-server listening again (the probe's call
#     answers 200 and goes on doing so), with no restart of the server;
#   - the pipeline works again within BACK_S s: a new draft, submitted once the drafts work,
#     becomes a listing, and the offer worker never ended;
#   - the disconnection and the reconnection are logged once each, the failed store calls are
#     counted in summary lines with a last line when they stop, and the log grows by no more than
#     LOG_MB (10) MB while nats-server is down; the server still runs.
#
#   bench/reliability/nats_outage.sh  (after scripts/build release; services of its own unless
#                                      they are in the environment and OWN_SERVICES is not 1)
# DOWN_S (300), BACK_S (5), CONNECTIONS (16), THREADS (2), OFFERS (5), BUILD.
set -euo pipefail
mine=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$mine/../.." && pwd)
here=$root/bench/server  # for server.sh
build=$(cd "${BUILD:-$root/build/release}" && pwd)
down_s=${DOWN_S:-300}
back_s=${BACK_S:-5}
connections=${CONNECTIONS:-16}
threads=${THREADS:-2}
offers=${OFFERS:-5}
settle=5  # load before the outage and after it

. "$mine/faults.sh"
. "$here/server.sh"
trap finish EXIT
start_server
token=$(user_token)

for _ in $(seq 1 "$offers"); do
  id=$(complete_draft)
  [ "$(submit_draft "$id" "$token")" = 200 ] || { echo "$me: a submit before the outage failed" >&2; exit 1; }
done
for _ in $(seq 1 100); do [ "$(db_count "SELECT count(*) FROM noncommercial_listing")" -ge "$offers" ] && break; sleep 0.1; done
before=$(db_count "SELECT count(*) FROM noncommercial_listing")

ids=()
for _ in $(seq 1 64); do ids+=("$(cat /proc/sys/kernel/random/uuid)"); done
probe_id=$(make_draft)
duration=$((settle + down_s + back_s + settle + 5))
t0=$(now)
# One line per probe: "START WHAT STATUS SECONDS BODY".
(
  end=$(awk -v t="$t0" -v d="$duration" 'BEGIN { printf "%.0f", t + d }')
  while [ "$(date +%s)" -lt "$end" ]; do
    at=$(since)
    out=$(curl -s -o "$work/probe.body" -m 10 -w '%{http_code} %{time_total}' -b "aos=$probe_id" --data-raw "$hobby_step" \
      "$ui$api_accept" || true)
    echo "$at accept ${out:-000 10} $(head -c 120 "$work/probe.body" 2>/dev/null | tr '\n' ' ')"
    at=$(since)
    out=$(curl -s -o "$work/health.body" -m 10 -w '%{http_code} %{time_total}' "$ui/health" || true)
    echo "$at health ${out:-000 10} $(tr '\n' ' ' <"$work/health.body" 2>/dev/null)"
    sleep 0.25
  done
) >"$work/probe.log" &
prober=$!
load_accept "$connections" "$duration" 10s "${ids[@]}"

sleep "$settle"
stop_service nats
sleep "$down_s"
start_service nats

# The pipeline: a new draft and offer as soon as the drafts work again.
piped=""
until awk -v s="$(since)" -v u="$up" -v b="$back_s" 'BEGIN { exit !(s - u > b + 30) }'; do
  if id=$(complete_draft 2>/dev/null) && [ "$(submit_draft "$id" "$token")" = 200 ]; then
    for _ in $(seq 1 600); do
      if [ "$(db_count "SELECT count(*) FROM noncommercial_listing")" -gt "$before" ]; then piped=$(since); break; fi
      sleep 0.05
    done
    break
  fi
  sleep 0.1
done
wait "$loader" "$prober"
await_log_summaries

echo "nats-server stopped at ${down} s, listening again at ${up} s after ${down_s} s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
awk -v d="$down" -v u="$up" '$1 > d + 1 && $1 + $4 < u - 0.5' "$work/probe.log" >"$work/probe.down"
awk -v u="$up" '$1 >= u' "$work/probe.log" >"$work/probe.after"
for what in accept health; do
  echo "$what while down: $(awk -v w="$what" '$2 == w' "$work/probe.down" | wc -l) probes, statuses $(awk -v w="$what" '$2 == w {print $3}' "$work/probe.down" | sort | uniq -c | tr -s ' \n' ' ')slowest $(awk -v w="$what" '$2 == w' "$work/probe.down" | sort -k4 -n | tail -1 | awk '{print $4}') s"
done
awk '$2 == "health" && !($3 == 503 && /down: nats/) { bad = 1 } END { exit bad }' "$work/probe.down" ||
  fail "/health did not answer 503 naming nats while it was down: $(awk '$2 == "health" && $3 != 503' "$work/probe.down" | head -2)"
awk '$2 == "accept" && $3 == 200 { bad = 1 } END { exit bad }' "$work/probe.down" || fail "a draft call answered 200 while NATS was down"
for what in accept health; do
  first=$(awk -v w="$what" '$2 == w && $3 == 200 { printf "%.3f", $1 + $4; exit }' "$work/probe.after")
  if [ -z "$first" ]; then fail "$what never answered 200 after the outage"; continue; fi
  back=$(awk -v f="$first" -v u="$up" 'BEGIN { printf "%.2f", f - u }')
  echo "$what: first 200 ${back} s after nats-server listened again"
  awk -v b="$back" -v m="$back_s" 'BEGIN { exit !(b <= m) }' || fail "$what came back only after ${back} s"
  awk -v w="$what" -v f="$first" '$2 == w && $1 > f && $3 != 200 { bad = 1 } END { exit bad }' "$work/probe.after" ||
    fail "$what failed again after it came back: $(awk -v w="$what" -v f="$first" '$2 == w && $1 > f && $3 != 200' "$work/probe.after" | head -2)"
done
if [ -n "$piped" ]; then
  echo "pipeline: a new offer stored $(awk -v a="$piped" -v u="$up" 'BEGIN { printf "%.2f", a - u }') s after nats-server listened again"
  awk -v a="$piped" -v u="$up" -v m="$back_s" 'BEGIN { exit !(a - u <= m) }' || fail "the pipeline worked again only after $(awk -v a="$piped" -v u="$up" 'BEGIN { printf "%.2f", a - u }') s"
else
  fail "no offer submitted after the outage became a listing"
fi
echo "accept under wrk -c$connections for ${duration} s:"
grep -E "Requests/sec|Latency|Non-2xx|Socket errors|requests in" "$work/wrk.log" | sed 's/^/  /'
check_log_size nats-server
echo "server log: $(log_counts NATS_DISCONNECTED NATS_RECONNECTED CONSUMER_PAUSED CONSUMER_RESUMED)"
grep -E "NATS_DISCONNECTED|NATS_RECONNECTED" "$work/server.log" | cut -c1-200 | sed 's/^/  /'
show_failure_runs STORE_CALL_FAILED
check_logged_once NATS_DISCONNECTED NATS_RECONNECTED
check_server
[ "$failed" = 0 ] && echo "nats_outage: all checks passed"
exit "$failed"
