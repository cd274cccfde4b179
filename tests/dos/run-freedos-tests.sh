#!/usr/bin/env bash
# Runs KLANGOR.COM under a real DOS kernel: the FreeDOS boot floppy
# (../shared/freedos/FREEDOS.IMG beside the clone) in QEMU (Debian's
# qemu-system-i386: an AT with SeaBIOS and a battery-backed clock that DOS
# writes on Set Time and Set Date). Each boot runs a batch file from a copy
# of the floppy that records every exit code on the disk and powers the
# machine off; tests/dos/qemu_dos.py types at the keyboard and ejects or
# inserts a floppy while it runs. Checks: the exit codes and texts through
# ERRORLEVEL, a play of more than one block, the DOS time after playing, a
# play across midnight (the DOS date and the clock's date afterwards), a
# floppy taken out while the next block is read with each answer to DOS's
# prompt (Abort, Retry with the disk back, Fail), Ctrl-C and Ctrl-Break
# during playback, the floppy motor switched off while a file read from the
# floppy plays, and that the battery-backed clock is never written.
# Prints PASS or FAIL per check and "N passed, N failed" at the end; exits
# non-zero if anything failed.
#
# Builds build/dos/KLANGOR.COM with the dos preset first, unless KLANGOR_COM
# names a KLANGOR.COM to test; FREEDOS_IMG names another boot floppy. QEMU's
# pace depends on the machine's load, so nothing here is a measure of speed:
# times are read from the guest's clocks with wide bounds. Needs
# qemu-system-i386, nasm, python3, cmake and mtools; takes a few minutes
# (four on a loaded 2-core machine), most of it sound played in real time.
#
#     run-freedos-tests.sh [BOOT ...]
# runs only the boots named (TEXTS, DISK, CTRLC, CTRLBRK, MOTOR); KLANGOR_KEEP_WORK=1
# keeps the floppy images, results and QEMU's logs in $TMPDIR (or /tmp).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
freedos_img=${FREEDOS_IMG:-$root/../shared/freedos/FREEDOS.IMG}

. "$here/batch.sh"
need_tools qemu-system-i386 nasm python3 mcopy mformat
[ -r "$freedos_img" ] || give_up "no FreeDOS boot floppy at $freedos_img"
find_klangor_com

work=$(mktemp -d --tmpdir klangor-freedos.XXXXXX)
if [ -n "${KLANGOR_KEEP_WORK:-}" ]; then
    echo "Files and logs kept in $work"
else
    trap 'rm -rf "$work"' EXIT
fi

# QEMU's isa-debug-exit device: POWEROFF.COM writes here and QEMU ends.
exit_port=0xf4
# Bounds for one step of a boot (a prompt to appear, a program to take the
# timer) and for a whole boot: far above what they take, so that only a
# program that hangs or a case that went wrong runs into them. On a loaded
# machine QEMU plays a block several times slower than its length, and DOS
# retries a read from an empty drive for a while before it asks.
step_timeout=300
boot_timeout=900

# ---- Helpers and sample files ---------------------------------------------------
files=$work/files
mkdir -p "$files"
cp "$KLANGOR_COM" "$files/KLANGOR.COM"
for helper in timechk reserve nearmid getkey; do
    nasm -f bin -I "$root/" -o "$files/${helper^^}.COM" "$here/$helper.asm"
done
nasm -f bin -I "$root/" -DEXIT_PORT=$exit_port -o "$files/POWEROFF.COM" "$here/poweroff.asm"
drive=$files
: >"$drive/EMPTY.RAW"
# 3 s at 8000 Hz; 30 s at 8000 Hz in one block, to be stopped; one block
# and half a second more at 22050 Hz: two reads, the second one made to
# fail, or a play across midnight.
tone TONE.RAW 500 8000 $((8000 * 3))
tone LONG.RAW 500 8000 $((8000 * 30))
tone BIG.RAW 1000 22050 $((262144 + 11025))

