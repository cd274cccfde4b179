#!/usr/bin/env bash
# Runs KLANGOR.COM in DOSBox (Debian's dosbox, headless) and checks what it
# prints, its exit codes, the sound it makes and the DOS time of day after
# playing. Prints PASS or FAIL per check and "N passed, N failed" at the
# end; exits non-zero if anything failed.
#
# Builds build/dos/KLANGOR.COM with the dos preset first, unless KLANGOR_COM
# names a KLANGOR.COM to test. Plays the first demo/*.raw as well
# (KLANGOR_DEMO_DIR names another folder). Builds the DOS distribution
# (scripts/make-dist.sh), checks KLANGOR.ZIP and KLANGOR.IMG
# (check-dist.sh) and runs KLANGOR and DEMO.BAT from the floppy image.
# Needs dosbox, nasm, python3, cmake, zip, unzip and mtools; takes about a
# minute and a half, most of it sound played in real time.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

. "$here/batch.sh"
need_tools dosbox nasm python3 zip unzip mcopy
find_klangor_com

work=$(mktemp -d --tmpdir klangor-dosbox.XXXXXX)
trap 'rm -rf "$work"' EXIT
drive=$work/c
mkdir -p "$drive"
cp "$KLANGOR_COM" "$drive/KLANGOR.COM"
nasm -f bin -I "$root/" -o "$drive/TIMECHK.COM" "$here/timechk.asm"
nasm -f bin -I "$root/" -o "$drive/WAIT.COM" "$here/wait.asm"

# ---- Sample files -----------------------------------------------------------
: >"$drive/EMPTY.RAW"
printf '\x80' >"$drive/ONE.RAW"
# A 500 Hz tone sampled at 8000 Hz: 3 s played at 8000 Hz, 1.5 s at 16000 Hz.
# A 1000 Hz tone at 22050 Hz, one buffer of 262144 bytes and half a second
# more: two passes through the buffer. A 5 s file for the clock.
tone TONE.RAW 500 8000 $((8000 * 3))
tone LONG.RAW 500 8000 $((8000 * 5))
tone BIG.RAW 1000 22050 $((262144 + 11025))

# ---- DOSBox ------------------------------------------------------------------
# run_dosbox NAME [RECORDING]; with $floppy set, that floppy image is drive A:.
floppy=
. "$here/dosbox.sh"

# ---- Texts and exit codes ------------------------------------------------------
batch=TEXTS
run_case U0 ""
run_case U1 "8000"
run_case U3 "8000 EMPTY.RAW EXTRA"
run_case R1 "4678 EMPTY.RAW"
run_case R2 "22051 EMPTY.RAW"
run_case R3 "8000HZ EMPTY.RAW"
run_case R4 "+8000 EMPTY.RAW"
run_case R5 "100000 EMPTY.RAW"
run_case R6 "4678 NOFILE.RAW"
run_case O1 "8000 NOFILE.RAW"
run_case O2 "11025 C:\\NODIR\\X.RAW"
run_case E1 "8000 EMPTY.RAW"
run_case E2 "11025 EMPTY.RAW"
run_case E3 "22050 EMPTY.RAW"
run_case E4 "4679 EMPTY.RAW"
run_case E5 "13547 EMPTY.RAW"
run_case E6 "08000 EMPTY.RAW"
run_case P1 "22050 ONE.RAW"
# Most of the memory taken first: no room for the 256 KiB buffer.
bat "LOADFIX -500"
run_case M1 "8000 EMPTY.RAW"
bat "LOADFIX -F"
# The manual's figure: with 263K free as MEM shows it KLANGOR plays, with
# less it cannot. (632K are free in this DOSBox; LOADFIX takes whole KB
# and a little for itself: 263K are left after LOADFIX -369, 262K after
# -370.)
bat "LOADFIX -369" "MEM > MEM1.TXT"
run_case M2 "8000 EMPTY.RAW"
bat "LOADFIX -F" "LOADFIX -370" "MEM > MEM2.TXT"
run_case M3 "8000 EMPTY.RAW"
bat "LOADFIX -F"
run_dosbox TEXTS

