#!/usr/bin/env python3
"""KLANGOR.TXT, the manual for DOS users, against the program.

    check-dos-manual.py KLANGOR.TXT.in KLANGOR-SIM SOURCE_DIR

The conditioning table must cover every rate from 4679 to 22050 Hz in rows
of one conditioning each; at the first and the last rate of every row
klangor-sim must print the row's scaling and offset, and the row's periods
and window must follow from them. Every message the manual quotes ("?...")
must be one the program's sources print. Lines must be plain ASCII of at
most 78 characters. Prints one line per failure; exits 1 if any.
"""
import os
import re
import subprocess
import sys
import tempfile

PIT_CLOCK_HZ = 1193180
ROW = re.compile(r'^\s+(\d+) - +(\d+)\s+(\d+)%\s+(-?\d+)\s+(\d+) - +(\d+)\s+(\d+) - +(\d+)\s*$')

manual_path, sim, source_dir = sys.argv[1:4]
lines = open(manual_path, encoding='ascii', errors='replace').read().split('\n')
failures = []


def fail(text):
    failures.append(text)
    print('FAIL: ' + text)


for number, line in enumerate(lines, 1):
    if len(line) > 78:
        fail('line %d is %d characters long' % (number, len(line)))
    if any(ord(c) > 126 or (ord(c) < 32 and c != '\t') for c in line) or '\t' in line:
        fail('line %d is not plain ASCII without tabs' % number)

with tempfile.NamedTemporaryFile(suffix='.raw') as empty:
    def conditioning_line(rate):
        run = subprocess.run([sim, '--fast', str(rate), empty.name], capture_output=True, text=True)
        return run.stdout.strip()

    rows = [tuple(int(x) for x in m.groups()) for m in map(ROW.match, lines) if m]
    if not rows:
        fail('no conditioning table found')
    expected_first = 4679
    previous = None
    for first, last, percent, offset, period_first, period_last, low, high in rows:
        name = 'row %d - %d' % (first, last)
        if first != expected_first or last < first:
            fail('%s: want a row starting at %d' % (name, expected_first))
        expected_first = last + 1
        want = ('scaling SV to %d%%, ' % percent if percent != 100 else '') + 'offset: %d' % offset
        for rate in (first, last):
            got = conditioning_line(rate)
            if got != want:
                fail('%s: at %d Hz the program prints "%s", the table says "%s"' % (name, rate, got, want))
        if (percent, offset) == previous:
            fail('%s: the same conditioning as the row before' % name)
        previous = (percent, offset)
        if (period_first, period_last) != (PIT_CLOCK_HZ // first, PIT_CLOCK_HZ // last):
            fail('%s: periods %d - %d, want %d - %d' % (name, period_first, period_last,
                                                        PIT_CLOCK_HZ // first, PIT_CLOCK_HZ // last))
        # The samples whose pulse at the row's shortest period lasts 1 to
        # period - 1 clocks.
        keep = {100: lambda s: s, 75: lambda s: s - (s >> 2), 50: lambda s: s - (s >> 1)}.get(percent)
        if keep is None:
            fail('%s: scaling %d%%' % (name, percent))
            continue
        period = PIT_CLOCK_HZ // last
        clean = [s for s in range(256) if 1 <= (keep(s) + offset) % 256 <= period - 1]
        if (low, high) != (clean[0], clean[-1]) or len(clean) != high - low + 1:
            fail('%s: window %d - %d, want %d - %d' % (name, low, high, clean[0], clean[-1]))
    if expected_first != 22051:
        fail('the table ends at %d Hz, want 22050' % (expected_first - 1))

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
    print('%d table rows match the program; messages and lines are fine' % len(rows))
sys.exit(1 if failures else 0)
