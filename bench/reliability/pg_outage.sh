#!/usr/bin/env bash
# A long PostgreSQL outage with offers in the pipeline: OFFERS (50) drafts are made, half of them
# submitted, PostgreSQL goes down for DOWN_S (600) s, longer than max_deliver × ack_wait of the
# configuration (6 × 60 s), the other half is submitted at the start of the outage, and PostgreSQL
# comes back. Checks, and exits non-zero when one fails:
#   - every confirmed offer (submit answered 200) ends as a listing or a failure row: none lost,
#     none stored twice (the offer worker runs in local development mode: no check refuses one);
#   - the pipeline drains within DRAIN_S (60) s of PostgreSQL being back;
#   - /health answers 503 naming postgres while it is down, 200 after;
#   - the log grows by no more than LOG_MB (10) MB while PostgreSQL is down;
#   - the offer worker never ended, and the server still runs.
# ACK_WAIT, MAX_DELIVER and IN_PROGRESS (seconds, deliveries, seconds) override the consumer's
# configuration for a shorter run that still outlasts every delivery (as CI runs it).
#
#   bench/reliability/pg_outage.sh   (after scripts/build release; services of its own unless
#                                     they are in the environment and OWN_SERVICES is not 1)
# OFFERS (50), DOWN_S (600), DRAIN_S (60), THREADS (2), BUILD.
set -euo pipefail
mine=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$mine/../.." && pwd)
here=$root/bench/server  # for server.sh
build=$(cd "${BUILD:-$root/build/release}" && pwd)
offers=${OFFERS:-50}
down_s=${DOWN_S:-600}
drain_s=${DRAIN_S:-60}
threads=${THREADS:-2}
consumer=VORLAN__NATS_CONFIG__NEW_OFFER_CONSUMER
[ -z "${ACK_WAIT:-}" ] || export ${consumer}__ACK_WAIT_SECS=$ACK_WAIT
[ -z "${MAX_DELIVER:-}" ] || export ${consumer}__MAX_DELIVER=$MAX_DELIVER
[ -z "${IN_PROGRESS:-}" ] || export ${consumer}__IN_PROGRESS_INTERVAL_SECS=$IN_PROGRESS

. "$mine/faults.sh"
. "$here/server.sh"
trap finish EXIT
start_server
token=$(user_token)
config_line=$(sed -n '/new_offer_consumer:/,/max_deliver/p' "$work/config/app.yml" | tr -s ' \n' ' ')
echo "consumer: ${config_line} (overrides: ack_wait ${ACK_WAIT:-none}, max_deliver ${MAX_DELIVER:-none}, in_progress ${IN_PROGRESS:-none})"

drafts=()
for _ in $(seq 1 "$offers"); do drafts+=("$(complete_draft)"); done
half=$((offers / 2))
confirmed_before=0
for i in $(seq 0 $((half - 1))); do
  [ "$(submit_draft "${drafts[$i]}" "$token")" = 200 ] && confirmed_before=$((confirmed_before + 1))
done

t0=$(now)
stop_service pg
confirmed_during=0
refused_during=0
for i in $(seq "$half" $((offers - 1))); do
  if [ "$(submit_draft "${drafts[$i]}" "$token")" = 200 ]; then confirmed_during=$((confirmed_during + 1)); else refused_during=$((refused_during + 1)); fi
  sleep 0.2
done
health_down=$(curl -s -m 5 -w ' %{http_code}' "$ui/health" | tr '\n' ' ')
echo "PostgreSQL down at 0 s; $confirmed_before offers confirmed before, $confirmed_during during ($refused_during refused); /health while down: ${health_down}"
remaining=$(awk -v d="$down_s" -v s="$(since)" 'BEGIN { r = d - s; printf "%.0f", r < 0 ? 0 : r }')
sleep "$remaining"
start_service pg
confirmed=$((confirmed_before + confirmed_during))

drained=""
listings=0
failures=0
while awk -v s="$(since)" -v u="$up" -v d="$drain_s" 'BEGIN { exit !(s - u < d + 30) }'; do
  listings=$(db_count "SELECT count(*) FROM noncommercial_listing" 2>/dev/null || echo 0)
  failures=$(db_count "SELECT count(*) FROM moderation_failed_offers" 2>/dev/null || echo 0)
  if [ $((listings + failures)) -ge "$confirmed" ]; then drained=$(since); break; fi
  sleep 0.5
done
distinct=$(db_count "SELECT count(DISTINCT id) FROM noncommercial_listing")
health_after=$(curl -s -o /dev/null -m 5 -w '%{http_code}' "$ui/health")
lost=$((confirmed - listings - failures))
[ "$lost" -ge 0 ] || lost=0

echo "PostgreSQL back at ${up} s (down ${down_s} s; load average $(cut -d' ' -f1-3 /proc/loadavg))"
echo "offers: $confirmed confirmed, $listings listings ($distinct distinct), $failures failure rows, $lost lost"
if [ -n "$drained" ]; then
  echo "pipeline drained $(awk -v a="$drained" -v u="$up" 'BEGIN { printf "%.1f", a - u }') s after PostgreSQL was back"
  awk -v a="$drained" -v u="$up" -v d="$drain_s" 'BEGIN { exit !(a - u <= d) }' || fail "the pipeline took over $drain_s s to drain"
else
  fail "the pipeline did not drain"
fi
check_log_size PostgreSQL
echo "server log: $(log_counts CONSUMER_PAUSED CONSUMER_RESUMED JOB_DEFERRED JOB_HELD JOB_DELIVERIES_SPENT)"
[ "$confirmed" -gt 0 ] || fail "no offer was confirmed"
[ "$lost" = 0 ] || fail "$lost confirmed offers ended with neither a listing nor a failure row"
[ "$distinct" = "$listings" ] || fail "$((listings - distinct)) listings stored twice"
[ $((listings + failures)) -le "$confirmed" ] || fail "more rows than confirmed offers"
[ "$failures" = 0 ] || fail "$failures offers recorded as failures: $(db_count "SELECT string_agg(DISTINCT reason, '; ') FROM moderation_failed_offers")"
case $health_down in *"down: postgres"*503) ;; *) fail "/health did not answer 503 naming postgres while it was down" ;; esac
[ "$health_after" = 200 ] || fail "/health answered $health_after after the outage"
check_server
[ "$failed" = 0 ] && echo "pg_outage: all checks passed"
exit "$failed"