check_case U0 1 "$usage_text" "no arguments: usage text"
check_case U1 1 "$usage_text" "one argument: usage text"
check_case U3 1 "$usage_text" "three arguments: usage text"
check_case R1 2 "?Invalid play frequency" "rate 4678"
check_case R2 2 "?Invalid play frequency" "rate 22051"
check_case R3 2 "?Invalid play frequency" "rate 8000HZ"
check_case R4 2 "?Invalid play frequency" "rate +8000"
check_case R5 2 "?Invalid play frequency" "rate 100000"
check_case R6 2 "?Invalid play frequency" "bad rate and missing file: the rate first"
check_case O1 4 "?Error opening NOFILE.RAW" "missing file"
check_case O2 4 "?Error opening C:\\NODIR\\X.RAW" "missing directory"
check_case E1 0 "offset: -26" "empty file at 8000 Hz"
check_case E2 0 "scaling SV to 75%, offset: -9" "empty file at 11025 Hz"
check_case E3 0 "scaling SV to 50%, offset: -12" "empty file at 22050 Hz"
check_case E4 0 "offset: 0" "empty file at 4679 Hz"
check_case E5 0 "scaling SV to 50%, offset: 0" "empty file at 13547 Hz"
check_case E6 0 "offset: -26" "rate 08000 taken as 8000"
check_case P1 0 "scaling SV to 50%, offset: -12" "one-sample file"
check_case M1 3 "?Insufficient memory" "no memory for the buffer"
free_kb() { tr -d '\r' <"$drive/$1" 2>/dev/null | sed -n 's/^ *\([0-9]*\) Kb free conventional memory.*/\1/p'; }
kb=$(free_kb MEM1.TXT)
if [ "$kb" = 263 ]; then
    check_case M2 0 "offset: -26" "263K free as MEM shows it: enough"
else
    fail "MEM showed '${kb}' Kb free after LOADFIX -369, want 263: the memory check needs new LOADFIX sizes"
fi
kb=$(free_kb MEM2.TXT)
if [ -n "$kb" ] && [ "$kb" -lt 263 ]; then
    check_case M3 3 "?Insufficient memory" "${kb}K free as MEM shows it: too little"
else
    fail "MEM showed '${kb}' Kb free after LOADFIX -370, want less than 263"
fi

# ---- The distribution: KLANGOR.ZIP and the floppy image --------------------------
# Built from this tree, whatever KLANGOR_COM says.
count_checks() {
    local line
    while IFS= read -r line; do
        echo "$line"
        case $line in
            PASS:*) passed=$((passed + 1)) ;;
            FAIL:*) failed=$((failed + 1)) ;;
        esac
    done
}
check_text() {
    local file=$1 text=$2 what=$3 got
    got=$(tr -d '\r' <"$drive/$file" 2>/dev/null)
    if [ "$got" = "$text" ]; then
        pass "$what"
    else
        fail "$what: printed '$got', want '$text'"
    fi
}
if (cd "$root" && scripts/make-dist.sh >"$work/dist.log" 2>&1); then
    version=$(sed -n 's/^KLANGOR_VERSION:INTERNAL=//p' "$root/build/dos/CMakeCache.txt")
    count_checks < <("$here/check-dist.sh" "$root/build/dist" "$root/build/dos/KLANGOR.COM" "$version")

    # KLANGOR from drive A:, a copy of the image: the usage text, a demo
    # file, and DEMO.BAT, once as it is meant to run and once with too
    # little memory, where it stops at the first file with its message.
    cp "$root/build/dist/KLANGOR.IMG" "$work/KLANGOR.IMG"
    floppy=$work/KLANGOR.IMG
    batch=FLOPPY
    run_case F0 "" 'A:\KLANGOR'
    run_case F1 '8000 A:\TUNE8K.RAW' 'A:\KLANGOR'
    bat 'A:' 'COMMAND /C DEMO.BAT > C:\DEMO.OUT'
    bat 'LOADFIX -500' 'COMMAND /C DEMO.BAT > C:\DEMOMEM.OUT' 'LOADFIX -F' 'C:'
    run_dosbox FLOPPY
    floppy=

    check_case F0 1 "$usage_text" 'from the floppy image: A:\KLANGOR without arguments'
    check_case F1 0 "offset: -26" 'from the floppy image: A:\KLANGOR 8000 A:\TUNE8K.RAW'
    check_text DEMO.OUT "Voice at 8000 Hz
offset: -26
Voice at 11025 Hz
scaling SV to 75%, offset: -9
Tune at 8000 Hz
offset: -26
Tune at 11025 Hz
scaling SV to 75%, offset: -9" "from the floppy image: DEMO.BAT plays the four demo files"
    check_text DEMOMEM.OUT "Voice at 8000 Hz
