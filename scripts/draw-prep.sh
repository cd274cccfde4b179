#!/usr/bin/env bash
# Draws docs/prep-22050.png: one spoken sentence (espeak-ng) as recorded
# (top), converted plainly with sox (middle) and with klangor-prep (bottom),
# both played at 22050 Hz as the PC speaker plays them (klangor-sim --wav,
# speaker model on). Spectrograms from 0 to 8 kHz, where the speaker is
# heard. Needs sox, espeak-ng and a host build.
#
#   scripts/draw-prep.sh [BUILD_DIR]   (default: build/host)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
rate=22050

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

espeak-ng -v en-us -s 150 -w "$work/voice.wav" \
    "This is Klangor, playing a recorded voice through the PC speaker."
sox -R "$work/voice.wav" -t raw -e unsigned-integer -b 8 -c 1 -r "$rate" "$work/plain.raw"
"$build/klangor-prep" "$rate" "$work/voice.wav" "$work/prep.raw" >/dev/null
for name in plain prep; do
    "$build/klangor-sim" --fast --wav "$work/$name.wav" "$rate" "$work/$name.raw" >/dev/null
    # The figures for the caption: saturation, and the line against the
    # recording.
    "$build/klangor-prep" --check "$rate" "$work/$name.raw" "$work/voice.wav"
done
# The recording at the speaker's 48 kHz, then all three as the channels of
# one file: sox draws them one above the other on the same time axis. They
# go to 16 kHz for the picture: 0 to 8 kHz is what the speaker lets through.
sox -R "$work/voice.wav" -b 16 "$work/voice48.wav" rate -v 48000
sox -R -M "$work/voice48.wav" "$work/plain.wav" "$work/prep.wav" "$work/all.wav"
sox -R "$work/all.wav" -n rate -v 16000 spectrogram -x 900 -Y 840 -z 80 \
    -t "Top: a recorded voice. Middle: sox conversion, and bottom: klangor-prep, at $rate Hz on the PC speaker" \
    -c "klangor-sim --wav, speaker model on; 0 to 8 kHz" \
    -o docs/prep-22050.png
echo "docs/prep-22050.png"
