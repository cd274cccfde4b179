#!/usr/bin/env bash
# klangor-prep's peak memory on long inputs, to show it does not grow with
# the length: for each HOURS:RATE, sox makes a sound that long (FLAC,
# 22050 Hz mono: a slow sweep with a tremolo, so that it keeps changing),
# klangor-prep prepares it for RATE under /usr/bin/time -v, and the peak
# resident memory and the time are printed; input and output are deleted
# before the next (the 13-hour input takes about 1 GB of disk for a while,
# its output at 8000 Hz 370 MB). Needs sox and a host build.
#
#   scripts/prep-memory.sh [BUILD_DIR] [HOURS:RATE...]
#   (defaults: build/host, 1:22050 13:8000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
shift || true
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(1:22050 13:8000)
prep=$PWD/$build/klangor-prep

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for run in "${runs[@]}"; do
    hours=${run%%:*}
    rate=${run##*:}
    sox -R -n -r 22050 -c 1 -b 16 "$work/long.flac" synth "$hours:00:00" sine 200-2000 tremolo 3 40 vol 0.5
    /usr/bin/time -v -o "$work/time.txt" "$prep" "$rate" "$work/long.flac" "$work/long.raw" >/dev/null
    kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$work/time.txt")
    cpu=$(awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { print u + s }' "$work/time.txt")
    size=$(stat -c %s "$work/long.raw")
    awk -v h="$hours" -v r="$rate" -v kb="$kb" -v wall="$wall" -v cpu="$cpu" -v size="$size" 'BEGIN {
        printf "%s h to %s Hz: %d samples written, peak memory %.1f MB, %.0f s on one core (%.0fx real time), %s wall\n",
               h, r, size, kb / 1024, cpu, h * 3600 / cpu, wall }'
    rm -f "$work/long.flac" "$work/long.raw"
done
