#!/usr/bin/env bash
# The dev run's map tile addresses, as scripts/dev exports them and as config/app.yml names them,
# give PNG tiles of the stand-in. Needs the services (MEETWISP_STANDIN_URL).
set -euo pipefail
cd "$(dirname "$0")/../.."
: "${MEETWISP_STANDIN_URL:?start the services (scripts/services start)}"
body=$(mktemp)
trap 'rm -f "$body"' EXIT
failed=0

# One tile of the template: a 200 whose body starts with the PNG signature.
check() {
  local name=$1 template=$2 url
  url=${template//\{z\}/1}
  url=${url//\{x\}/1}
  url=${url//\{y\}/0}
  local status
  status=$(curl -s -o "$body" -w '%{http_code}' "$url" || true)
  if [ "$status" != 200 ] || [ "$(head -c 8 "$body" | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]; then
    echo "FAIL $name: $template gave $status for $url" >&2
    failed=1
  else
    echo "ok $name: $template"
  fi
}

# The exports of scripts/dev in a clean environment, one a line.
mapfile -t exported < <(env -i PATH="$PATH" MEETWISP_STANDIN_URL="$MEETWISP_STANDIN_URL" bash -c \
  'set -eu; . scripts/dev-env; printf "%s\n" "$MEETWISP_MAP_TILE_URL" "$VORLAN__ASSET_CONFIG__MAP_TILE_URL"')
check "reactive map (MEETWISP_MAP_TILE_URL)" "${exported[0]}"
check "htmx map (VORLAN__ASSET_CONFIG__MAP_TILE_URL)" "${exported[1]}"

# The committed value, with the dev run's stand-in address replaced by this one's, as the
# browser tests' stacks do.
committed=$(sed -n 's/^  map_tile_url: "\(.*\)"$/\1/p' config/app.yml)
check "config/app.yml map_tile_url" "${committed//http:\/\/127.0.0.1:54600/$MEETWISP_STANDIN_URL}"
exit $failed
