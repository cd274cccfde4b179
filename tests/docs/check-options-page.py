#!/usr/bin/env python3
"""docs/options.md is the --help text of the three Linux programs, so that the
option table is written once, in each program's own table.

    check-options-page.py PAGE KLANGOR KLANGOR_SIM KLANGOR_PREP [--write]

Without --write, prints the first line that differs and exits 1 when the page
is not what the programs print; with --write, writes the page from them.
"""
import os
import subprocess
import sys

HEADER = """# Options of the Linux programs

Each program's `--help`, as it prints it. The tests check this page against
the programs (`tests/docs/check-options-page.py ... --write` writes it
again). How the options work together, and what the programs print, is
told in [simulated-pc.md](simulated-pc.md), [prep.md](prep.md) and
[exit-codes.md](exit-codes.md); each program's manual page has the same.
"""


def page_from(programs):
    parts = [HEADER]
    for program in programs:
        name = os.path.basename(program)
        run = subprocess.run([program, "--help"], capture_output=True, text=True)
        if run.returncode != 0 or not run.stdout.strip():
            sys.exit(f"FAIL: {name} --help exited with {run.returncode} and printed {len(run.stdout)} characters")
        parts.append(f"\n## {name}\n\n```\n{run.stdout.rstrip()}\n```\n")
    return "".join(parts)


def main():
    args = sys.argv[1:]
    write = "--write" in args
    args = [a for a in args if a != "--write"]
    if len(args) != 4:
        sys.exit(__doc__.strip())
    page, programs = args[0], args[1:]
    want = page_from(programs)
    if write:
        with open(page, "w", encoding="utf-8") as f:
            f.write(want)
        return 0
    with open(page, encoding="utf-8") as f:
        have = f.read()
    if have == want:
        print(f"{page} is the --help of {', '.join(os.path.basename(p) for p in programs)}")
        return 0
    have_lines, want_lines = have.splitlines(), want.splitlines()
    for number, (h, w) in enumerate(zip(have_lines, want_lines), 1):
        if h != w:
            break
    else:
        number = min(len(have_lines), len(want_lines)) + 1
        h = have_lines[number - 1] if number <= len(have_lines) else "(end of page)"
        w = want_lines[number - 1] if number <= len(want_lines) else "(end of page)"
    print(f"FAIL: {page} line {number} is not the programs' --help (write it again with --write):")
    print(f"  page:    {h}")
    print(f"  --help:  {w}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
