#!/usr/bin/env bash
# Every test: installs what is missing, builds the host programs and
# KLANGOR.COM, runs the host test suite and the DOSBox tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host
# KLANGOR.COM before the host tests: some of them run it on the emulated PC.
cmake --preset dos >/dev/null
cmake --build --preset dos
ctest --preset host
if [ -x tests/dos/run-dosbox-tests.sh ]; then
    tests/dos/run-dosbox-tests.sh
fi
