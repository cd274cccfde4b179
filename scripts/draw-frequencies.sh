#!/usr/bin/env bash
# Draws docs/voice-frequencies.png: the spectrogram of a bundled demo file (top)
# over the spectrogram of what the PC speaker makes of it (bottom), rendered
# by klangor-sim --wav with the speaker model on. Needs sox and a host build.
#
#   scripts/draw-frequencies.sh [BUILD_DIR] [RATE] [DEMO]
#   (defaults: build/host, 11025, demo/voice-11025.raw)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
rate=${2:-11025}
demo=${3:-demo/voice-$rate.raw}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/klangor-sim" --fast --wav "$work/speaker.wav" "$rate" "$demo" >/dev/null
# The input, brought to the same 48 kHz so that both panels share one
# frequency axis, and put in front of the speaker's sound as the two channels
# of one file: sox draws them one above the other on the same time axis.
sox -R -t raw -e unsigned-integer -b 8 -c 1 -r "$rate" "$demo" -b 16 "$work/input.wav" rate -v 48000
sox -R -M "$work/input.wav" "$work/speaker.wav" "$work/both.wav"
sox -R "$work/both.wav" -n spectrogram -x 900 -Y 700 -z 100 \
    -t "Top: $(basename "$demo") as in the file. Bottom: what the PC speaker makes of it at $rate Hz" \
    -c "klangor-sim --wav, speaker model on; 48 kHz" \
    -o docs/voice-frequencies.png
echo "docs/voice-frequencies.png"
