#!/usr/bin/env bash
# Measures klangor-prep against the plain sox conversion on voice (espeak-ng)
# and music (sox synth) made here, at 8000, 11025 and 22050 Hz. For every
# file it plays the result in klangor-sim and takes the pulse widths the
# speaker gets from the trace (every count written to timer channel 2), then
# prints: the share of samples that saturate; the length against the
# original's at the rate; the voice band's signal-to-error of the pulse
# widths against the original (300-3400 Hz, gain and delay fitted,
# scripts/pulse-fidelity.py); and klangor-prep's speed as a multiple of real
# time on a two-minute file. Needs a host build, sox, espeak-ng and python3-numpy.
#
#   scripts/measure-prep.sh [BUILD_DIR] [RATES...]
#   (defaults: build/host, 8000 11025 22050)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
shift || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(8000 11025 22050)
here=$PWD
# The analysis needs Debian's numpy; a python3 of one's own ahead in PATH
# may not have it.
py=python3
python3 -c 'import numpy' 2>/dev/null || py=/usr/bin/python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# ---- The material ------------------------------------------------------------
# Two voices as espeak-ng says them (22050 Hz mono WAV); the second taken to
# 44.1 kHz stereo FLAC the way a recording would come.
espeak-ng -v en-us -s 150 -w voice-en.wav \
    "This is Klangor, playing a recorded voice through the PC speaker. \
     The quick brown fox jumps over the lazy dog, and then it runs away."
espeak-ng -v en+f3 -s 165 -w voice-f.raw.wav \
    "Speech needs the band from three hundred to three thousand four hundred hertz. \
     Everything above it is a luxury the little speaker cannot afford."
sox -R voice-f.raw.wav -b 16 voice-f.flac rate -v 44100 remix 1 1
rm voice-f.raw.wav

# Plucked chords, stereo at 44.1 kHz: three notes a chord, spread left to
# right.
chords=("C3 E4 G4" "A2 C4 E4" "F2 A3 C4" "G2 B3 D4" "C3 E4 G4 C5")
parts=()
for i in "${!chords[@]}"; do
    read -ra n <<<"${chords[$i]}"
    voices=()
    for note in "${n[@]}"; do voices+=(pluck "$note"); done
    sox -R -n -r 44100 -c "${#n[@]}" chord$i.wav synth 1.2 "${voices[@]}" fade 0 1.2 0.3
    sox -R chord$i.wav -c 2 chord$i-st.wav remix 1,2 2,3 && parts+=(chord$i-st.wav)
done
sox -R "${parts[@]}" music-pluck.wav norm -1

# A band at 48 kHz: a sawtooth bass line, a square-wave lead and noise
# bursts for drums, mixed.
sox -R -n -r 48000 bass.wav synth 0.4 sawtooth A1 synth 0.4 sawtooth A1 : synth 0.4 sawtooth D2 : \
    synth 0.4 sawtooth E2 : synth 0.4 sawtooth A1 fade 0 0.4 0.05 repeat 3 vol 0.5
sox -R -n -r 48000 lead.wav synth 0.2 square A4 : synth 0.2 square C5 : synth 0.2 square E5 : \
    synth 0.2 square A5 fade 0 0.2 0.02 repeat 7 vol 0.25
sox -R -n -r 48000 drum.wav synth 0.1 whitenoise fade 0 0.1 0.09 pad 0 0.3 repeat 15 vol 0.6
sox -R -m bass.wav lead.wav drum.wav -c 2 music-band.wav norm -1

inputs=(voice-en.wav voice-f.flac music-pluck.wav music-band.wav)

# ---- Measuring ---------------------------------------------------------------
printf '%-16s %6s  %-13s %10s %9s %11s\n' input rate method saturated length "SNR 300-3400"
for input in "${inputs[@]}"; do
    frames=$(soxi -s "$input")
    source_rate=$(soxi -r "$input")
    for rate in "${rates[@]}"; do
        expected=$(python3 -c "print($frames * $rate / $source_rate)")
        sox -R "$input" -e floating-point -b 32 -t raw reference.f32 remix - rate -v "$rate"
        # What the README used to suggest, and klangor-prep.
        sox -R "$input" -t raw -e unsigned-integer -b 8 -c 1 -r "$rate" plain.raw 2>/dev/null
        "$here/$build/klangor-prep" "$rate" "$input" prep.raw >/dev/null
        for method in plain prep; do
            "$here/$build/klangor-sim" --fast --trace trace.txt "$rate" $method.raw >/dev/null
            read -r _ saturated length snr < <($py "$here/scripts/pulse-fidelity.py" "$rate" trace.txt \
                reference.f32 "$expected")
            name=sox
            [ $method = prep ] && name=klangor-prep
            printf '%-16s %6s  %-13s %9s%% %9s %8s dB\n' "${input%.*}" "$rate" $name "$saturated" "$length" "$snr"
        done
    done
done

# Speed on a longer file, so that starting the program does not count: all
# the material, four times over, at 44.1 kHz stereo, through klangor-prep at
# each rate (the best of three runs, as the machine may be busy).
sox -R voice-en.wav -r 44100 -c 2 v1.wav
sox -R voice-f.flac -c 2 v2.wav
sox -R music-pluck.wav -c 2 m1.wav
sox -R music-band.wav -r 44100 -c 2 m2.wav
sox -R v1.wav v2.wav m1.wav m2.wav v1.wav v2.wav m1.wav m2.wav v1.wav v2.wav m1.wav m2.wav \
    v1.wav v2.wav m1.wav m2.wav long.wav
seconds=$(soxi -D long.wav)
for rate in "${rates[@]}"; do
    best=
    for _ in 1 2 3; do
        start=$(date +%s.%N)
        "$here/$build/klangor-prep" "$rate" long.wav long.raw >/dev/null
        end=$(date +%s.%N)
        best=$(python3 -c "b='$best'; t=$end-$start; print(t if not b or t < float(b) else b)")
    done
    python3 -c "print('speed: %.0f s of 44.1 kHz stereo to %s Hz in %.3f s: %.0fx real time' % \
        ($seconds, $rate, $best, $seconds / $best))"
done
