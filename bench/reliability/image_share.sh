#!/usr/bin/env bash
# Image work is shared by account: account A floods the UI's submit with PNG bombs (about 11 KB
# each, 12480 × 7020 in one colour: 87.6 MP, the largest work the images' memory takes), A_AT_ONCE
# at once and again as soon as the last is answered, for FLOOD_S seconds and until B is done; while
# that runs, account B sends B_PHOTOS photos (a 4800 × 2700 JPEG, 13 MP, of a ramp under
# deterministic noise) one after another, each with a complete draft. Prints A's answers (taken,
# refused busy, other), how many of B's photos were taken and B's slowest answer, the server's
# peak resident memory and the load average at start and end. Exits non-zero when any of B's
# photos is not taken (refused, or unanswered within LIMIT_S s) or the server ends.
#
#   bench/reliability/image_share.sh   (after scripts/build release; services of its own unless they
#                                       are in the environment and OWN_SERVICES is not 1)
# A_AT_ONCE (8), FLOOD_S (40), B_PHOTOS (5), LIMIT_S (60), THREADS (2), BUILD.
set -euo pipefail
mine=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$mine/../.." && pwd)
here=$root/bench/server  # for server.sh
build=$(cd "${BUILD:-$root/build/release}" && pwd)
threads=${THREADS:-2}
at_once=${A_AT_ONCE:-8}
flood_s=${FLOOD_S:-40}
photos=${B_PHOTOS:-5}
limit_s=${LIMIT_S:-60}
submit_path=/api/submit5594170419499925623
command -v vips >/dev/null || { echo "image_share.sh: vips is missing (scripts/setup)" >&2; exit 1; }

. "$mine/faults.sh"
. "$here/server.sh"
trap finish EXIT
start_server
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

node "$mine/fault-images.cjs" "$work" share.png
(
  cd "$work"
  vips grey g.v 4800 2700
  vips linear g.v g2.v 200 30
  vips gaussnoise n.v 4800 2700 --sigma 4 --mean 0 --seed 20261226
  vips add g2.v n.v s.v
  vips bandjoin "s.v s.v s.v" s3.v
  vips cast s3.v s3u.v uchar
  vips jpegsave s3u.v photo.jpg --Q 80
  rm -f ./*.v
)
echo "images: bomb $(stat -c %s "$work/share.png") bytes, photo $(stat -c %s "$work/photo.jpg") bytes"
token_a=$("$root/tools/sign-session-token" user_a A 60)
token_b=$("$root/tools/sign-session-token" user_b B 60)

# One submit: DRAFT TOKEN FILE TYPE BODY; prints "STATUS SECONDS".
submit() {
  local out
  out=$(curl -s -o "$5" -m "$limit_s" -w '%{http_code} %{time_total}' -b "aos=$1; __session=$2" \
    -F "image=@$3;type=$4" "$ui$submit_path") || true
  echo "${out:-000 $limit_s}"
}

t0=$(now)
# A's flood, one line per upload: "STATUS SECONDS BODY". Each slot keeps its draft until a bomb
# is taken, which uses it up.
flood_slot() {
  local slot=$1 draft out
  draft=$(complete_draft)
  while [ ! -f "$work/b.done" ] || awk -v s="$(since)" -v f="$flood_s" 'BEGIN { exit !(s < f) }'; do
    out=$(submit "$draft" "$token_a" "$work/share.png" image/png "$work/a.$slot.body")
    echo "$out $(head -c 120 "$work/a.$slot.body" 2>/dev/null | tr '\n' ' ')"
    [ "${out%% *}" != 200 ] || draft=$(complete_draft)
  done
}
pids=()
for slot in $(seq 1 "$at_once"); do flood_slot "$slot" >"$work/a.$slot.log" & pids+=($!); done

# B starts once the flood holds the image work.
sleep 2
for i in $(seq 1 "$photos"); do
  draft=$(complete_draft)
  echo "$(submit "$draft" "$token_b" "$work/photo.jpg" image/jpeg "$work/b.body") $(head -c 120 "$work/b.body" 2>/dev/null | tr '\n' ' ')"
done >"$work/b.log"
b_took=$(since)
touch "$work/b.done"
wait "${pids[@]}"
flood_took=$(since)
cat "$work"/a.*.log >"$work/a.log"
peak_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status" 2>/dev/null || echo 0)
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

a_all=$(wc -l <"$work/a.log")
a_taken=$(awk '$1 == 200' "$work/a.log" | wc -l)
a_busy=$(awk '$1 != 200 && /ImageWorkBusy/' "$work/a.log" | wc -l)
a_slowest=$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { printf "%.2f", m }' "$work/a.log")
echo "A: $a_all bombs in ${flood_took} s, $at_once at once: $a_taken taken, $a_busy refused busy," \
  "$((a_all - a_taken - a_busy)) other; slowest answer ${a_slowest} s"
awk '$1 != 200 && !/ImageWorkBusy/' "$work/a.log" | sort | uniq -c | sort -rn | head -3 | sed 's/^/  other: /'
b_taken=$(awk '$1 == 200' "$work/b.log" | wc -l)
b_slowest=$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { printf "%.2f", m }' "$work/b.log")
echo "B: $b_taken of $photos photos taken in ${b_took} s, slowest answer ${b_slowest} s"
echo "server: peak resident $((peak_kib / 1024)) MiB (VmHWM)"
echo "load average: $load_start at start, $load_end at end"
if [ "$b_taken" -ne "$photos" ]; then
  fail "$((photos - b_taken)) of B's photos were not taken:"
  awk '$1 != 200' "$work/b.log" | head -5
fi
kill -0 "$server_pid" 2>/dev/null || fail "the server ended"
[ "$failed" -eq 0 ] || exit 1
echo "PASS"
