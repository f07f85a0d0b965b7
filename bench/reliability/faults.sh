# Sourced by the fault scripts beside it (before bench/server/server.sh). With OWN_SERVICES=1, or
# when no services are set in the environment, the script starts services of its own in a
# temporary folder and stops them on exit, so that its faults touch nothing else; otherwise it
# uses (and stops and starts) the services of the environment. Sets `services` (the services
# script), `now` and `since` (seconds since `t0`, once it is set), `ms_of` (wrk's durations in ms),
# `fail` and `failed`, `on_exit` (commands run on exit before server.sh's cleanup) and `finish`,
# which the script sets as its exit trap after sourcing server.sh.
# The server logs its warnings and errors and the info lines of the start-up, the NATS connection
# and the offer worker (connection and pause events): at info every request writes lines of its
# own, and the log's size would follow the request rate rather than the outage. SPDLOG_LEVEL
# chooses otherwise.
export SPDLOG_LEVEL=${SPDLOG_LEVEL:-warn,server=info,nats=info,server::streams=info}
services=${MEETWISP_SERVICES_SCRIPT:-$root/scripts/services}
own_services=""
exit_steps=()
on_exit() { exit_steps+=("$*"); }
finish() {
  local step
  for step in "${exit_steps[@]}"; do eval "$step" || true; done
  # SERVER_LOG keeps the server's log; a failed run shows its end.
  if [ -f "${work:-}/server.log" ]; then
    [ -z "${SERVER_LOG:-}" ] || cp "$work/server.log" "$SERVER_LOG"
    if [ "$failed" != 0 ]; then echo "server log (last lines):"; tail -20 "$work/server.log"; fi
  fi
  if declare -F cleanup >/dev/null; then cleanup; fi
  if [ -n "$own_services" ]; then MEETWISP_SERVICES_DIR=$own_services "$root/scripts/services" stop || true; fi
}
if [ "${OWN_SERVICES:-0}" = 1 ] || [ -z "${MEETWISP_PG_PORT:-}" ]; then
  unset MEETWISP_PG_PORT MEETWISP_NATS_PORT MEETWISP_S3_PORT MEETWISP_STANDIN_PORT
  own_services=$(mktemp -d /tmp/meetwisp-faults-XXXXXX)
  rmdir "$own_services"
  trap finish EXIT
  MEETWISP_SERVICES_DIR=$own_services "$root/scripts/services" start
  eval "$(MEETWISP_SERVICES_DIR=$own_services "$root/scripts/services" env)"
  services=$root/scripts/services
fi

now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$t0" 'BEGIN { printf "%.3f", a - b }'; }
# "512.3us", "4.1ms", "1.02s", "2m" in ms.
ms_of() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.1f", n }'
}
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# The fault: `stop_service nats|pg` sets `down`, `start_service nats|pg` sets `up` (seconds since
# t0), and the server log's size at each; a service still stopped is started again on exit.
stopped_service=""
stop_service() {
  "$services" "$1-stop"
  stopped_service=$1
  down=$(since)
  log_at_down=$(log_bytes)
}
start_service() {
  # A loaded machine may not have the stopped server's port or files free yet: try again.
  local try
  for try in 1 2 3 4 5; do
    "$services" "$1-start" && break
    [ "$try" = 5 ] && return 1
    sleep 2
  done
  stopped_service=""
  up=$(since)
  log_at_up=$(log_bytes)
}
on_exit '[ -z "$stopped_service" ] || "$services" "$stopped_service-start"'

# wrk on the UI's `accept` for the given drafts (session ids) in the background, its report in
# $work/wrk.log: CONNECTIONS SECONDS TIMEOUT IDS...; sets `loader`.
load_accept() {
  local connections=$1 seconds=$2 timeout=$3
  shift 3
  ACCEPT_IDS="$*" "${on_client_cpus[@]}" wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout "$timeout" \
    --latency -s "$root/bench/reliability/accept.lua" "$ui$api_accept" >"$work/wrk.log" &
  loader=$!
}

