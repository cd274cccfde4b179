#!/usr/bin/env bash
# Makes the bundled demo samples in demo/ from Debian packages: a spoken
# sentence (espeak-ng) and a short tune (sox synth), each as headerless
# unsigned 8-bit mono at 8000 and 11025 Hz. The files are committed; run this
# again only to change them (sox runs repeatably, so the same packages make
# the same bytes). Needs espeak-ng and sox.
set -euo pipefail
cd "$(dirname "$0")/.."

out=demo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The voice: a sentence about the program itself, said a little slowly.
espeak-ng -v en-us -s 150 -w "$work/voice.wav" \
    "This is Klangor, playing a recorded voice through the PC speaker."

# The tune: the opening of a C major arpeggio and back, plucked notes.
notes=(C4 E4 G4 C5 G4 E4 C4)
parts=()
for i in "${!notes[@]}"; do
    sox -R -n -r 22050 -c 1 "$work/note$i.wav" synth 0.28 pluck "${notes[$i]}" fade 0 0.28 0.08
    parts+=("$work/note$i.wav")
done
sox -R "${parts[@]}" "$work/tune.wav" pad 0 0.2

for name in voice tune; do
    for rate in 8000 11025; do
        # Normalised to just below full scale: the PC speaker has no volume
        # control, so the samples should use the whole range.
        sox -R "$work/$name.wav" -t raw -e unsigned-integer -b 8 -c 1 -r "$rate" \
            "$out/$name-$rate.raw" norm -1 dither -s
    done
done
ls -l "$out"/*.raw
du -cb "$out"/*.raw | tail -1
