#!/usr/bin/env bash
# The main job: installs what is missing, builds, and plays the bundled demo
# through the host program (the sound card, or silently at the real pace on
# a machine without one).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host
for demo in demo/*.raw; do
    rate=$(basename "$demo" .raw | sed 's/.*-\([0-9]*\)$/\1/')
    echo "== $demo at $rate Hz"
    build/host/klangor "$rate" "$demo"
done
