#!/usr/bin/env bash
# Installs two Debian packages of wallpapers and prints the paths of the photographs among them of
# 12 MP or more (the other wallpapers of 12 MP or more there are drawings), for image_bench:
#   build/release/bench/image/image_bench --settings $(bench/image/photos.sh)
# The files stay in the system's share folder; nothing is copied into the tree. cwebp, the
# benchmark's second peer, comes from the `webp` package (scripts/apt-packages.txt).
set -euo pipefail
packages=(lomiri-wallpapers-16.04 lomiri-wallpapers-20.04)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi
for name in Dragonfly_by_Bolly seeding_by_Clements_Engelhardt sunset_by_Aitzol_Berasategi Kleiber_by_Lukas_Baubkus; do
  path=/usr/share/backgrounds/$name.jpg
  [ -f "$path" ] || { echo "photos.sh: $path is missing" >&2; exit 1; }
  echo "$path"
done
