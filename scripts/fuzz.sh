#!/usr/bin/env bash
# Runs the two libFuzzer targets of the fuzz preset (build them first:
# cmake --preset fuzz && cmake --build --preset fuzz) for SECONDS each
# (default 60; scripts/test.sh runs a minute, longer runs find more):
#   klangor_fuzz_prep  a sound file's bytes through klangor-prep's preparation
#   klangor_fuzz_com   a .COM program of any bytes on the emulated PC
# Each starts from its corpus in tests/fuzz/ (left as it is: what a run
# finds goes to build/fuzz/corpus-NAME). A failure's input is kept in
# build/fuzz/artifacts/ and the script exits non-zero.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(prep com)

build=build/fuzz
mkdir -p "$build/artifacts"
status=0
for target in "${targets[@]}"; do
    program=$build/tests/fuzz/klangor_fuzz_$target
    [ -x "$program" ] || { echo "fuzz.sh: no $program: build the fuzz preset first" >&2; exit 1; }
    found=$build/corpus-$target
    mkdir -p "$found"
    echo "fuzz.sh: klangor_fuzz_$target for $seconds s"
    # Memory and time per input bounded: more is a finding. Inputs of a few
    # KB are enough for every header and a few blocks of sound. Leaks are
    # not looked for (Unicorn keeps its own caches): libFuzzer would run
    # every input that allocates more than it frees a second time.
    if ! ASAN_OPTIONS=detect_leaks=0 "$program" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
        -max_len=4096 -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
        "$found" "tests/fuzz/corpus-$target" 2>"$build/fuzz-$target.log"; then
        tail -40 "$build/fuzz-$target.log" >&2
        echo "fuzz.sh: klangor_fuzz_$target found a failure (input in $build/artifacts/)" >&2
        status=1
    else
        grep -E "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)" "$build/fuzz-$target.log" || true
    fi
done
exit "$status"
