#!/usr/bin/env bash
# Image bombs: UPLOADS uploads at once, each a small file that decodes to hundreds of MB, by turns
# of KINDS: webp (a lossless WebP of 15360 × 8640 in one colour to the UI's submit), png (a PNG of
# 16000 × 9000 in one colour to step 4 of the htmx wizard), stripes (a PNG of 15360 × 8640 in
# random vertical stripes to step 4), photo (the photograph PHOTO, e.g. one that
# bench/image/photos.sh names, to step 4 with its largest centred 16:9 box); each for a signed-in
# visitor with a complete draft. While they run, a prober asks the UI listener's /health and the
# page listener's home page every 50 ms, and the server's resident memory is read every 100 ms.
# Checks, and exits non-zero when one fails:
#   - the server's peak resident memory (VmHWM) stays under RSS_MB: the images' memory budget
#     (1 GiB), which one image's work never passes (a larger one is refused), and the server's own;
#   - every probe answers 200 within PROBE_MS;
#   - every upload gets an answer: taken (200) or refused with the wizard's error (422 on step 4,
#     a server error naming "Unexpected", or "ImageWorkBusy" for a photo whose work could not start
#     in time, on submit) within LIMIT_S seconds;
#   - the server still runs at the end.
#
#   bench/reliability/images.sh   (after scripts/build release; services of its own unless they are
#                                  in the environment and OWN_SERVICES is not 1)
# UPLOADS (20), KINDS ("webp png stripes"), THREADS (2), LIMIT_S (600), PROBE_MS (100),
# RSS_MB (1150), PHOTO, BUILD.
set -euo pipefail
mine=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$mine/../.." && pwd)
here=$root/bench/server  # for server.sh
build=$(cd "${BUILD:-$root/build/release}" && pwd)
threads=${THREADS:-2}
uploads=${UPLOADS:-20}
read -ra kinds <<<"${KINDS:-webp png stripes}"
limit_s=${LIMIT_S:-600}
probe_ms=${PROBE_MS:-100}
rss_mb=${RSS_MB:-1150}
submit_path=/api/submit5594170419499925623

# The services' stand-in answers the reverse geocoding of step 3; every other outside service
# stays pointed at the dev address, where nothing answers on this run (the offer worker's jobs
# fail; this script does not look at them).
. "$mine/faults.sh"
. "$here/server.sh"
trap finish EXIT
start_server

node "$mine/fault-images.cjs" "$work"
session=$("$root/tools/sign-session-token" user_image_bench Bench 60)

# A complete draft through the htmx wizard's first three steps (faults.sh's make_draft goes through
# the UI's server functions); prints its id.
wizard_draft() {
  local headers="$work/draft.$1.headers" id
  curl -s -o /dev/null -D "$headers" -H 'HX-Request: true' -F hobby_id= -F 'own_hobby=Kite surfing' \
    "$page/en/add-offer.html?step=step1"
  id=$(sed -n 's/^[Ss]et-[Cc]ookie: aos=\([^;]*\);.*/\1/p' "$headers" | tr -d '\r')
  [ -n "$id" ] || { echo "$me: step 1 set no draft cookie" >&2; cat "$headers" >&2; exit 1; }
  local two three
  two=$(curl -s -o /dev/null -w '%{http_code}' -H 'HX-Request: true' -b "aos=$id" -F 'title=Kite surfing at the lake' \
    -F 'offer=Looking for a partner to go kite surfing on weekends, any level.' "$page/en/add-offer.html?step=step2")
  three=$(curl -s -o /dev/null -w '%{http_code}' -H 'HX-Request: true' -b "aos=$id" -F 'selected_location=52.52,13.405' \
    "$page/en/add-offer.html?step=step3")
  [ "$two" = 200 ] && [ "$three" = 200 ] || { echo "$me: draft steps answered $two and $three" >&2; exit 1; }
  echo "$id"
}

drafts=()
for i in $(seq 1 "$uploads"); do drafts+=("$(wizard_draft "$i")"); done
echo "drafts: ${#drafts[@]} complete"

# Each probed page once before the clock starts: a first answer also fills caches.
curl -s -o /dev/null -o /dev/null -H 'X-Forwarded-For: 127.0.0.1' "$ui/health" "$page/en/index.html" || true

now() { date +%s.%N; }
t0=$(now)
elapsed() { awk -v a="$(now)" -v b="$t0" 'BEGIN { printf "%.3f", a - b }'; }
running() { [ -f "$work/uploads.done" ] && return 1; return 0; }

# Resident memory, one line per sample: "T KIB".
(
  while running; do
    echo "$(elapsed) $(awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status" 2>/dev/null || echo 0)"
    sleep 0.1
  done
) >"$work/rss.log" &
sampler=$!

# One line per probe: "T WHAT STATUS SECONDS".
probe() {
  local what=$1 url=$2
  while running; do
    out=$(curl -s -o /dev/null -m 5 -H 'X-Forwarded-For: 127.0.0.1' -w '%{http_code} %{time_total}' "$url" || true)
    echo "$(elapsed) $what ${out:-000 5}"
    sleep 0.05
  done
}
probe health "$ui/health" >"$work/health.log" &
prober_health=$!
probe home "$page/en/index.html" >"$work/home.log" &
prober_home=$!

