#!/usr/bin/env bash
# The built server under wrk, each case beside a floor measured in the same run: the bare Beast
# server (bench/bare) answering a body of the same size, or pgbench running the case's SQL with as
# many clients as wrk has connections. The server runs against its own database with 10,000 hobby
# names (bench/server/hobbies.sql), dropped at the end.
#
#   bench/server/run.sh [CASE...]     cases: page get_user search search_page ui post files visits
#                                     reverse_geo (all but post, files and visits when none is named; ui
#                                     runs post too; files installs nginx, visits needs Chromium)
#
# Needs `scripts/build release` and the services:
#   scripts/services start; eval "$(scripts/services env)"
# Each case and its floor take turns for ROUNDS rounds (3), and the ratio given is the median of the
# rounds' ratios, so that a change in the machine's load between two runs does not decide it.
# HASH_FILES (false: the UI listener's hashed file names), DURATION (10s per run), WARMUP (2s before each), CONNECTIONS (64), THREADS (2: the server's worker threads, the bare
# server's, wrk's and pgbench's), BUILD (build/release), SERVER_CPUS and CLIENT_CPUS (taskset
# lists; by default the first THREADS of the allowed cores and the rest, when there are twice THREADS).
#
# Another case is one line in `run_case` below:
#   bare_case    LABEL MIN_PERCENT MAX_P99_FACTOR URL [METHOD BODY HEADERS]
#   pgbench_case LABEL MIN_PERCENT SQL URL [METHOD BODY HEADERS]
#   peer_case    LABEL MIN_PERCENT PEER_NAME PEER_URL PEER_HEADERS URL [HEADERS]
# HEADERS are "Name: value" lines; a POST body without a Content-Type header is sent as a form.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/release}
duration=${DURATION:-10s}
warmup=${WARMUP:-2s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
rounds=${ROUNDS:-3}

. "$here/server.sh"
start_server

# --- measuring -------------------------------------------------------------------------------
micros() {  # wrk's latency text (850.00us, 1.20ms, 1.01s) in microseconds
  awk -v t="$1" 'BEGIN { v = t + 0; u = t; sub(/^[0-9.]+/, "", u);
    f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1e6 : (u == "m") ? 6e7 : 0;
    if (!f) exit 1; printf "%.0f", v * f }'
}

