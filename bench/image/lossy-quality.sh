#!/usr/bin/env bash
# The quality of the server's lossy WebP made of the UI's JPEG parts. For each photograph, its
# largest centred 16:9 crop is written as a browser without a WebP encoder sends it (scaled into
# the limits table's longest edge, then JPEG at the image step's quality, 0.85), then as lossy WebP
# at several qualities with libwebp's default preset and method, as the server encodes it; each
# WebP's size is printed against the JPEG's. libvips's scaling stands in for the canvas's.
#   bench/image/lossy-quality.sh $(bench/image/photos.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
edge=$(sed -n 's/.*"image_max_edge": *\([0-9]*\).*/\1/p' "$root/common/request-limits.json")
quality=$(sed -n 's/^const QUALITY = 0\.\([0-9]*\);.*/\1/p' "$root/front/src/views/post/image_encode.ts")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load: $(uptime)"
for photo in "$@"; do
  w=$(vipsheader -f width "$photo") h=$(vipsheader -f height "$photo")
  cw=$w ch=$((w * 9 / 16))
  if [ "$ch" -gt "$h" ]; then ch=$h cw=$((h * 16 / 9)); fi
  vips extract_area "$photo" "$work/crop.v" $(((w - cw) / 2)) $(((h - ch) / 2)) "$cw" "$ch"
  sw=$((cw < edge ? cw : edge))
  vips resize "$work/crop.v" "$work/sent.v" "$(awk -v a="$sw" -v b="$cw" 'BEGIN { printf "%.6f", a / b }')"
  vips jpegsave "$work/sent.v" "$work/part.jpg" --Q "$quality" --strip
  js=$(stat -c %s "$work/part.jpg")
  line="$(basename "$photo") $(vipsheader -f width "$work/part.jpg")x$(vipsheader -f height "$work/part.jpg") JPEG $quality, $js bytes:"
  for q in 75 80 85 90 92; do
    vips webpsave "$work/part.jpg" "$work/out.webp" --Q "$q" --strip
    line="$line q$q $(awk -v a="$(stat -c %s "$work/out.webp")" -v b="$js" 'BEGIN { printf "%.2f", a / b }')"
  done
  echo "$line"
done
