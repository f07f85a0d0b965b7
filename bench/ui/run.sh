#!/usr/bin/env bash
# GET /en/, /en/language.html and /en/post.html?step=2 (without and with a stored draft) on the UI
# listener beside the bare Beast server, and the bundle's compressed size: the `ui` case of
# bench/server/run.sh (see there for what it needs).
exec "$(dirname "$0")/../server/run.sh" ui
