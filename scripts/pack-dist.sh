#!/usr/bin/env bash
# Packs the DOS distribution (run by the target dist of the dos build):
#
#   scripts/pack-dist.sh OUT_DIR SOURCE=DOSNAME...
#
# writes OUT_DIR/KLANGOR.ZIP and OUT_DIR/KLANGOR.IMG, a 1.44 MB FAT12 floppy
# image, both holding the files under their DOS names in the order given.
# .TXT, .LSM and .BAT files get CR LF line ends. With SOURCE_DATE_EPOCH set,
# every file carries that time and the disk a serial number made from it, so
# that the same sources give the same bytes. Needs zip and mtools; no root.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 OUT_DIR SOURCE=DOSNAME..." >&2
    exit 2
fi
out=$1
shift
for tool in zip mformat mcopy; do
    if ! command -v "$tool" >/dev/null; then
        echo "pack-dist: $tool is not installed (scripts/install-deps.sh installs it)" >&2
        exit 1
    fi
done

mkdir -p "$out"
# Staged beside the results, so that they are renamed into place whole.
stage=$(mktemp -d "$out/.pack.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/files"

names=()
for entry in "$@"; do
    source=${entry%=*}
    name=${entry##*=}
    if ! [[ $name =~ ^[A-Z0-9_-]{1,8}(\.[A-Z0-9_-]{1,3})?$ ]]; then
        echo "pack-dist: $name is not an 8.3 DOS name in capitals" >&2
        exit 1
    fi
    if [ ! -f "$source" ]; then
        echo "pack-dist: $source is missing" >&2
        exit 1
    fi
    case $name in
        *.TXT | *.LSM | *.BAT) sed 's/\r$//; s/$/\r/' "$source" >"$stage/files/$name" ;;
        *) cp "$source" "$stage/files/$name" ;;
    esac
    names+=("$name")
done

# DOS keeps local times; UTC makes them the same on every build machine.
export TZ=UTC
serial=()
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    touch -d "@$SOURCE_DATE_EPOCH" "$stage"/files/*
    serial=(-N "$(printf '%08X' $((SOURCE_DATE_EPOCH & 0xFFFFFFFF)))")
fi

# -k: names and attributes as a DOS zip has them; -X: no Unix extras.
(cd "$stage/files" && zip -q -X -k "$stage/KLANGOR.ZIP" "${names[@]}")

export MTOOLS_SKIP_CHECK=1
mformat -C -f 1440 -v KLANGOR "${serial[@]}" -i "$stage/KLANGOR.IMG" ::
(cd "$stage/files" && mcopy -m -i "$stage/KLANGOR.IMG" "${names[@]}" ::)

mv -f "$stage/KLANGOR.ZIP" "$out/KLANGOR.ZIP"
mv -f "$stage/KLANGOR.IMG" "$out/KLANGOR.IMG"
echo "pack-dist: $out/KLANGOR.ZIP and $out/KLANGOR.IMG: ${names[*]}"
