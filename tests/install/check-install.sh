#!/usr/bin/env bash
# cmake --install into a fresh prefix: the programs in bin/, a manual page
# for each (and for nothing else) in share/man/man1/, the demo and
# KLANGOR.COM in share/klangor/. The installed programs answer --help and
# --version, and klangor-sim plays an installed demo file.
#
#   check-install.sh BUILD_DIR SOURCE_DIR VERSION WITH_COM
#
# WITH_COM is ON when the build makes KLANGOR.COM for the install. Prints
# one line per failure; exits 1 if any.
set -uo pipefail
build=$1
source=$2
version=$3
with_com=$4

prefix=$(mktemp -d --tmpdir klangor-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
failed=0
fail() { echo "FAIL: $1"; failed=1; }

if ! cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
    cat "$prefix.log"
    rm -f "$prefix.log"
    echo "FAIL: cmake --install"
    exit 1
fi
rm -f "$prefix.log"

programs=(klangor klangor-sim)
[ -x "$build/klangor-prep" ] && programs+=(klangor-prep)

for program in "${programs[@]}"; do
    bin=$prefix/bin/$program
    if [ ! -x "$bin" ]; then
        fail "bin/$program is not installed"
        continue
    fi
    [ -f "$prefix/share/man/man1/$program.1" ] || fail "share/man/man1/$program.1 is not installed"

    out=$("$bin" --version 2>"$prefix/err")
    code=$?
    [ "$code" -eq 0 ] && [ "$out" = "$program $version" ] && [ ! -s "$prefix/err" ] ||
        fail "$program --version: code $code, printed '$out' $(cat "$prefix/err"), want '$program $version' and code 0"

    out=$("$bin" --help 2>"$prefix/err")
    code=$?
    [ "$code" -eq 0 ] && [[ $out == "Usage: $program "* ]] && [ ! -s "$prefix/err" ] ||
        fail "$program --help: code $code, want 'Usage: $program ...' on standard output and code 0"
done

# No page without its program.
for page in "$prefix"/share/man/man1/*; do
    [ -x "$prefix/bin/$(basename "$page" .1)" ] || fail "$(basename "$page") is installed without its program"
done

data=$prefix/share/klangor
demos=("$source"/demo/*.raw)
for demo in "${demos[@]}"; do
    cmp -s "$demo" "$data/$(basename "$demo")" || fail "share/klangor/$(basename "$demo") is not the demo file"
done
if [ "$with_com" = ON ]; then
    cmp -s "$build/dos/KLANGOR.COM" "$data/KLANGOR.COM" || fail "share/klangor/KLANGOR.COM is missing or not the one built"
fi

# The installed program finds nothing in the build tree.
out=$(cd / && "$prefix/bin/klangor-sim" --fast 11025 "$data/$(basename "${demos[0]}")")
code=$?
[ "$code" -eq 0 ] && [ -n "$out" ] || fail "installed klangor-sim playing ${demos[0]}: code $code, printed '$out'"

[ "$failed" -eq 0 ] && echo "installed in bin/, share/man/man1/ and share/klangor/: ${programs[*]}, $(ls "$data" | tr '\n' ' ')"
exit "$failed"
