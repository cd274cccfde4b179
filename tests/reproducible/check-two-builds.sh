#!/usr/bin/env bash
# Two builds of one commit give the same DOS program and distribution, byte
# for byte:
#
#   check-two-builds.sh SOURCE_DIR
#
# clones SOURCE_DIR's last commit twice into fresh folders and runs
# scripts/make-dist.sh in each, the second at least two seconds later (the
# resolution of a ZIP's and FAT's file times), in another time zone, with
# another umask and locale, from a path of another length. Then
# build/dos/KLANGOR.COM, build/dist/KLANGOR.ZIP and build/dist/KLANGOR.IMG
# must be the same in both. Exits 77 (skipped) outside a git checkout.
# Prints PASS or FAIL per file; exits 1 if anything differs or a build fails.
set -uo pipefail
source_dir=$1

if ! commit=$(git -C "$source_dir" rev-parse --verify HEAD 2>/dev/null); then
    echo "SKIP: $source_dir is not a git checkout"
    exit 77
fi
work=$(mktemp -d --tmpdir klangor-two-builds.XXXXXX)
trap 'rm -rf "$work"' EXIT
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

build() {
    local dir=$1
    shift
    git clone -q --shared --no-checkout "$source_dir" "$dir" &&
        git -C "$dir" checkout -q --detach "$commit" &&
        (cd "$dir" && env "$@" scripts/make-dist.sh) >"$dir.log" 2>&1 || {
        echo "FAIL: building $commit in $dir:"
        tail -n 20 "$dir.log"
        exit 1
    }
}

build "$work/a" TZ=UTC LC_ALL=C
start_b=$(($(date +%s) + 2))
while [ "$(date +%s)" -lt "$start_b" ]; do sleep 0.2; done
(umask 077 && build "$work/second-build" TZ=Pacific/Kiritimati LC_ALL=C.UTF-8) || exit 1

failed=0
for file in build/dos/KLANGOR.COM build/dist/KLANGOR.ZIP build/dist/KLANGOR.IMG; do
    if [ ! -s "$work/a/$file" ]; then
        echo "FAIL: the build made no $file"
        failed=1
    elif cmp -s "$work/a/$file" "$work/second-build/$file"; then
        echo "PASS: $file is the same in both builds ($(stat -c %s "$work/a/$file") bytes)"
    else
        echo "FAIL: $file differs between two builds of $commit; first differing bytes (offset, octal):"
        cmp -l "$work/a/$file" "$work/second-build/$file" | head -n 5
        failed=1
    fi
done
exit "$failed"
