#!/usr/bin/env python3
"""Reads the lines TIMECHK.COM prints,
    DOS yyyy-mm-dd hh:mm:ss.cc RTC yyyy-mm-dd hh:mm:ss

    clock.py elapsed FILE1 FILE2  seconds from FILE1 to FILE2 by the DOS time
                                  (to the hundredth) and by the clock's
    clock.py dates FILE           the DOS date and the clock's date
Exits 1 with a message when a file holds no such line."""
import datetime
import re
import sys

LINE = re.compile(r'DOS (\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)\.(\d+) '
                  r'RTC (\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)')


def read(path):
    try:
        text = open(path, encoding='ascii', errors='replace').read()
    except OSError:
        text = ''
    m = LINE.search(text)
    if not m:
        sys.exit('%s: no clock reading in %r' % (path, text.strip()))
    v = [int(x) for x in m.groups()]
    dos = datetime.datetime(*v[0:6], v[6] * 10000)
    rtc = datetime.datetime(*v[7:13])
    return dos, rtc


def main():
    command, files = sys.argv[1], sys.argv[2:]
    if command == 'elapsed':
        (dos0, rtc0), (dos1, rtc1) = read(files[0]), read(files[1])
        print('%.2f %.0f' % ((dos1 - dos0).total_seconds(), (rtc1 - rtc0).total_seconds()))
    elif command == 'dates':
        dos, rtc = read(files[0])
        print(dos.date(), rtc.date())
    else:
        sys.exit('clock.py: unknown command ' + command)


if __name__ == '__main__':
    main()
