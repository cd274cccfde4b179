#!/usr/bin/env bash
# The web page's speed against klangor-prep, its responsiveness and its
# download size (needs the host and web builds: scripts/test.sh makes both).
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node tests/web/bench-page.mjs "$PWD/build/web/page" "$PWD/build/host/klangor-prep" "$work"
