#!/usr/bin/env bash
# Every test: installs what is missing, builds the host programs and
# KLANGOR.COM, runs the host test suite and the DOSBox tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host
ctest --preset host
if [ -x tests/dos/run-dosbox-tests.sh ]; then
    tests/dos/run-dosbox-tests.sh
fi
