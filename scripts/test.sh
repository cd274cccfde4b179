#!/usr/bin/env bash
# Every test: installs what is missing, builds the host programs, KLANGOR.COM
# and the web page, runs the host test suite, the page's tests in headless
# Chromium, the DOSBox tests and the tests under FreeDOS in QEMU.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# KLANGOR.COM first: host tests run it on the emulated processor too.
cmake --preset dos >/dev/null
cmake --build --preset dos
cmake --preset host >/dev/null
cmake --build --preset host
ctest --preset host
# The fuzz targets, a minute each over their corpora (scripts/fuzz.sh).
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
scripts/fuzz.sh 60
# The web page, checked against the host build's klangor-prep and klangor-sim.
cmake --preset web >/dev/null
cmake --build --preset web
ctest --preset web
# Run through bash: a checkout that lost the run bit still runs the suites
# (and a missing script fails here) rather than skipping them.
bash tests/dos/run-dosbox-tests.sh
bash tests/dos/run-freedos-tests.sh