# wanted BOOT: that boot was asked for (all are when none is named).
wanted() {
    [ ${#boots[@]} -eq 0 ] && return 0
    local name
    for name in "${boots[@]}"; do [ "$name" = "$1" ] && return 0; done
    return 1
}
boots=("$@")

# ---- One boot ---------------------------------------------------------------------
# start_boot NAME: the cases go into NAME.BAT in $drive, a folder of their
# own. boot NAME RTC [B_FILES] [-- STEP ...]: boots a copy of the FreeDOS
# floppy with KLANGOR, the helpers and NAME.BAT on it, the battery clock
# starting at RTC; B_FILES (from $files) go on a floppy of their own in
# drive B:. The driver's steps start after the boot's PAUSE, at which the
# timer's vector is noted as the system's own. Afterwards $drive holds what
# the batch file wrote, $rtc_writes the times the clock was set, and
# $boot_ok says whether every step was done and the machine powered off.
start_boot() {
    batch=$1
    drive=$work/$1
    mkdir -p "$drive"
}
boot() {
    local name=$1 rtc=$2 b_files=${3:-}
    shift 3
    [ "${1:-}" = -- ] && shift
    local a=$work/$name-A.IMG b=$work/$name-B.IMG
    cp "$freedos_img" "$a"
    chmod u+w "$a"
    printf '%s\r\n' '@ECHO OFF' 'PAUSE' 'CLS' "CALL $name.BAT" 'POWEROFF' >"$drive/AUTOEXEC.BAT"
    mcopy -o -i "$a" "$drive/AUTOEXEC.BAT" "$drive/$name.BAT" "$files"/*.COM \
        "$files/EMPTY.RAW" "$files/TONE.RAW" "$files/LONG.RAW" "$files/BIG.RAW" ::
    local b_args=()
    if [ -n "$b_files" ]; then
        mformat -C -f 1440 -v KLANGORB -i "$b" ::
        local f
        for f in $b_files; do mcopy -i "$b" "$files/$f" ::; done
        b_args=(--b "$b")
    fi
    local out status attempt
    for attempt in 1 2; do
        out=$(python3 "$here/qemu_dos.py" --a "$a" "${b_args[@]}" --rtc "$rtc" \
            --exit-port $exit_port --step-timeout $step_timeout --timeout $boot_timeout \
            --log "$work/$name.qemu.log" \
            'screen:Press any key' idle key:ret "$@" 2>"$work/$name.log")
        status=$?
        # Now and then the guest resets while FreeDOS boots (QEMU, run with
        # -no-reboot, ends with status 0 before the first prompt). Nothing
        # of KLANGOR has run then, and nothing is on the floppy yet: that
        # boot, and only that, is tried once more.
        [ $status -ne 0 ] &&
            grep -q '^qemu_dos: step "screen:Press any key": QEMU ended (status 0)' "$work/$name.log" ||
            break
        [ $attempt -eq 1 ] && echo "The FreeDOS boot $name was reset before its prompt: booting again"
    done
    rtc_writes=$(sed -n 's/^rtc-writes //p' <<<"$out")
    if [ $status -eq 0 ]; then
        boot_ok=1
    else
        boot_ok=
        echo "The FreeDOS boot $name went wrong:"
        sed 's/^/    /' "$work/$name.log"
    fi
    rm -f "$drive"/*.BAT
    mcopy -n -i "$a" '::*.OUT' '::*.RC' '::*.CLK' "$drive/" 2>/dev/null
    rm -f "$a" "$b"
}
# check_boot WHAT: the boot ended as planned and never set the clock.
# KLANGOR plays without writing the battery-backed clock: a DOS that writes
# it on Set Time loses part of a second each time, and FreeDOS writes it
# from its own day count, which misses a midnight passed during a play.
check_boot() {
    if [ -z "$boot_ok" ]; then
        fail "$1: the boot did not go as planned (above)"
    elif [ "${rtc_writes:-x}" != 0 ]; then
        fail "$1: the battery-backed clock was set ${rtc_writes:-?} times, want never"
    else
        pass "$1: the battery-backed clock never set"
    fi
}

# check_played ID0 ID1 SECONDS WHAT: between TIMECHK's lines ID0.CLK and
# ID1.CLK, around a play of SECONDS, the DOS time moved on by at least the
# playing time (less half a second). Not compared with the battery clock,
# which QEMU runs on the host's time: on a loaded machine QEMU drops timer
# interrupts, and then plays, and counts the system's ticks, slower than
# that clock runs (and a program that sets the DOS time from the clock
# makes up for ticks lost before it ran).
check_played() {
    local seconds
    if ! seconds=$(python3 "$here/clock.py" elapsed "$drive/$1.CLK" "$drive/$2.CLK" 2>&1); then
        fail "$4: $seconds"
        return
    fi
    local dos=${seconds% *} rtc=${seconds#* }
    if python3 -c "import sys; sys.exit(0 if $3 - 0.5 <= $dos else 1)"; then
        pass "$4: DOS $dos s, the clock $rtc s"
    else
        fail "$4: the DOS time moved on by $dos s (the clock by $rtc s), want at least $3 - 0.5 s"
    fi
}

# check_elapsed ID0 ID1 MIN MAX WHAT: the battery clock moved on by MIN to
# MAX seconds between TIMECHK's lines ID0.CLK and ID1.CLK.
check_elapsed() {
    local seconds
    if ! seconds=$(python3 "$here/clock.py" elapsed "$drive/$1.CLK" "$drive/$2.CLK" 2>&1); then
        fail "$5: $seconds"
        return
    fi
    seconds=${seconds#* }
    if [ "$seconds" -lt "$3" ] || [ "$seconds" -gt "$4" ]; then
        fail "$5: $seconds s on the clock, want $3 to $4"
    else
        pass "$5: $seconds s on the clock"
    fi
}

# ---- Texts, exit codes, the time after playing, across midnight ------------------
# The battery clock starts at 23:59:25: after the texts, NEARMID waits for
# the DOS time 23:59:55, and two blocks at 22050 Hz (12 s) play across
# midnight. FreeDOS
# stops its day count with the system tick while KLANGOR plays, and writes
# the clock from it on Set Time. RESERVE last: it keeps its memory.
texts_boot() {
    start_boot TEXTS
    run_case U0 ""
    run_case R1 "4678 EMPTY.RAW"
    run_case O1 "8000 NOFILE.RAW"
    run_case E1 "8000 EMPTY.RAW"
    bat "TIMECHK > T0.CLK"
    run_case T1 "8000 TONE.RAW"
    bat "TIMECHK > T1.CLK"
    bat "NEARMID" "TIMECHK > N0.CLK"
    run_case N1 "22050 BIG.RAW"
    bat "TIMECHK > N1.CLK"
    bat "RESERVE"
    run_case M1 "8000 EMPTY.RAW"
    boot TEXTS 2026-12-13T23:59:25 ""

    check_case U0 1 "$usage_text" "FreeDOS: no arguments: usage text"
    check_case R1 2 "?Invalid play frequency" "FreeDOS: rate 4678"
    check_case O1 4 "?Error opening NOFILE.RAW" "FreeDOS: missing file"
    check_case E1 0 "offset: -26" "FreeDOS: empty file at 8000 Hz"
    check_case T1 0 "offset: -26" "FreeDOS: 3 s at 8000 Hz"
    check_elapsed T0 T1 2 60 "FreeDOS: 3 s at 8000 Hz played whole"
    check_played T0 T1 3 "FreeDOS: the DOS time moved on by the 3 s played"
    check_case N1 0 "scaling SV to 50%, offset: -12" "FreeDOS: two blocks at 22050 Hz"
    check_played N0 N1 12 "FreeDOS: the DOS time moved on by the 12 s of two blocks"
    local before after
    before=$(python3 "$here/clock.py" dates "$drive/N0.CLK" 2>&1)
    after=$(python3 "$here/clock.py" dates "$drive/N1.CLK" 2>&1)
    if [ "${before% *}" != 2026-12-13 ]; then
        fail "FreeDOS: across midnight: the play began on the next day (the machine too slow?): $before"
    elif [ "$after" != "2026-12-14 2026-12-14" ]; then
        fail "FreeDOS: across midnight: the dates of DOS and of the clock: $after, want 2026-12-14 in both"
    else
        pass "FreeDOS: across midnight: DOS and the clock on the next day"
    fi
    check_case M1 3 "?Insufficient memory" "FreeDOS: no memory for the buffer"
    check_boot "FreeDOS: texts, exit codes, across midnight"
}

# ---- A floppy taken out during the read ---------------------------------------------
# BIG.RAW on drive B:, one block and a little more: while the first block
# plays, the disk is taken out; the read of the next one fails, and DOS asks
# what to do, with the disk back in the drive. Whatever the answer, a read
# that did not deliver ends as a read error; Retry plays on.
disk_boot() {
    start_boot DISK
    local steps=() answer id
    for answer in a f r; do
        id=D${answer^^}
        bat "CLS" "ECHO CASE $id"
        run_case $id "22050 B:BIG.RAW"
        steps+=("screen:CASE $id" playing 'hmp:eject -f floppy1' 'screen:(R)etry'
            "hmp:change floppy1 $work/DISK-B.IMG raw" "key:$answer")
    done
    boot DISK 2026-12-13T12:00:00 BIG.RAW -- "${steps[@]}"

    local read_error="scaling SV to 50%, offset: -12
?Error reading B:BIG.RAW"
    check_case DA 5 "$read_error" "FreeDOS: disk out during the read, Abort: a read error"
    check_case DF 5 "$read_error" "FreeDOS: disk out during the read, Fail: a read error"
    check_case DR 0 "scaling SV to 50%, offset: -12" "FreeDOS: disk out during the read, Retry with the disk back: played"
    check_boot "FreeDOS: a disk error during the read"
}

# ---- Ctrl-C and Ctrl-Break -------------------------------------------------------------
# ctrl_boot BOOT KEY NAME: a boot of its own for each key. The key first
# stops GETKEY, which waits for a key through DOS: that is how DOS ends a
# program on it, exit code included. Then it stops 30 s at 8000 Hz once
# playing: the program ends the same way, so the batch file asks whether to
# go on (answered N), the timer's vector is the system's own again and the
# DOS time right.
ctrl_boot() {
    local boot=$1 key=$2 name=$3
    start_boot $boot
    bat "ECHO CASE G"
    run_case G "" GETKEY
    bat "CLS" "ECHO CASE K" "TIMECHK > K0.CLK"
    run_case K "8000 LONG.RAW"
    bat "TIMECHK > K1.CLK"
    boot $boot 2026-12-13T12:00:00 "" -- \
        'screen:CASE G' 'screen:GETKEY waits' "key:$key" 'screen:Terminate batch' key:n \
        'screen:CASE K' playing "key:$key" 'screen:Terminate batch' key:n released

    check_elapsed K0 K1 0 15 "FreeDOS: $name stops a 30 s play"
    # Stopped, KLANGOR moves the DOS time on by what it played: no further
    # than the clock went (less would be QEMU's dropped ticks).
    local seconds dos rtc
    if ! seconds=$(python3 "$here/clock.py" elapsed "$drive/K0.CLK" "$drive/K1.CLK" 2>&1); then
        fail "FreeDOS: the DOS time after $name: $seconds"
    elif dos=${seconds% *} rtc=${seconds#* } &&
        python3 -c "import sys; sys.exit(0 if 0 <= $dos <= $rtc + 2 else 1)"; then
        pass "FreeDOS: the DOS time after $name: DOS $dos s, the clock $rtc s"
    else
        fail "FreeDOS: the DOS time after $name moved on by $dos s, the clock by $rtc s"
    fi
    local code
    code=$(tr -d 'rc\r\n ' 2>/dev/null <"$drive/G.RC")
    if [ -z "$code" ]; then
        fail "FreeDOS: $name: GETKEY stopped by $name recorded no exit code"
    else
        check_case K "$code" "offset: -26" \
            "FreeDOS: $name: the exit code of a program DOS stopped on $name"
    fi
    check_boot "FreeDOS: $name (the batch file asked, the timer given back)"
}

# ---- The floppy motor --------------------------------------------------------------
# The BIOS switches a floppy motor off about 2 s after the last access by
# counting system ticks, which stand still while a block plays: KLANGOR
# switches it off as the BIOS would before it takes the timer. 3 s from A:,
# the motor watched in the controller's digital output register.
motor_boot() {
    start_boot MOTOR
    bat "ECHO CASE M"
    run_case M "8000 TONE.RAW"
    boot MOTOR 2026-12-13T12:00:00 "" -- 'screen:CASE M' playing motor-off

    check_case M 0 "offset: -26" "FreeDOS: 3 s from the floppy"
    check_boot "FreeDOS: the floppy motor off while the sound from it plays"
}

wanted TEXTS && texts_boot
wanted DISK && disk_boot
wanted CTRLC && ctrl_boot CTRLC ctrl-c Ctrl-C
wanted CTRLBRK && ctrl_boot CTRLBRK ctrl-pause Ctrl-Break
wanted MOTOR && motor_boot

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
