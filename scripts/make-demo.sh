#!/usr/bin/env bash
# Makes the bundled demo samples in demo/ from Debian packages: a spoken
# sentence (espeak-ng) and a short tune (sox synth), each made ready for
# playing at 8000 and 11025 Hz by klangor-prep. The files are committed; run
# this again only to change them (sox and klangor-prep run repeatably, so
# the same packages and the same klangor-prep make the same bytes). Needs
# espeak-ng, sox and a host build.
#
#   scripts/make-demo.sh [BUILD_DIR]   (default: build/host)
set -euo pipefail
cd "$(dirname "$0")/.."
prep=${1:-build/host}/klangor-prep
if [ ! -x "$prep" ]; then
    echo "make-demo.sh: $prep is missing; build first: cmake --preset host && cmake --build --preset host" >&2
    exit 1
fi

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
        # As loud as the rate allows without a sample saturating: the PC
        # speaker has no volume control. And how close the speaker's line
        # comes to the sound.
        "$prep" "$rate" "$work/$name.wav" "$out/$name-$rate.raw"
        "$prep" --check "$rate" "$out/$name-$rate.raw" "$work/$name.wav" | tail -1
    done
done
ls -l "$out"/*.raw
du -cb "$out"/*.raw | tail -1
