#!/usr/bin/env bash
# The UI listener: GET /en/, /en/language.html and /en/post.html?step=2 (without and with a stored
# draft) beside the bare Beast server and the script a first page loads (gzip), the bundle's shell
# chunk beside nginx serving the same folder (plain and gzip), /en beside /en/, and the bytes
# Chromium moves for a first and a second visit of /en/ and /en/post.html: the `ui`, `files` and
# `visits` cases of bench/server/run.sh (see there for what they need; HASH_FILES=true runs the
# listener with hashed file names).
exec "$(dirname "$0")/../server/run.sh" ui files visits
