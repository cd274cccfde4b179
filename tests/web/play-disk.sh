#!/usr/bin/env bash
# Plays a floppy image the web page made in DOSBox (Debian's dosbox,
# headless, as the DOS tests run it): drive A: is the image, and its
# PLAY.BAT runs from there. Prints what it printed, its exit code as
# ERRORLEVEL saw it ("rc0" or "rc1+"), and how loud the speaker's recording
# was (RMS of 16-bit samples): the page's test judges them.
#
# Usage: play-disk.sh IMAGE WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
floppy=$(realpath "$1")
work=$2
drive=$work/c
mkdir -p "$drive"
rm -f "$drive"/PLAY.* "$work/play.pcm"
printf '%s\r\n' 'A:' 'COMMAND /C PLAY.BAT > C:\PLAY.OUT' 'IF ERRORLEVEL 1 GOTO BAD' 'ECHO rc0> C:\PLAY.RC' 'GOTO END' \
    ':BAD' 'ECHO rc1+> C:\PLAY.RC' ':END' 'C:' >"$drive/PLAYIT.BAT"
. "$here/../dos/dosbox.sh"
run_dosbox PLAYIT "$work/play.pcm"
echo "output: $(tr -d '\r' <"$drive/PLAY.OUT" 2>/dev/null | tr '\n' '|')"
echo "code: $(tr -d '\r\n ' <"$drive/PLAY.RC" 2>/dev/null)"
python3 - "$work/play.pcm" <<'PY'
import array, math, sys
data = array.array('h')
try:
    with open(sys.argv[1], 'rb') as f:
        raw = f.read()
        data.frombytes(raw[:len(raw) // 2 * 2])
except OSError:
    pass
rms = math.sqrt(sum(v * v for v in data) / len(data)) if data else 0
print(f'rms: {rms:.0f}')
PY
