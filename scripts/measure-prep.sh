#!/usr/bin/env bash
# Measures klangor-prep on the speaker line itself, against the plain sox
# conversion, on material made here: two voices (espeak-ng), plucked chords
# and a band (sox synth), a recording (a voice in a room, through a cheap
# microphone, with hum and hiss) and a held chord, at 8000, 11025 and
# 22050 Hz. Every file is played by KLANGOR in klangor-sim; the line is
# rebuilt from the trace clock by clock and compared with the original
# (build/host/bench/klangor_line_snr): the signal-to-error in the voice band
# (300-3400 Hz) and the wide band (60-3800 Hz), gain and delay fitted, and
# the share of samples that saturate. Then klangor-prep's speed on one core,
# as a multiple of real time, on a two-minute 44.1 kHz stereo file. Needs a
# host build, sox and espeak-ng.
#
#   scripts/measure-prep.sh [BUILD_DIR] [RATES...]
#   (defaults: build/host, 8000 11025 22050)
#
# KLANGOR_PREP_BEFORE=PROGRAM adds another klangor-prep (an older build, say)
# as a third method, "before".
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
shift || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(8000 11025 22050)
here=$PWD
before=${KLANGOR_PREP_BEFORE:-}
[ -z "$before" ] || before=$(realpath "$before")
measure=$here/$build/bench/klangor_line_snr
if [ ! -x "$measure" ]; then
    echo "measure-prep.sh: $measure is missing; build first: cmake --build --preset host" >&2
    exit 1
fi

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

# A recording: a voice in a small room through a cheap microphone (its
# rumble cut), with mains hum and hiss, 24-bit stereo at 48 kHz.
espeak-ng -v en-gb -s 140 -w dry.wav \
    "Good morning. This recording was made in a small room, with a cheap microphone and the window open."
sox -R dry.wav -r 48000 wet.wav highpass 90 reverb 40 50 60 gain -n -3 pad 0.3 0.3
length=$(soxi -D wet.wav)
sox -R -n -r 48000 hum.wav synth "$length" sine 50 vol 0.01
sox -R -n -r 48000 hiss.wav synth "$length" pinknoise vol 0.01
sox -R -m wet.wav hum.wav hiss.wav -b 24 -c 2 recording.wav norm -1

# A chord held for three seconds: C major, four sine voices with a tremolo.
sox -R -n -r 44100 -c 4 chord-voices.wav synth 3 sine C4 sine E4 sine G4 sine C5 tremolo 5 20 fade 0.05 3 0.3
sox -R chord-voices.wav chord.wav remix 1,2,3,4 norm -1

inputs=(voice-en.wav voice-f.flac music-pluck.wav music-band.wav recording.wav chord.wav)

# ---- Measuring ---------------------------------------------------------------
methods=(sox klangor-prep)
[ -z "$before" ] || methods=(sox before klangor-prep)
printf '%-12s %6s  %-12s %10s %14s %16s\n' input rate method saturated "voice band" "wide band"
for input in "${inputs[@]}"; do
    for rate in "${rates[@]}"; do
        for method in "${methods[@]}"; do
            case $method in
                sox) sox -R "$input" -t raw -e unsigned-integer -b 8 -c 1 -r "$rate" out.raw 2>/dev/null ;;
                before) "$before" "$rate" "$input" out.raw >/dev/null ;;
                klangor-prep) "$here/$build/klangor-prep" "$rate" "$input" out.raw >/dev/null ;;
            esac
            "$here/$build/klangor-sim" --fast --trace trace.txt "$rate" out.raw >/dev/null
            read -r _ _ _ saturated _ _ voice _ _ wide _ < <("$measure" "$rate" trace.txt "$input")
            printf '%-12s %6s  %-12s %9s%% %11s dB %13s dB\n' "${input%.*}" "$rate" "$method" "$saturated" \
                "$voice" "$wide" | tee -a results.txt
        done
    done
done

# The ranges over the material, per rate and method.
echo
echo "| Rate | Method | Saturated | Voice band (300-3400 Hz) | Wide band (60-3800 Hz) |"
echo "|---|---|---|---|---|"
for rate in "${rates[@]}"; do
    for method in "${methods[@]}"; do
        awk -v rate="$rate" -v method="$method" '
            $2 == rate && $3 == method {
                s = $4 + 0; v = $5 + 0; w = $7 + 0
                if (n++ == 0) { smin = smax = s; vmin = vmax = v; wmin = wmax = w }
                if (s < smin) smin = s; if (s > smax) smax = s
                if (v < vmin) vmin = v; if (v > vmax) vmax = v
                if (w < wmin) wmin = w; if (w > wmax) wmax = w
            }
            END { printf "| %s Hz | %s | %.1f to %.1f %% | %.1f to %.1f dB | %.1f to %.1f dB |\n",
                         rate, method, smin, smax, vmin, vmax, wmin, wmax }' results.txt
    done
done

# ---- Speed -------------------------------------------------------------------
# A longer file, so that starting the program does not count: all the
# material, four times over, at 44.1 kHz stereo, through klangor-prep at each
# rate; the time on the processor (user and system: it runs on one core),
# the best of three runs, as the machine may be busy.
echo
parts=()
for input in "${inputs[@]}"; do
    sox -R "$input" -r 44100 -c 2 -b 16 "part-${input%.*}.wav"
    parts+=("part-${input%.*}.wav")
done
sox -R "${parts[@]}" "${parts[@]}" "${parts[@]}" "${parts[@]}" long.wav
seconds=$(soxi -D long.wav)
for rate in "${rates[@]}"; do
    best=
    for _ in 1 2 3; do
        /usr/bin/time -f '%U %S' -o time.txt "$here/$build/klangor-prep" "$rate" long.wav long.raw >/dev/null
        read -r user system <time.txt
        best=$(awk -v b="$best" -v t="$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')" \
            'BEGIN { print (b == "" || t < b) ? t : b }')
    done
    awk -v s="$seconds" -v r="$rate" -v t="$best" \
        'BEGIN { printf "speed: %.0f s of 44.1 kHz stereo to %s Hz in %.2f s of one core: %.0fx real time\n", s, r, t, s / t }'
done
