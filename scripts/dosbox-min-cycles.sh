#!/usr/bin/env bash
# Finds the slowest DOSBox processor at which KLANGOR.COM still keeps time
# at 22050 Hz: the lowest "cycles=fixed N" (N instructions a millisecond)
# at which a 1000 Hz tone played at 22050 Hz comes out at its pitch and its
# length (tests/dos/sound_check.py: within 2 and 3 percent). Below it the
# tick no longer fits in the sample period, timer interrupts are lost, and
# the tone plays low and long. Bisects N between LOW and HIGH to within
# STEP and prints every probe, then the figure.
#
#   scripts/dosbox-min-cycles.sh [KLANGOR.COM] [LOW HIGH STEP]
#
# Without a KLANGOR.COM it builds and measures build/dos/KLANGOR.COM.
# Defaults: 100 20000 10. Each probe is a DOSBox run of about 5 seconds of
# real time; the whole search one to two minutes. Not part of the test
# suite.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
here=$root/tests/dos
com=${1:-}
low=${2:-100}
high=${3:-20000}
step=${4:-10}

if [ -z "$com" ]; then
    (cd "$root" && cmake --preset dos >/dev/null && cmake --build --preset dos >/dev/null)
    com=$root/build/dos/KLANGOR.COM
fi
[ -f "$com" ] || { echo "no such file: $com" >&2; exit 1; }

work=$(mktemp -d --tmpdir klangor-cycles.XXXXXX)
trap 'rm -rf "$work"' EXIT
drive=$work/c
mkdir -p "$drive"
cp "$com" "$drive/KLANGOR.COM"
nasm -f bin -I "$root/" -o "$drive/WAIT.COM" "$here/wait.asm"
. "$here/dosbox.sh"

rate=22050
seconds=2
python3 - "$drive/TONE.RAW" $rate $seconds <<'EOF'
import math, sys
path, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
with open(path, 'wb') as f:
    f.write(bytes(int(128 + 100 * math.sin(2 * math.pi * 1000 * i / rate))
                  for i in range(int(rate * seconds))))
EOF
printf '%s\r\n' "WAIT" "KLANGOR $rate TONE.RAW > OUT.TXT" "WAIT" >"$drive/TONE.BAT"
# The true rate is 1193180 / divisor; the tone and the length follow it.
want=$(python3 -c "r = 1193180 / (1193180 // $rate); print(1000 * r / $rate, $rate * $seconds / r)")

# keeps_pitch N: plays the tone at cycles=fixed N; 0 when it kept its pitch.
# DOSBox on a busy host loses time now and then, so a probe that fails is
# played once more and fails only if both do.
keeps_pitch() {
    local try report status
    for try in 1 2; do
        rm -f "$work/tone.pcm"
        DOSBOX_CYCLES="fixed $1" run_dosbox TONE "$work/tone.pcm" >/dev/null
        status=0
        report=$(python3 "$here/sound_check.py" "$work/tone.pcm" $want) || status=$?
        echo "cycles=fixed $1: $([ $status -eq 0 ] && echo keeps || echo loses) its pitch: $report"
        [ $status -eq 0 ] && return 0
    done
    return 1
}

keeps_pitch "$high" || { echo "the tone is wrong even at cycles=fixed $high"; exit 1; }
if keeps_pitch "$low"; then
    echo "lowest cycles=fixed N keeping the pitch of a $rate Hz tone: $low or less ($com)"
    exit 0
fi
while [ $((high - low)) -gt "$step" ]; do
    mid=$(((low + high) / 2))
    if keeps_pitch "$mid"; then high=$mid; else low=$mid; fi
done
echo "lowest cycles=fixed N keeping the pitch of a $rate Hz tone: $high (fails at $low) ($com)"
