#!/usr/bin/env bash
# The manual pages: each renders without a single groff warning (-ww), has
# the usual sections in the usual order and the release's version, and
# documents every option its program's --help lists.
#
#   check-man-pages.sh MAN_DIR BIN_DIR VERSION
#
# MAN_DIR holds the configured pages (NAME.1); each page's program in
# BIN_DIR is asked for its options, and a page without one fails. Prints
# one line per failure; exits 1 if any.
set -uo pipefail
man_dir=$1
bin_dir=$2
version=$3

failed=0
fail() { echo "FAIL: $1"; failed=1; }

sections=("NAME" "SYNOPSIS" "DESCRIPTION" "OPTIONS" "EXIT STATUS" "EXAMPLES" "SEE ALSO")
pages=("$man_dir"/*.1)
[ -e "${pages[0]}" ] || { echo "FAIL: no pages in $man_dir"; exit 1; }

for page in "${pages[@]}"; do
    name=$(basename "$page" .1)
    warnings=$(groff -ww -z -man "$page" 2>&1)
    [ -z "$warnings" ] || fail "$name.1: groff says: $warnings"

    # The required sections, in order (others may come between).
    next=0
    while IFS= read -r section; do
        [ "$next" -lt ${#sections[@]} ] && [ "$section" = "${sections[$next]}" ] && next=$((next + 1))
    done < <(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$page")
    [ "$next" -eq ${#sections[@]} ] ||
        fail "$name.1: no section ${sections[$next]} after ${sections[$((next > 0 ? next - 1 : 0))]} (want ${sections[*]} in that order)"

    grep -q "^\.TH .*\"klangor $version\"" "$page" || fail "$name.1: .TH does not give klangor $version"

    # Every option of the program's --help, as rendered text.
    program=$bin_dir/$name
    if [ ! -x "$program" ]; then
        fail "$name.1: no program $program to ask for its options"
        continue
    fi
    # Wide lines and no hyphenation: every option stays whole.
    text=$(groff -man -Tascii -rLL=250n -rHY=0 -P-c -P-b -P-u "$page" 2>/dev/null)
    options=$("$program" --help | grep -o -- '^ *--[a-z][a-z-]*' | tr -d ' ')
    [ -n "$options" ] || fail "$name --help lists no options"
    for option in $options; do
        grep -qE -- "$option([^a-z-]|\$)" <<<"$text" || fail "$name.1 does not document $option (listed by $name --help)"
    done
done

[ "$failed" -eq 0 ] && echo "${#pages[@]} manual pages render cleanly and document every option"
exit "$failed"