# wrk_run URL [METHOD BODY HEADERS]: sets rps, p50 and p99 (text) and p99_us; warns about errors.
# A short unmeasured run first: the pool's connections, the statements they prepare and the new
# database's pages are warm then, as they are for pgbench, which runs after the server.
wrk_run() {
  local out bad
  WRK_METHOD=${2:-GET} WRK_BODY=${3:-} WRK_HEADERS=${4:-} \
    "${on_client_cpus[@]}" wrk -t"$threads" -c"$connections" -d"$warmup" -s "$here/request.lua" "$1" >/dev/null
  out=$(WRK_METHOD=${2:-GET} WRK_BODY=${3:-} WRK_HEADERS=${4:-} \
    "${on_client_cpus[@]}" wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$here/request.lua" "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  p99_us=$(micros "$p99")
  bad=$(grep -E "Non-2xx|Socket errors" <<<"$out" || true)
  [ -z "$bad" ] || echo "  warning ($1): ${bad//$'\n'/; }" >&2
}

# body_size URL [METHOD BODY HEADERS]: the answer's body length; the case must answer 2xx.
body_size() {
  local args=(-s -o "$work/body" -w '%{http_code}' -X "${2:-GET}") line code
  while IFS= read -r line; do [ -n "$line" ] && args+=(-H "$line"); done <<<"${4:-}"
  if [ -n "${3:-}" ]; then
    grep -qi '^content-type:' <<<"${4:-}" || args+=(-H "Content-Type: application/x-www-form-urlencoded")
    args+=(--data-raw "$3")
  fi
  code=$(curl "${args[@]}" "$1")
  [[ $code == 2* ]] || { echo "run.sh: $1 answered $code" >&2; exit 1; }
  wc -c <"$work/body"
}

pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", 100 * a / b }'; }
factor() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v v="$1" -v lim="$2" -v dir="$3" 'BEGIN { ok = dir == "min" ? v >= lim : v <= lim; print ok ? "ok" : "BELOW TARGET" }'; }
median() { tr ' ' '\n' <<<"$*" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

bare_case() {  # LABEL MIN_PERCENT MAX_P99_FACTOR URL [METHOD BODY HEADERS]
  local label=$1 min=$2 max=$3; shift 3
  [ -n "${bare:-}" ] || start_bare_server
  local size; size=$(body_size "$@")
  local i ratios=() factors=()
  printf '%s (%s bytes)\n' "$label" "$size"
  for ((i = 1; i <= rounds; i++)); do
    wrk_run "$bare/$size"
    local bare_rps=$rps bare_p99=$p99 bare_us=$p99_us
    wrk_run "$@"
    ratios+=("$(pct "$rps" "$bare_rps")")
    factors+=("$(factor "$p99_us" "$bare_us")")
    printf '  round %s: server %10.0f req/s  p99 %-9s | bare Beast %10.0f req/s  p99 %-9s | %s %%\n' \
      "$i" "$rps" "$p99" "$bare_rps" "$bare_p99" "${ratios[-1]}"
  done
  local r f; r=$(median "${ratios[@]}"); f=$(median "${factors[@]}")
  printf '  median of %s rounds: ratio %s %% (target >= %s %%: %s), p99 %s x (target <= %s x: %s)\n' \
    "$rounds" "$r" "$min" "$(verdict "$r" "$min" min)" "$f" "$max" "$(verdict "$f" "$max" max)"
}

# pgbench_run SQL_FILE [NAME=VALUE...]: sets tps and mean for the case's SQL; each NAME=VALUE gives
# the variable :NAME, which -M prepared sends as a parameter, as the server sends its values.
pgbench_run() {
  local out file=$1 vars=() v; shift
  for v in "$@"; do vars+=(-D "$v"); done
  out=$(PGPASSWORD=$MEETWISP_PG_PASSWORD "${on_client_cpus[@]}" /usr/lib/postgresql/15/bin/pgbench -n -M prepared -h "$MEETWISP_PG_HOST" \
    -p "$MEETWISP_PG_PORT" -U "$MEETWISP_PG_USER" -c "$connections" -j "$threads" -T "${duration%s}" \
    "${vars[@]}" -f "$file" "$db" 2>&1) || { echo "$out" >&2; exit 1; }
  tps=$(awk '/^tps = .*without initial connection time/ {print $3}' <<<"$out")
  mean=$(awk '/^latency average/ {print $4 $5}' <<<"$out")
}

# peer_case LABEL MIN_PERCENT PEER_NAME PEER_URL PEER_HEADERS URL [HEADERS]: GETs of URL, each
# round beside the peer's, measured just before it.
peer_case() {
  local label=$1 min=$2 peer=$3 peer_url=$4 peer_headers=$5 url=$6 headers=${7:-}
  local i ratios=() peer_rps peer_p99
  printf '%s\n' "$label"
  for ((i = 1; i <= rounds; i++)); do
    wrk_run "$peer_url" GET "" "$peer_headers"
    peer_rps=$rps peer_p99=$p99
    wrk_run "$url" GET "" "$headers"
    ratios+=("$(pct "$rps" "$peer_rps")")
    printf '  round %s: server %10.0f req/s  p99 %-9s | %s %10.0f req/s  p99 %-9s | %s %%\n' \
      "$i" "$rps" "$p99" "$peer" "$peer_rps" "$peer_p99" "${ratios[-1]}"
  done
  local r; r=$(median "${ratios[@]}")
  printf '  median of %s rounds: ratio %s %% (target >= %s %%: %s)\n' "$rounds" "$r" "$min" "$(verdict "$r" "$min" min)"
}

nginx_case() {  # LABEL MIN_PERCENT PATH [HEADERS]: the UI listener and nginx serving the same file
  local label=$1 min=$2 path=$3 headers=${4:-}
  local size; size=$(body_size "$ui$path" GET "" "$headers")
  peer_case "$label ($size bytes)" "$min" nginx "$nginx$path" "$headers" "$ui$path" "$headers"
}

pgbench_case() {  # LABEL MIN_PERCENT SQL URL [METHOD BODY HEADERS]; SQL_VARS: NAME=VALUE... for pgbench_run
  local label=$1 min=$2 sql=$3; shift 3
  body_size "$@" >/dev/null
  printf '%s\n' "$sql" >"$work/case.sql"
  local i ratios=()
  printf '%s\n' "$label"
  for ((i = 1; i <= rounds; i++)); do
    wrk_run "$@"
    pgbench_run "$work/case.sql" ${SQL_VARS:-}
    ratios+=("$(pct "$rps" "$tps")")
    printf '  round %s: server %10.0f req/s  p50 %s  p99 %-9s | pgbench -c %s -M prepared %10.0f tps  mean %-9s | %s %%\n' \
      "$i" "$rps" "$p50" "$p99" "$connections" "$tps" "$mean" "${ratios[-1]}"
  done
  local r; r=$(median "${ratios[@]}")
  printf '  median of %s rounds: ratio %s %% (target >= %s %%: %s)\n' "$rounds" "$r" "$min" "$(verdict "$r" "$min" min)"
}

# draft_cookie: a draft stored through the server functions (a catalogue hobby, a title and a
# description); prints the Cookie header line that names it.
draft_cookie() {
  local jar=$work/draft.jar accept=$ui/api/accept5594170419499925623
  curl -sf -c "$jar" -o /dev/null --data-raw "command[Hobby][HobbyId]=0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0004" "$accept"
  curl -sf -b "$jar" -o /dev/null --data-raw "command[Describe][title]=Tennis on Sundays&command[Describe][offer]=Looking for a partner at the club, any level" "$accept"
  awk '$6 == "aos" { print "Cookie: aos=" $7 }' "$jar"
}

# server_statement NAME: the statement text the server prepares (queries/statements.hpp), its
# placeholders $1, $2, ... written as the pgbench variables :p1, :p2, ...
server_statement() {
  awk -v name="$1" '
    $0 ~ "std::string_view " name " =" { on = 1; sub(/^[^=]*=/, "") }
    on { line = $0; while (match(line, /"([^"\\]|\\.)*"/)) { text = text substr(line, RSTART + 1, RLENGTH - 2);
           line = substr(line, RSTART + RLENGTH) }
         if ($0 ~ /;[[:space:]]*$/) exit }
    END { gsub(/\\"/, "\"", text); print text }' "$root/queries/statements.hpp" | sed -E 's/\$([0-9]+)/:p\1/g'
}