# The uploads, all at once; one line each: "KIND STATUS SECONDS BODY".
upload() {
  local i=$1 id=${drafts[$(($1 - 1))]} kind=${kinds[$((($1 - 1) % ${#kinds[@]}))]} out file w h
  if [ "$kind" = webp ]; then
    out=$(curl -s -o "$work/upload.$i.body" -m "$limit_s" -w '%{http_code} %{time_total}' -b "aos=$id; __session=$session" \
      -F "image=@$work/wide.webp;type=image/webp" "$ui$submit_path" || true)
    echo "submit ${out:-000 $limit_s} $kind $(head -c 200 "$work/upload.$i.body" 2>/dev/null | tr '\n' ' ')"
    return
  fi
  case $kind in
    png) file=$work/wide.png w=16000 h=9000 ;;
    stripes) file=$work/stripes.png w=15360 h=8640 ;;
    photo) file=$PHOTO w=$(vipsheader -f width "$PHOTO") h=$(vipsheader -f height "$PHOTO") ;;
    *) echo "$me: unknown kind $kind" >&2; exit 2 ;;
  esac
  local cw=$w ch=$((w * 9 / 16))
  if [ "$ch" -gt "$h" ]; then ch=$h cw=$((h * 16 / 9)); fi
  out=$(curl -s -o "$work/upload.$i.body" -m "$limit_s" -w '%{http_code} %{time_total}' -H 'HX-Request: true' \
    -b "aos=$id; __session=$session" -F "image_file=@$file;type=image/png" -F crop_x=$(((w - cw) / 2)) \
    -F crop_y=$(((h - ch) / 2)) -F crop_width=$cw -F crop_height=$ch -F image_content_type=image/png \
    "$page/en/add-offer.html?step=step4" || true)
  echo "step4 ${out:-000 $limit_s} $kind $(head -c 200 "$work/upload.$i.body" 2>/dev/null | tr '\n' ' ')"
}
pids=()
for i in $(seq 1 "$uploads"); do upload "$i" >"$work/upload.$i.log" & pids+=($!); done
wait "${pids[@]}"
took=$(elapsed)
touch "$work/uploads.done"
wait "$sampler" "$prober_health" "$prober_home"
peak_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status" 2>/dev/null || echo 0)
cat "$work"/upload.*.log >"$work/uploads.log"

taken=$(awk '$2 == 200' "$work/uploads.log" | wc -l)
refused=$(awk '($1 == "step4" && $2 == 422) || ($1 == "submit" && $2 >= 400 && /Unexpected|ImageWorkBusy/)' "$work/uploads.log" | wc -l)
other=$((uploads - taken - refused))
slowest=$(awk 'BEGIN { m = 0 } $3 > m { m = $3 } END { printf "%.1f", m }' "$work/uploads.log")
echo "load: $(uptime)"
echo "uploads: $uploads at once (${kinds[*]}), $taken taken, $refused refused, $other other; all answered after ${took} s (slowest ${slowest} s)"
awk '{ n[$4]++; if ($2 == 200) ok[$4]++; if ($3 > m[$4]) m[$4] = $3 }
  END { for (k in n) printf "  %s: %d, %d taken, slowest %.1f s\n", k, n[k], ok[k], m[k] }' "$work/uploads.log"
[ "$other" -eq 0 ] || { fail "$other uploads got another answer:"; awk '$2 != 200 && !(($1 == "step4" && $2 == 422) || ($1 == "submit" && /Unexpected|ImageWorkBusy/))' "$work/uploads.log" | head -5; }
[ "$taken" -gt 0 ] || fail "no upload was taken"

max_rss=$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$work/rss.log")
samples=$(wc -l <"$work/rss.log")
echo "memory: peak resident $((peak_kib / 1024)) MiB (VmHWM), highest of $samples samples $((max_rss / 1024)) MiB; bound $rss_mb MB"
[ "$peak_kib" -gt 0 ] && [ $((peak_kib * 1024)) -lt $((rss_mb * 1000 * 1000)) ] || fail "peak resident memory $((peak_kib / 1024)) MiB"

for what in health home; do
  log="$work/$what.log"
  awk -v what="$what" -v bound="$probe_ms" '
    { n++; if ($3 != 200) bad++; ms = $4 * 1000; if (ms > max) max = ms; if (ms > bound) slow++ }
    END { printf "%s: %d probes, %d not 200, %d over %d ms, slowest %.1f ms\n", what, n, bad, slow, bound, max }' "$log"
  if awk -v bound="$probe_ms" '$3 != 200 || $4 * 1000 > bound { found = 1 } END { exit !found }' "$log"; then
    fail "$what: a probe failed or took over $probe_ms ms:"
    awk -v bound="$probe_ms" '$3 != 200 || $4 * 1000 > bound { print "probe " NR ": " $0 }' "$log" | head -5
  fi
  [ "$(wc -l <"$log")" -gt 0 ] || fail "$what: no probe ran"
done

kill -0 "$server_pid" 2>/dev/null || fail "the server ended"
refusals=$(grep -c 'Image processing refused' "$work/server.log" || true)
echo "server: $refusals refusals logged for image work that was full or could not start in time"
[ "$failed" -eq 0 ] || exit 1
echo "PASS"
