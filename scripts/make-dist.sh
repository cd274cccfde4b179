#!/usr/bin/env bash
# The DOS distribution: builds KLANGOR.COM (preset dos) and its target dist,
# which writes build/dist/KLANGOR.ZIP and build/dist/KLANGOR.IMG (a 1.44 MB
# floppy image with the same files). Dated by the last commit, so that the
# same commit gives the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset dos >/dev/null
cmake --build --preset dos --target dist
