#!/usr/bin/env bash
# Plays a 60-second file through klangor-sim to SDL's dummy sound driver
# (which takes sound at the real pace, like a card, and works headless) and
# reports what the sound card path did: underruns (target none), the time
# from the speaker's first movement to the first sound taken by the device,
# and the wall time the run took against the sound's own length.
#
#   scripts/audio-underruns.sh [BUILD_DIR] [RATE]     (default build/host, 11025)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
rate=${2:-11025}
seconds=60

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A minute of changing sound: a tone sweeping up and down with a tremolo, so
# every pulse width occurs.
sox -R -n -r "$rate" -c 1 -t raw -e unsigned-integer -b 8 "$work/minute.raw" \
    synth "$seconds" sine 200-2000 tremolo 3 60 norm -1

start=$(date +%s.%N)
SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy} "$build/klangor-sim" --play "$rate" "$work/minute.raw" \
    >"$work/out.txt" 2>"$work/err.txt"
end=$(date +%s.%N)

cat "$work/err.txt"
# The sound is the samples at the driver's actual rate (1193180 / divisor)
# plus the file reads between chunks.
python3 - "$start" "$end" "$rate" "$seconds" "$work/err.txt" <<'PY'
import re, sys
start, end, rate, seconds, err = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
played = seconds * rate / (1193180 / (1193180 // rate))
wall = end - start
text = open(err).read()
m = re.search(r"(\d+) underruns", text)
underruns = int(m.group(1)) if m else None
print(f"{seconds} s at {rate} Hz: sound {played:.2f} s, wall time {wall:.2f} s, underruns {underruns}")
sys.exit(0 if underruns == 0 else 1)
PY
