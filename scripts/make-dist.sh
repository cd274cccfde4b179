#!/usr/bin/env bash
# The DOS distribution: builds KLANGOR.COM (preset dos) and its target dist,
# which writes build/dist/KLANGOR.ZIP and build/dist/KLANGOR.IMG (a 1.44 MB
# floppy image with the same files). Dated by the last commit, so that the
# same commit gives the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
fi
cmake --preset dos >/dev/null
cmake --build --preset dos --target dist
