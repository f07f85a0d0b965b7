#!/usr/bin/env bash
# GET /en/ and /en/language.html on the UI listener beside the bare Beast server, and the bundle's
# compressed size: the `ui` case of bench/server/run.sh (see there for what it needs).
exec "$(dirname "$0")/../server/run.sh" ui
