#!/usr/bin/env bash
# What a burst of photos costs every other request: the UI listener's /health, paced (one request
# every PACE_MS ms on each of two connections, by wrk), for SECONDS_EACH s alone and then as long
# again while bursts of BURST photo submits to the UI's submit follow one another, each burst all
# at once and the next PAUSE_MS ms after the last answered. A burst takes its photos by turns of
# KINDS:
#   large  a progressive JPEG of 14000 × 9000 in about 1 MB, which the server refuses (its work
#          would need more than the images' memory), as it should from the header alone;
#   photo  a JPEG of 5376 × 3024 (16 MP) with a photo's noise, 1.5 MB, which is taken: decoded,
#          checked and encoded by the image work.
# Prints /health's median and 99th percentile alone and during the bursts, and their ratio (the
# goal: p99 during the bursts no more than twice p99 alone), the bursts' answers and the machine's
# load. Exits non-zero when a submit gets another answer than taken or refused with the wizard's
# error, or a /health request fails.
#
#   bench/reliability/photo_burst.sh   (after scripts/build release; services of its own unless they
#                                       are in the environment and OWN_SERVICES is not 1)
# BURST (8), KINDS ("large photo"), SECONDS_EACH (20), PACE_MS (10), PAUSE_MS (1000), THREADS (2),
# BUILD. With PAUSE_MS=0 the bursts are a flood of uploads: then every request's share of the
# I/O threads' reading of 8 bodies at once is measured too, whatever they hold.
set -euo pipefail
mine=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$mine/../.." && pwd)
here=$root/bench/server  # for server.sh
build=$(cd "${BUILD:-$root/build/release}" && pwd)
threads=${THREADS:-2}
burst=${BURST:-8}
read -ra kinds <<<"${KINDS:-large photo}"
seconds=${SECONDS_EACH:-20}
pace_ms=${PACE_MS:-10}
pause_s=$(awk -v ms="${PAUSE_MS:-1000}" 'BEGIN { print ms / 1000 }')
submit_path=/api/submit5594170419499925623
command -v vips >/dev/null || { echo "photo_burst.sh: vips is missing (scripts/setup)" >&2; exit 1; }

. "$mine/faults.sh"
. "$here/server.sh"
trap finish EXIT
start_server

# The photos, made here: a grey ramp (smooth: a small file of many pixels) and a ramp under noise.
(
  cd "$work"
  vips grey ramp.v 14000 9000 --uchar
  vips bandjoin "ramp.v ramp.v ramp.v" ramp3.v
  vips jpegsave ramp3.v large.jpg --Q 85 --interlace --subsample-mode on
  vips grey g.v 5376 3024
  vips linear g.v g2.v 200 30
  vips gaussnoise n.v 5376 3024 --sigma 4 --mean 0
  vips add g2.v n.v s.v
  vips bandjoin "s.v s.v s.v" s3.v
  vips cast s3.v s3u.v uchar
  vips jpegsave s3u.v photo.jpg --Q 80
  rm -f ./*.v
)
echo "photos: large $(stat -c %s "$work/large.jpg") bytes, photo $(stat -c %s "$work/photo.jpg") bytes"
session=$(user_token user_photo_burst)

cat >"$work/paced.lua" <<LUA
function delay() return $pace_ms end
LUA
# wrk's figure at a percentile, in ms: FILE PERCENT.
percentile() { ms_of "$(awk -v p="$2%" '$1 == p { print $2 }' "$1")"; }
health() {
  "${on_client_cpus[@]}" wrk -t1 -c2 -d"${seconds}s" --timeout 10s --latency -s "$work/paced.lua" "$ui/health" >"$work/$1.wrk"
}

# Each probed once before the clock starts.
curl -s -o /dev/null "$ui/health" || true
health alone

# Drafts are made between bursts: a draft step costs /health what any other call does. A large
# photo is refused and its draft used again.
drafts=()
for _ in $(seq 1 "$burst"); do drafts+=("$(complete_draft)"); done
one_submit() {
  local i=$1 kind=${kinds[$(($1 % ${#kinds[@]}))]} out
  out=$(curl -s -o "$work/submit.$i.body" -m 120 -w '%{http_code} %{time_total}' -b "aos=${drafts[$i]}; __session=$session" \
    -F "image=@$work/$kind.jpg;type=image/jpeg" "$ui$submit_path" || echo "000 120")
  echo "$kind $out $(head -c 120 "$work/submit.$i.body" 2>/dev/null | tr '\n' ' ')"
}
: >"$work/submits.log"
(
  bursts=0
  while [ ! -f "$work/stop" ]; do
    pids=()
    for i in $(seq 0 $((burst - 1))); do one_submit "$i" >"$work/submit.$i.log" & pids+=($!); done
    wait "${pids[@]}"
    cat "$work"/submit.*.log >>"$work/submits.log"
    bursts=$((bursts + 1))
    echo "$bursts" >"$work/bursts"
    # A taken photo used its draft up.
    for i in $(seq 0 $((burst - 1))); do
      if awk '{ exit !($2 == 200) }' "$work/submit.$i.log"; then drafts[$i]=$(complete_draft); fi
    done
    sleep "$pause_s"
  done
) &
burster=$!
health bursts
touch "$work/stop"
wait "$burster"

echo "load: $(uptime)"
alone50=$(percentile "$work/alone.wrk" 50) alone99=$(percentile "$work/alone.wrk" 99)
burst50=$(percentile "$work/bursts.wrk" 50) burst99=$(percentile "$work/bursts.wrk" 99)
requests() { awk '/requests in/ { print $1 }' "$1"; }
echo "/health alone: $(requests "$work/alone.wrk") requests in ${seconds} s, p50 $alone50 ms, p99 $alone99 ms"
echo "/health during bursts: $(requests "$work/bursts.wrk") requests in ${seconds} s, p50 $burst50 ms, p99 $burst99 ms;" \
  "$(cat "$work/bursts" 2>/dev/null || echo 0) bursts of $burst (${kinds[*]})"
awk '{ n[$1]++; if ($2 == 200) ok[$1]++; t[$1] += $3; if ($3 > m[$1]) m[$1] = $3 }
  END { for (k in n) printf "  %s: %d submits, %d taken, mean %.2f s, slowest %.2f s\n", k, n[k], ok[k], t[k] / n[k], m[k] }' \
  "$work/submits.log"
awk -v a="$alone99" -v b="$burst99" 'BEGIN { printf "ratio: /health p99 during bursts / alone = %.2f (goal: 2 or less)\n", b / a }'

if grep -q -E "Socket errors|Non-2xx" "$work/alone.wrk" "$work/bursts.wrk"; then
  fail "a /health request failed:"
  grep -E "Socket errors|Non-2xx" "$work/alone.wrk" "$work/bursts.wrk"
fi
# Taken, or refused with the wizard's error for the image (or as busy, to be sent again).
other=$(awk '$2 != 200 && !/UnsupportedFormatOrAspectRatio|ImageWorkBusy/' "$work/submits.log" | wc -l)
[ "$other" -eq 0 ] || { fail "$other submits got another answer:"; awk '$2 != 200 && !/UnsupportedFormatOrAspectRatio|ImageWorkBusy/' "$work/submits.log" | head -5; }
kill -0 "$server_pid" 2>/dev/null || fail "the server ended"
[ "$failed" -eq 0 ] || exit 1
echo "PASS"
