# Sourced by the DOS test scripts (DOSBox and FreeDOS): their start (the
# tools, KLANGOR.COM), batch files that run the cases and record each exit
# code on the disk, the checks of what they recorded, and the sample files.
# The batch functions need $drive, a folder that holds the files of the DOS
# drive the batch files run on, and $batch, the name of the batch file
# being written.

passed=0
failed=0
pass() { echo "PASS: $1"; passed=$((passed + 1)); }
fail() { echo "FAIL: $1"; failed=$((failed + 1)); }

# A suite that cannot start fails as one check, in the summary's form.
give_up() {
    echo "FAIL: $1"
    echo "0 passed, 1 failed"
    exit 1
}

# need_tools TOOL...: every one on PATH, or the suite fails.
need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null ||
            give_up "$tool is not installed (scripts/install-deps.sh installs it)"
    done
}

# KLANGOR_COM names the KLANGOR.COM to test; without it, the dos preset's
# build, built first. Needs $root, the repository.
find_klangor_com() {
    if [ -z "${KLANGOR_COM:-}" ]; then
        (cd "$root" && cmake --preset dos >/dev/null && cmake --build --preset dos) ||
            give_up "building KLANGOR.COM"
        KLANGOR_COM=$root/build/dos/KLANGOR.COM
    fi
}

# Batch lines, CR LF ended, into $drive/$batch.BAT.
bat() { printf '%s\r\n' "$@" >>"$drive/$batch.BAT"; }

# run_case ID ARGS [PROGRAM]: KLANGOR (or PROGRAM) ARGS with standard output
# in ID.OUT and the exit code, as IF ERRORLEVEL sees it, in ID.RC ("rc0" to
# "rc7"). No redirection on an IF line: DOSBox opens it even when the
# condition is false.
run_case() {
    local id=$1 args=$2 program=${3:-KLANGOR} code
    bat "$program $args > $id.OUT"
    for code in 7 6 5 4 3 2 1; do
        bat "IF ERRORLEVEL $code GOTO ${id}_$code"
    done
    bat "ECHO rc0> $id.RC" "GOTO ${id}_E"
    for code in 7 6 5 4 3 2 1; do
        bat ":${id}_$code" "ECHO rc$code> $id.RC" "GOTO ${id}_E"
    done
    bat ":${id}_E"
}

# check_case ID EXPECTED_CODE EXPECTED_TEXT DESCRIPTION: the text is compared
# with ID.OUT line by line after CR LF has become LF.
check_case() {
    local id=$1 code=$2 text=$3 what=$4
    local got_code got_text
    got_code=$(tr -d '\r\n ' 2>/dev/null <"$drive/$id.RC")
    got_text=$(tr -d '\r' 2>/dev/null <"$drive/$id.OUT")
    if [ "$got_code" != "rc$code" ]; then
        fail "$what: exit code ${got_code:-none}, want rc$code"
    elif [ "$got_text" != "$text" ]; then
        fail "$what: printed '$got_text', want '$text'"
    elif ! grep -q $'\r$' "$drive/$id.OUT" && [ -n "$text" ]; then
        fail "$what: lines not ended by CR LF"
    else
        pass "$what (code $code)"
    fi
}

# tone NAME HZ RATE SAMPLES: a sine tone sampled at RATE, 100 either side
# of 128, into $drive/NAME.
tone() {
    python3 - "$drive/$1" "$2" "$3" "$4" <<'PY'
import math, sys
name, hz, rate, samples = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
with open(name, 'wb') as f:
    f.write(bytes(int(128 + 100 * math.sin(2 * math.pi * hz * i / rate))
                  for i in range(samples)))
PY
}

usage_text='Usage: KLANGOR play_frequency raw_sound_file

Parameters:
play_frequency: may range from 4679Hz - 22050Hz
raw_sound_file: should be a headerless unsigned sampled voice

KLANGOR V1.1a - a sampled voice player for the PC speaker
Sound by pulse-width modulation of timer channel 2, by the KLANGOR developers'
