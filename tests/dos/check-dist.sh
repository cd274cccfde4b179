#!/usr/bin/env bash
# The DOS distribution as a user gets it:
#
#   check-dist.sh DIST_DIR KLANGOR_COM VERSION
#
# KLANGOR.ZIP unpacks to 8.3 names in capitals: KLANGOR.COM (the one
# built), KLANGOR.TXT, KLANGOR.LSM and sample files; its text files are
# plain ASCII with CR LF line ends and lines of at most 78 characters; the
# software map has its fields and the version; the manual names every
# sample file. KLANGOR.IMG is a 1.44 MB FAT12 floppy image holding the
# same files with the same bytes. Prints PASS or FAIL per check; exits 1 if
# anything failed. Needs unzip and mtools.
set -uo pipefail
dist=$1
com=$2
version=$3

work=$(mktemp -d --tmpdir klangor-dist.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; failed=1; }

zip=$dist/KLANGOR.ZIP
img=$dist/KLANGOR.IMG
if ! unzip -q "$zip" -d "$work/zip"; then
    echo "FAIL: cannot unpack $zip"
    exit 1
fi
mapfile -t names < <(unzip -Z1 "$zip")

# ---- Names ----------------------------------------------------------------
bad=()
for name in "${names[@]}"; do
    [[ $name =~ ^[A-Z0-9_-]{1,8}(\.[A-Z0-9_-]{1,3})?$ ]] || bad+=("$name")
done
raws=$(printf '%s\n' "${names[@]}" | grep '\.RAW$' | tr '\n' ' ')
if [ ${#bad[@]} -ne 0 ]; then
    fail "names that are not 8.3 in capitals (no folders): ${bad[*]}"
elif ! printf '%s\n' "${names[@]}" | grep -qx KLANGOR.COM ||
     ! printf '%s\n' "${names[@]}" | grep -qx KLANGOR.TXT ||
     ! printf '%s\n' "${names[@]}" | grep -qx KLANGOR.LSM || [ -z "$raws" ]; then
    fail "want KLANGOR.COM, KLANGOR.TXT, KLANGOR.LSM and sample files, got ${names[*]}"
else
    pass "KLANGOR.ZIP holds ${names[*]}"
fi
cmp -s "$com" "$work/zip/KLANGOR.COM" && pass "KLANGOR.COM is the one built" ||
    fail "KLANGOR.COM in the ZIP is not $com"

# ---- Text files ---------------------------------------------------------------
for name in "${names[@]}"; do
    case $name in *.TXT | *.LSM | *.BAT) ;; *) continue ;; esac
    report=$(python3 - "$work/zip/$name" <<'PY'
import re, sys
data = open(sys.argv[1], 'rb').read()
problems = []
if not data.endswith(b'\r\n'):
    problems.append('the last line has no CR LF')
lines = data.split(b'\r\n')[:-1] if data.endswith(b'\r\n') else data.split(b'\r\n')
for number, line in enumerate(lines, 1):
    if b'\n' in line or b'\r' in line:
        problems.append('line %d: a line end other than CR LF' % number)
    if len(line) > 78:
        problems.append('line %d: %d characters' % (number, len(line)))
    if any(b < 0x20 or b > 0x7e for b in line.replace(b'\n', b'').replace(b'\r', b'')):
        problems.append('line %d: not plain ASCII' % number)
    if re.search(rb'@[A-Z_]+@', line):
        problems.append('line %d: an unreplaced @VARIABLE@' % number)
print('; '.join(problems[:5]) if problems else '%d lines' % len(lines))
sys.exit(1 if problems else 0)
PY
)
    if [ $? -eq 0 ]; then
        pass "$name: CR LF, plain ASCII, at most 78 characters a line ($report)"
    else
        fail "$name: $report"
    fi
done

# ---- The software map and the manual ----------------------------------------------
lsm=$(tr -d '\r' <"$work/zip/KLANGOR.LSM")
missing=()
for field in Title Version Entered-date Description Keywords Author Primary-site Copying-policy; do
    grep -qE "^$field: +[^ ]" <<<"$lsm" || missing+=("$field")
done
if [ "$(head -n 1 <<<"$lsm")" != Begin3 ] || [ "$(tail -n 1 <<<"$lsm")" != End ]; then
    fail "KLANGOR.LSM: not between Begin3 and End"
elif [ ${#missing[@]} -ne 0 ]; then
    fail "KLANGOR.LSM: no ${missing[*]}"
elif ! grep -qE "^Version: +$version$" <<<"$lsm" || ! grep -qE '^Entered-date: +[0-9]{4}-[0-9]{2}-[0-9]{2}$' <<<"$lsm"; then
    fail "KLANGOR.LSM: want Version $version and an Entered-date YYYY-MM-DD"
else
    pass "KLANGOR.LSM: the software map fields, version $version"
fi
unnamed=()
for raw in $raws; do
    grep -q "\b$raw\b" "$work/zip/KLANGOR.TXT" || unnamed+=("$raw")
done
[ ${#unnamed[@]} -eq 0 ] && pass "KLANGOR.TXT names every sample file" ||
    fail "KLANGOR.TXT does not name ${unnamed[*]}"
grep -q "^KLANGOR $version " "$work/zip/KLANGOR.TXT" && pass "KLANGOR.TXT is the manual of $version" ||
    fail "KLANGOR.TXT does not begin with KLANGOR $version"

# ---- The floppy image ------------------------------------------------------------------
export MTOOLS_SKIP_CHECK=1
size=$(stat -c %s "$img" 2>/dev/null || echo 0)
fs=$(dd if="$img" bs=1 skip=54 count=8 2>/dev/null)
on_disk=$(mdir -b -i "$img" :: 2>/dev/null | sed 's|^::/||' | sort | tr '\n' ' ')
in_zip=$(printf '%s\n' "${names[@]}" | sort | tr '\n' ' ')
if [ "$size" -ne 1474560 ] || [ "$fs" != "FAT12   " ]; then
    fail "KLANGOR.IMG: $size bytes, file system '$fs'; want 1474560 bytes, FAT12"
elif [ "$on_disk" != "$in_zip" ]; then
    fail "KLANGOR.IMG holds '$on_disk', the ZIP '$in_zip'"
else
    mkdir "$work/img"
    differ=()
    for name in "${names[@]}"; do
        mcopy -n -i "$img" "::$name" "$work/img/$name" 2>/dev/null
        cmp -s "$work/zip/$name" "$work/img/$name" || differ+=("$name")
    done
    [ ${#differ[@]} -eq 0 ] && pass "KLANGOR.IMG: a 1.44 MB FAT12 floppy with the ZIP's files, byte for byte" ||
        fail "KLANGOR.IMG: ${differ[*]} differ from the ZIP"
fi

exit "$failed"