?Insufficient memory
KLANGOR could not play it: see KLANGOR.TXT, part 4." \
        "from the floppy image: DEMO.BAT with too little memory stops at the first file"
else
    tail -n 20 "$work/dist.log"
    fail "scripts/make-dist.sh"
fi

# ---- Sound: a tone at two rates, and a file longer than the buffer ----------------
# The timer interrupts every 1193180 div rate clocks, so the true rate is a
# little above the one asked for; the tone and the length follow it. WAIT
# puts some silence before and after the sound in the recording.
check_tone() {
    local id=$1 rate=$2 file=$3 tone_hz=$4 file_rate=$5 bytes=$6
    batch=$id
    bat "WAIT"
    run_case $id "$rate $file"
    bat "WAIT"
    run_dosbox $id "$work/$id.pcm"
    local want
    want=$(python3 -c "r = 1193180 / (1193180 // $rate); print($tone_hz * r / $file_rate, $bytes / r)")
    local report code
    code=$(tr -d '\r\n ' <"$drive/$id.RC" 2>/dev/null)
    if [ "$code" != rc0 ]; then
        fail "$file at $rate Hz: exit code ${code:-none}, want rc0"
    elif report=$(python3 "$here/sound_check.py" "$work/$id.pcm" $want); then
        pass "$file at $rate Hz: $report"
    else
        fail "$file at $rate Hz: $report"
    fi
}
check_tone T8 8000 TONE.RAW 500 8000 24000
check_tone T16 16000 TONE.RAW 500 8000 24000
check_tone T22 22050 BIG.RAW 1000 22050 $((262144 + 11025))

# ---- The bundled demo --------------------------------------------------------------
# demo/NAME-RATE.raw; copied under a short name, since DOS wants 8.3 names.
demo=$(ls "${KLANGOR_DEMO_DIR:-$root/demo}"/*.raw 2>/dev/null | head -n 1)
if [ -n "$demo" ]; then
    rate=$(basename "$demo" .raw | sed 's/.*-\([0-9]*\)$/\1/')
    cp "$demo" "$drive/DEMO.RAW"
    batch=DEMO
    bat "WAIT"
    run_case D1 "$rate DEMO.RAW"
    bat "WAIT"
    run_dosbox DEMO "$work/DEMO.pcm"
    seconds=$(python3 -c "print($(stat -c %s "$demo") / (1193180 / (1193180 // $rate)))")
    code=$(tr -d '\r\n ' <"$drive/D1.RC" 2>/dev/null)
    if [ "$code" != rc0 ]; then
        fail "demo $(basename "$demo") at $rate Hz: exit code ${code:-none}, want rc0"
    elif report=$(python3 "$here/sound_check.py" --within "$work/DEMO.pcm" "$seconds"); then
        pass "demo $(basename "$demo") at $rate Hz: $report"
    else
        fail "demo $(basename "$demo") at $rate Hz: $report"
    fi
else
    echo "SKIP: no demo/*.raw to play"
fi

# ---- The DOS time of day after playing ---------------------------------------------
# TIMECHK prints the DOS time and the real-time clock. While a block plays
# the system tick stands still; at the block's end KLANGOR moves the BIOS
# tick count, from which DOS works its time out, on by the playing time,
# as the BIOS would have counted it.
batch=CLOCK
bat "TIMECHK > C0.TXT" "KLANGOR 8000 LONG.RAW > C1.OUT" "TIMECHK > C1.TXT"
run_dosbox CLOCK

# DOSBox's clock is the host's, its tick is emulated: on a busy host the
# emulated time runs slow, so the DOS time must have moved on by at least
# the 5 s played and by no more than the clock did.
if moved=$(python3 "$here/clock.py" elapsed "$drive/C0.TXT" "$drive/C1.TXT" 2>&1); then
    read -r dos_moved clock_moved <<<"$moved"
    if python3 -c "import sys; sys.exit(0 if 4.5 <= $dos_moved <= $clock_moved + 1.5 else 1)"; then
        pass "DOS time moved on by $dos_moved s while 5 s played (the clock by $clock_moved s)"
    else
        fail "DOS time after 5 s of play moved on by $dos_moved s (the clock by $clock_moved s)"
    fi
else
    fail "the clock check: $moved"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
