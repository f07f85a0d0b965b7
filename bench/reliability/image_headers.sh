#!/usr/bin/env bash
# Metadata bombs at the header check: small files (PNG compressed text and profile chunks that
# inflate to GBs, a PNG EXIF chunk of many entries, a TIFF file of thousands of pages, JPEGs full of
# EXIF, ICC and XMP segments) through image::read_header, the check both wizards run on the
# request's own thread, each in a fresh process beside a photo's header. Prints each row's peak
# resident memory and processor time, and their ratios to the photo's; fails when a row costs more
# resident memory than its file and MAX_MB (8).
#
#   bench/reliability/image_headers.sh [PHOTO]   (after scripts/build release)
# ROUNDS (5), MAX_MB (8), BUILD.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${BUILD:-$root/build/release}" && pwd)
uptime
exec "$build/bench/image/image_header_bench" "$@"
