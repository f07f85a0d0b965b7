#!/usr/bin/env bash
# The quality of the server's lossy WebP made of the UI's JPEG parts. For each photograph, its
# largest centred 16:9 crop is written as the UI's image step writes it (JPEG at the first of 0.92,
# 0.85, 0.75, 0.6 whose file fits the body limit less 4 KiB, and at 0.6 and 0.5 as well), then as
# lossy WebP at several qualities with libwebp's default preset and method, as the server encodes
# it; each WebP's size is printed against its JPEG's.
#   bench/image/lossy-quality.sh $(bench/image/photos.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
max=$(($(sed -n 's/.*"max_body_bytes": *\([0-9]*\).*/\1/p' "$root/common/request-limits.json") - 4096))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load: $(uptime)"
ratios() {
  local js line=$1
  js=$(stat -c %s "$work/part.jpg")
  line="$line $js bytes:"
  for q in 75 80 85 90 92; do
    vips webpsave "$work/part.jpg" "$work/out.webp" --Q "$q" --strip
    line="$line q$q $(awk -v a="$(stat -c %s "$work/out.webp")" -v b="$js" 'BEGIN { printf "%.2f", a / b }')"
  done
  echo "$line"
}
for photo in "$@"; do
  w=$(vipsheader -f width "$photo") h=$(vipsheader -f height "$photo")
  cw=$w ch=$((w * 9 / 16))
  if [ "$ch" -gt "$h" ]; then ch=$h cw=$((h * 16 / 9)); fi
  vips extract_area "$photo" "$work/crop.v" $(((w - cw) / 2)) $(((h - ch) / 2)) "$cw" "$ch"
  fits=
  for q in 92 85 75 60; do
    vips jpegsave "$work/crop.v" "$work/part.jpg" --Q "$q" --strip
    if [ "$(stat -c %s "$work/part.jpg")" -le "$max" ]; then fits=$q; break; fi
  done
  name="$(basename "$photo") ${cw}x${ch}"
  [ -z "$fits" ] || ratios "$name, first fitting JPEG $fits:"
  for q in 60 50; do
    vips jpegsave "$work/crop.v" "$work/part.jpg" --Q "$q" --strip
    ratios "$name, JPEG $q:"
  done
done
