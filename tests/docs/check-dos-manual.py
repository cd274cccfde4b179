#!/usr/bin/env python3
"""KLANGOR.TXT, the manual for DOS users, against the program.

    check-dos-manual.py KLANGOR.TXT.in KLANGOR-SIM SOURCE_DIR TABLE PREP [--write]

The conditioning table must be what TABLE (klangor_conditioning_table)
prints from the code klangor-prep uses; --write puts that into the manual
instead. Then every row is held against the programs at its first and
last rate: klangor-sim must print the row's scaling and offset, and
klangor-prep --check must give the row's window at the last rate (the
shortest period) and one that holds it at the first; of all 256 sample
values, exactly those outside the window saturate at the last rate. Every
message the manual quotes ("?...") must be one the program's sources
print. Lines must be plain ASCII of at most 78 characters. Prints one line
per failure; exits 1 if any.
"""
import os
import re
import subprocess
import sys
import tempfile

ROW = re.compile(r'^\s+(\d+) - +(\d+)\s+(\d+)%\s+(-?\d+)\s+(\d+) - +(\d+)\s+(\d+) - +(\d+)\s*$')
HEADER = re.compile(r'^\s+Rate \(Hz\)')
WINDOW = re.compile(r'window without saturation: (\d+) to (\d+)$')
SATURATING = re.compile(r': (\d+) of 256 samples')

manual_path, sim, source_dir, table_program, prep = sys.argv[1:6]
write = sys.argv[6:] == ['--write']
text = open(manual_path, encoding='ascii', errors='replace').read()
lines = text.split('\n')
failures = []


def fail(message):
    failures.append(message)
    print('FAIL: ' + message)


# ---- The table, as the code makes it ----------------------------------------
generated = subprocess.run([table_program], capture_output=True, text=True, check=True).stdout.rstrip('\n').split('\n')
start = next((i for i, line in enumerate(lines) if HEADER.match(line)), None)
if start is None:
    fail('no conditioning table found')
    sys.exit(1)
end = start + 2
while end < len(lines) and ROW.match(lines[end]):
    end += 1
if write:
    lines[start:end] = generated
    with open(manual_path, 'w', encoding='ascii') as out:
        out.write('\n'.join(lines))
    print('wrote the conditioning table (%d rows) into %s' % (len(generated) - 2, manual_path))
    end = start + len(generated)
elif lines[start:end] != generated:
    for number, (have, want) in enumerate(zip(lines[start:end], generated), start + 1):
        if have != want:
            fail('line %d: the table says\n  %s\nthe code makes\n  %s' % (number, have, want))
            break
    else:
        fail('the table has %d lines, the code makes %d' % (end - start, len(generated)))

for number, line in enumerate(lines, 1):
    if len(line) > 78:
        fail('line %d is %d characters long' % (number, len(line)))
    if any(ord(c) > 126 or (ord(c) < 32 and c != '\t') for c in line) or '\t' in line:
        fail('line %d is not plain ASCII without tabs' % number)

# ---- Every row against the programs ----------------------------------------------
with tempfile.TemporaryDirectory() as work:
    empty = os.path.join(work, 'empty.raw')
    every_value = os.path.join(work, 'every.raw')
    open(empty, 'wb').close()
    with open(every_value, 'wb') as f:
        f.write(bytes(range(256)))

    def conditioning_line(rate):
        run = subprocess.run([sim, '--fast', str(rate), empty], capture_output=True, text=True)
        return run.stdout.strip()

    def check(rate):
        """The window and the count of saturating values klangor-prep --check gives."""
        run = subprocess.run([prep, '--check', str(rate), every_value], capture_output=True, text=True)
        window, count = WINDOW.search(run.stdout.strip()), SATURATING.search(run.stdout)
        if run.returncode != 0 or not window or not count:
            fail('klangor-prep --check %d: exit %d, "%s"' % (rate, run.returncode, (run.stdout + run.stderr).strip()))
            return (0, 0), 0
        return (int(window.group(1)), int(window.group(2))), int(count.group(1))

    rows = [tuple(int(x) for x in m.groups()) for m in map(ROW.match, lines[start:end]) if m]
    for first, last, percent, offset, _, _, low, high in rows:
        name = 'row %d - %d' % (first, last)
        want = ('scaling SV to %d%%, ' % percent if percent != 100 else '') + 'offset: %d' % offset
        for rate in (first, last):
            got = conditioning_line(rate)
            if got != want:
                fail('%s: at %d Hz the program prints "%s", the table says "%s"' % (name, rate, got, want))
        (last_low, last_high), saturating = check(last)
        if (last_low, last_high) != (low, high):
            fail('%s: window %d - %d, klangor-prep --check %d says %d - %d' % (name, low, high, last, last_low,
                                                                              last_high))
        if saturating != 256 - (high - low + 1):
            fail('%s: %d of the 256 sample values saturate at %d Hz, not the %d outside the window'
                 % (name, saturating, last, 256 - (high - low + 1)))
        (first_low, first_high), _ = check(first)
        if first_low > low or first_high < high:
            fail('%s: at %d Hz the window is %d - %d, which does not hold %d - %d' % (name, first, first_low,
                                                                                    first_high, low, high))

# ---- Messages ------------------------------------------------------------------
# The messages, as the sources print them (FILE stands for the name).
sources = ''
for folder in ('player', 'machine/dos'):
    for name in sorted(os.listdir(os.path.join(source_dir, folder))):
        path = os.path.join(source_dir, folder, name)
        if os.path.isfile(path):
            sources += open(path, errors='replace').read()
for line in lines:
    m = re.match(r'^\s+(\?.*\S)\s*$', line)
    if m and m.group(1).replace(' FILE', ' %s') not in sources:
        fail('the manual quotes "%s", which the program does not print' % m.group(1))

if not failures:
    print('%d table rows are what the code makes and what the programs do; messages and lines are fine' % len(rows))
sys.exit(1 if failures else 0)
