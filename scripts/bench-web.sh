#!/usr/bin/env bash
# The web page's figures (needs the host and web builds: scripts/test.sh
# makes both): for a three-minute song and a 494 MB WAV, the time to the
# result, the longest main-thread task and the tab's peak memory; the time
# from a new choice during a long job to the new result; the download size.
# Takes about ten minutes, most of it the long WAV. PAGE_DIR names another
# build of the page to measure (an older one, for a before and after).
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node tests/web/bench-page.mjs "${PAGE_DIR:-$PWD/build/web/page}" "$PWD/build/host/klangor-prep" "$work" "$@"