# The repository's prefix search, as the server runs it for the query "Ca".
search_sql="$(server_statement search_hobby_translations_by_prefix);"
search_vars="p1=Ca% p2=en"

# first_load: the gzip -9 bytes of the script a first page loads before it is taken over, per page
# (language and starting state): vorlan.js and the chunks the shell links for that page
# (pkg/preload.txt), each compressed on its own as the file service sends it; the largest, the home
# and post pages, and the CSS.
first_load() {
  local pkg=$root/target/site/pkg script lang state files f sum worst=0 worst_page= home= post=0
  declare -A gz
  gz_of() { [ -n "${gz[$1]:-}" ] || gz[$1]=$(gzip -9c "$pkg/$1" | wc -c); }
  while read -r script lang state files; do
    [ "$script" = vorlan.js ] || continue
    gz_of vorlan.js
    sum=${gz[vorlan.js]}
    for f in $files; do gz_of "$f"; sum=$((sum + gz[$f])); done
    ((sum > worst)) && { worst=$sum; worst_page="$lang/$state"; }
    [ "$lang/$state" = en/home ] && home=$sum
    [[ $lang == en && $state == post-* ]] && ((sum > post)) && post=$sum
  done <"$pkg/preload.txt"
  printf 'bundle gzip -9 a first page loads: at most %s bytes JS (%s, target <= 46080: %s), /en/ %s, /en/post.html at most %s; %s bytes CSS (vorlan.css)\n' \
    "$worst" "$worst_page" "$(verdict "$worst" 46080 max)" "$home" "$post" "$(gzip -9c "$pkg/vorlan.css" | wc -c)"
}