# Drafts and offers through the UI's server functions (after start_server). The stand-in names
# the places of the location step.
api_accept=/api/accept5594170419499925623
api_get_draft=/api/get_add_offer_session5594170419499925623
api_submit=/api/submit_without_image5594170419499925623
export VORLAN__NOMINATIM_CONFIG__BASE_URL=${VORLAN__NOMINATIM_CONFIG__BASE_URL:-$MEETWISP_STANDIN_URL/nominatim}
user_token() { "$root/tools/sign-session-token" "${1:-user_faults}" Faults 120; }
hobby_step="command[Hobby][HobbyId]=0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001"
describe_step="command[Describe][title]=Tennis on Sundays&command[Describe][offer]=Looking for a partner at the club, any level"
location_step="command[Location][latitude]=52.52&command[Location][longitude]=13.405"
# One step of a draft: SESSION_ID FORM; prints the status, the answer in $work/step.body.
accept_step() {
  curl -s -o "$work/step.body" -m 10 -w '%{http_code}' -b "aos=$1" --data-raw "$2" "$ui$api_accept" || echo 000
}
# The draft of SESSION_ID; prints the status, the answer (the store's error text on failure) in $work/draft.body.
get_draft() {
  curl -s -o "$work/draft.body" -m 10 -w '%{http_code}' -b "aos=$1" -X POST "$ui$api_get_draft" || echo 000
}
# A new draft under a new session id, with the steps given (the hobby step when none); prints the id.
make_draft() {
  local id status step
  id=$(cat /proc/sys/kernel/random/uuid)
  for step in "${@:-$hobby_step}"; do
    status=$(accept_step "$id" "$step")
    if [ "$status" != 200 ]; then
      echo "draft step answered $status: $(head -c 200 "$work/step.body" 2>/dev/null)" >&2
      return 1
    fi
  done
  echo "$id"
}
# A complete draft: hobby, describe, location.
complete_draft() { make_draft "$hobby_step" "$describe_step" "$location_step"; }
# Submits the draft for the signed-in user (token); prints the status.
submit_draft() {
  curl -s -o /dev/null -m 30 -w '%{http_code}' -b "aos=$1; __session=$2" -X POST "$ui$api_submit" || echo 000
}
db_count() { psql_app -d "$db" -At -c "$1"; }

log_bytes() { stat -c %s "$work/server.log" 2>/dev/null || echo 0; }
# The log's size in all and while the service was down (stopped to listening again); a failure
# when it grew by more than LOG_MB (10) MB meanwhile.
check_log_size() {
  local limit=${LOG_MB:-10} during=$((log_at_up - log_at_down))
  echo "server log: $(awk -v b="$(log_bytes)" 'BEGIN { printf "%.3f", b / 1e6 }') MB in all," \
    "$(awk -v b="$during" 'BEGIN { printf "%.3f", b / 1e6 }') MB while $1 was down"
  [ "$during" -le $((limit * 1000000)) ] || fail "the server log grew by $during bytes while $1 was down, over $limit MB"
}
# Summaries of repeated failures come out an interval (MEETWISP_LOG_REPEAT_S, 10 s) after the
# failures stop: waits for them once the load is over.
await_log_summaries() { sleep "$(awk -v s="${MEETWISP_LOG_REPEAT_S:-10}" 'BEGIN { print s + 2 }')"; }
# The calls that failed with a code: its lines, the summaries counting for the lines they stand for.
failed_calls() {
  awk -v c="$1 " 'index($0, c) { if (match($0, / count=[0-9]+/)) n += substr($0, RSTART + 7, RLENGTH - 7); else n++ }
    END { print n + 0 }' "$work/server.log"
}
# How the log tells a run of failures with a code: its first line, the count of failed calls, and
# the last lines that say when each operation's failures stopped; a failure when none stopped.
show_failure_runs() {
  local code=$1
  echo "$code: $(failed_calls "$code") failed calls in $(grep -c "$code " "$work/server.log" || true) lines; first:"
  grep -m1 "$code " "$work/server.log" | cut -c1-200 | sed 's/^/  /'
  echo "  last lines:"
  grep "$code .*stopped=true" "$work/server.log" | cut -c1-200 | sed 's/^/  /' || fail "no last line of the $code failures"
}
# The server log's count of each code: "3 CONSUMER_PAUSED, 1 CONSUMER_RESUMED".
log_counts() {
  local code out=()
  for code in "$@"; do out+=("$(grep -c "$code" "$work/server.log" || true) $code"); done
  (IFS=,; echo "${out[*]}" | sed 's/,/, /g')
}
# Each code logged exactly once.
check_logged_once() {
  local code n
  for code in "$@"; do
    n=$(grep -c "$code" "$work/server.log" || true)
    [ "$n" = 1 ] || fail "$code logged $n times, not once"
  done
}
# What every fault script checks last: the offer worker did not end, the server runs, no crash.
check_server() {
  if grep -q "Graph-flow consumer error" "$work/server.log"; then
    fail "the offer worker ended: $(grep "Graph-flow consumer error" "$work/server.log" | head -1)"
  fi
  if kill -0 "$server_pid" 2>/dev/null; then echo "server still running"; else fail "the server ended"; fi
  if grep -qiE "AddressSanitizer|runtime error|terminate called|Segmentation" "$work/server.log"; then
    fail "the server log shows a crash"
  fi
}