run_case() {
  case $1 in
    page) bare_case "GET /en/index.html (page listener, placed client)" 60 2 "$page/en/index.html" GET "" \
      "X-Forwarded-For: 127.0.0.1" ;;
    get_user) bare_case "POST get_user (UI listener)" 60 2 "$ui/api/get_user6526288490712066336" POST "" ;;
    search) SQL_VARS=$search_vars pgbench_case "POST search_hobbies \"Ca\" over 10,000 names (UI listener)" 50 "$search_sql" \
      "$ui/api/search_hobbies1350196003967051412" POST "lang=en&query=Ca" ;;
    search_page) SQL_VARS=$search_vars pgbench_case "POST /en/search-hobby.html \"Ca\" over 10,000 names (page listener)" 50 "$search_sql" \
      "$page/en/search-hobby.html" POST "search=Ca" ;;
    ui)
      bare_case "GET /en/ (UI listener)" 60 2 "$ui/en/"
      bare_case "GET /en/language.html (UI listener)" 60 2 "$ui/en/language.html"
      run_case post
      first_load ;;
    visits)
      # What Chromium moves over the wire for a first and a second visit of two pages.
      node "$root/bench/ui/visits.mjs" "$ui" /en/ /en/post.html ;;
    files)
      # The bundle's largest script, the shell chunk every page loads, from the site root, beside
      # nginx serving the same folder.
      [ -n "${nginx:-}" ] || start_nginx
      local chunk
      chunk=/pkg/$(awk '$1 == "vorlan.js" { for (i = 4; i <= NF; i++) if ($i ~ /^shell\./) { print $i; exit } }' \
        "$root/target/site/pkg/preload.txt")
      nginx_case "GET $chunk (UI listener)" 80 "$chunk"
      nginx_case "GET $chunk, Accept-Encoding: gzip (UI listener)" 80 "$chunk" "Accept-Encoding: gzip"
      # In turns like the other cases: one pair alone moved by 15 points with the machine's load.
      peer_case "GET /en beside GET /en/ (UI listener, the same page)" 95 /en/ "$ui/en/" "" "$ui/en" ;;
    reverse_geo)
      # The stand-in geocoder answers points near Berlin; the first call puts this one in the cache.
      local path=/api/reverse_geo11094648861852567472
      body_size "$ui$path" POST "lang=en&lat=52.52&lng=13.405" >/dev/null
      bare_case "POST reverse_geo, a cached point (UI listener)" 60 2 "$ui$path" POST "lang=en&lat=52.52&lng=13.405"
      local cached=$rps
      wrk_run "$ui$path" POST "lang=en&lat=52.52&lng=13.4%POINT%"
      printf 'POST reverse_geo, a new point in every request (UI listener, stand-in geocoder)\n  server %10.0f req/s  p99 %s\n' \
        "$rps" "$p99"
      local f; f=$(factor "$cached" "$rps")
      printf '  cached / uncached %s x (target >= 10 x: %s)\n' "$f" "$(verdict "$f" 10 min)" ;;
    post)
      # A first visit (no cookie): the session store is asked for a draft that does not exist.
      bare_case "GET /en/post.html?step=2 without a draft (UI listener)" 60 2 "$ui/en/post.html?step=2"
      local cookie
      cookie=$(draft_cookie)
      body_size "$ui/en/post.html?step=2" GET "" "$cookie" >/dev/null
      peer_case "GET /en/post.html?step=2 with a stored draft (one key-value read, one hobby name)" 50 \
        "without a draft" "$ui/en/post.html?step=2" "" "$ui/en/post.html?step=2" "$cookie" ;;
    *) echo "run.sh: unknown case $1 (page get_user search search_page ui post files visits reverse_geo)" >&2; exit 2 ;;
  esac
}

printf 'wrk -t%s -c%s -d%s; server and bare server on %s threads; cores: servers %s, load %s; load average %s\n' \
  "$threads" "$connections" "$duration" "$threads" "${SERVER_CPUS:-any}" "${CLIENT_CPUS:-any}" "$(cut -d' ' -f1-3 /proc/loadavg)"
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(page get_user search search_page ui reverse_geo)
for c in "${cases[@]}"; do run_case "$c"; done
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
