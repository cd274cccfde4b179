#!/usr/bin/env python3
"""Boots a DOS floppy image in QEMU (Debian's qemu-system-i386, headless) and
drives it through QEMU's machine protocol (QMP) like a user at the keyboard:
waits for text on the screen or for a program to take the timer, then
types keys, ejects or inserts a floppy. Ends when the guest powers off
through the isa-debug-exit device (a test helper writes to its port).

    qemu_dos.py --a A.IMG [--b B.IMG] [--rtc BASE] [--exit-port PORT]
                [--step-timeout S] [--timeout S] [--log FILE] [STEP ...]

Steps, run in order:
    screen:TEXT   wait until TEXT is on the text screen
    idle          note the timer interrupt's vector (08h) as the system's own
    playing       wait until a program has taken that vector
    released      wait until the vector is the system's own again
    motor-off     wait until the floppy motors are off while a program holds
                  the timer (fails if it gives the timer back first)
    key:KEYS      type KEYS (QEMU's sendkey names: a, ret, ctrl-c, ctrl-pause)
    hmp:COMMAND   a QEMU monitor command (eject -f floppy1, change ...)
    sleep:S       wait S seconds

Prints "rtc-writes N" at the end: how many times the guest set the
battery-backed clock after the "idle" step, which waits (the guest at a
prompt) until the clock has not been set for a few seconds (the BIOS and the
kernel set it while booting) (QEMU's RTC_CHANGE events; a DOS that writes the clock
on Set Time and Set Date sends one for each). Exits 0 when every step was
done and the guest powered off; otherwise says which step was not reached,
shows the screen as it was, and exits 1. The drives are floppy0 (A:) and
floppy1 (B:) in monitor commands.
"""
import argparse
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

POLL_SECONDS = 0.2
BOOT_SETTLE_SECONDS = 2.5
TEXT_SCREEN = 0xB8000          # colour text page 0, 80 x 25 character/attribute pairs
SCREEN_COLUMNS, SCREEN_ROWS = 80, 25
TIMER_VECTOR_ADDRESS = 0x08 * 4
FDC_DOR = 0x3F2                # digital output register: bits 4-7 the drives' motors
FDC_DOR_MOTORS = 0xF0


class Qmp:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise RuntimeError('QEMU never opened its QMP socket')
                time.sleep(0.05)
        self.file = self.sock.makefile('rwb')
        self.events = []
        self._read()                                    # the greeting
        self.execute('qmp_capabilities')

    def _read(self):
        line = self.file.readline()
        if not line:
            raise EOFError('QEMU closed its QMP socket')
        return json.loads(line)

    def execute(self, command, **arguments):
        message = {'execute': command}
        if arguments:
            message['arguments'] = arguments
        self.file.write(json.dumps(message).encode() + b'\n')
        self.file.flush()
        while True:
            reply = self._read()
            if 'event' in reply:
                self.events.append(reply['event'])
            elif 'error' in reply:
                raise RuntimeError('%s: %s' % (command, reply['error'].get('desc')))
            elif 'return' in reply:
                return reply['return']

    def hmp(self, command_line):
        out = self.execute('human-monitor-command', **{'command-line': command_line})
        if out.strip():
            raise RuntimeError('monitor: %s: %s' % (command_line, out.strip()))

    def port_byte(self, port):
        out = self.execute('human-monitor-command', **{'command-line': 'i /b 0x%x' % port})
        try:
            return int(out.split('=')[1], 16)           # "port[0x03f2] = 0x0c"
        except (IndexError, ValueError):
            raise RuntimeError('monitor: i /b 0x%x: %s' % (port, out.strip()))

    def memory(self, address, size, scratch):
        self.execute('pmemsave', val=address, size=size, filename=scratch)
        with open(scratch, 'rb') as f:
            return f.read()


def screen_text(qmp, scratch):
    cells = qmp.memory(TEXT_SCREEN, SCREEN_COLUMNS * SCREEN_ROWS * 2, scratch)
    chars = bytes(cells[0::2]).decode('cp437')
    return '\n'.join(chars[r * SCREEN_COLUMNS:(r + 1) * SCREEN_COLUMNS].rstrip()
                     for r in range(SCREEN_ROWS))


def timer_vector(qmp, scratch):
    offset, segment = struct.unpack('<HH', qmp.memory(TIMER_VECTOR_ADDRESS, 4, scratch))
    return segment, offset


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    p.add_argument('--a', required=True, help='floppy image for drive A: (boots)')
    p.add_argument('--b', help='floppy image for drive B:')
    p.add_argument('--rtc', help='the battery clock at start, e.g. 2026-12-13T23:59:45')
    p.add_argument('--exit-port', default='0xf4', help='the isa-debug-exit port')
    p.add_argument('--step-timeout', type=float, default=90)
    p.add_argument('--timeout', type=float, default=300, help='for the whole run')
    p.add_argument('--log', help='where QEMU writes its own messages')
    p.add_argument('steps', nargs='*')
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix='klangor-qemu.')
    sock_path = os.path.join(work, 'qmp.sock')
    scratch = os.path.join(work, 'memory.bin')
    command = ['qemu-system-i386', '-machine', 'pc', '-cpu', '486', '-m', '16',
               '-display', 'none', '-no-reboot', '-S',
               '-device', 'isa-debug-exit,iobase=%s,iosize=1' % args.exit_port,
               '-drive', 'file=%s,if=floppy,index=0,format=raw' % args.a,
               '-boot', 'a', '-qmp', 'unix:%s,server=on,wait=off' % sock_path]
    if args.b:
        command += ['-drive', 'file=%s,if=floppy,index=1,format=raw' % args.b]
    if args.rtc:
        command += ['-rtc', 'base=%s' % args.rtc]
    # Ended from outside (a test runner's timeout), QEMU goes too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit('qemu_dos: ended by SIGTERM'))
    log = open(args.log or os.devnull, 'wb')
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    start = time.monotonic()
    end = start + args.timeout
    qmp = None
    boot_events = 0
    status = 1
    step = 'start'
    try:
        qmp = Qmp(sock_path, end)
        qmp.execute('cont')
        idle = None
        for number, step in enumerate(args.steps, 1):
            kind, _, value = step.partition(':')
            step_end = min(end, time.monotonic() + args.step_timeout)

            def until(done):
                while not done():
                    if qemu.poll() is not None:
                        raise RuntimeError('the guest powered off before this step')
                    if time.monotonic() > step_end:
                        raise TimeoutError('not reached in %d s' % (step_end - start))
                    time.sleep(POLL_SECONDS)

            if kind == 'screen':
                until(lambda: value in screen_text(qmp, scratch))
            elif kind == 'idle':
                idle = timer_vector(qmp, scratch)
                # The boot sets the clock more than once, the last time
                # about a second after the BIOS's first (on a fast host,
                # after the prompt is up): its events end when none has
                # come for BOOT_SETTLE_SECONDS while the guest waits.
                settled = time.monotonic() + BOOT_SETTLE_SECONDS
                while time.monotonic() < settled:
                    seen = qmp.events.count('RTC_CHANGE')
                    qmp.execute('query-status')         # collects the boot's events
                    if qmp.events.count('RTC_CHANGE') != seen:
                        settled = time.monotonic() + BOOT_SETTLE_SECONDS
                    time.sleep(POLL_SECONDS)
                boot_events = len(qmp.events)
            elif kind in ('playing', 'released'):
                if idle is None:
                    raise RuntimeError('no "idle" step before it')
                want_taken = kind == 'playing'
                until(lambda: (timer_vector(qmp, scratch) != idle) == want_taken)
            elif kind == 'motor-off':
                if idle is None:
                    raise RuntimeError('no "idle" step before it')

                def motors_off():
                    if timer_vector(qmp, scratch) == idle:
                        raise RuntimeError('the timer was given back with a floppy motor still on')
                    return not qmp.port_byte(FDC_DOR) & FDC_DOR_MOTORS
                until(motors_off)
            elif kind == 'key':
                qmp.hmp('sendkey ' + value)
            elif kind == 'hmp':
                qmp.hmp(value)
            elif kind == 'sleep':
                time.sleep(float(value))
            else:
                raise RuntimeError('unknown step')
            print('step %d %s: done at %.1f s' % (number, step, time.monotonic() - start),
                  file=sys.stderr)
        step = 'power off'
        while qemu.poll() is None:
            if time.monotonic() > end:
                raise TimeoutError('the guest did not power off within %d s' % args.timeout)
            try:
                qmp.execute('query-status')             # collects events
            except (EOFError, OSError):
                break
            time.sleep(POLL_SECONDS)
        if qemu.wait() != 1:                            # (value << 1) | 1 from isa-debug-exit
            raise RuntimeError('QEMU ended with status %d, not by the guest powering off'
                               % qemu.returncode)
        status = 0
    except (RuntimeError, TimeoutError, EOFError, OSError) as e:
        if qemu.poll() is not None and not isinstance(e, (RuntimeError, TimeoutError)):
            e = 'QEMU ended (status %d) before it was done' % qemu.returncode
        print('qemu_dos: step "%s": %s' % (step, e), file=sys.stderr)
        if qmp is not None and qemu.poll() is None:
            try:
                print('The screen then:\n' + screen_text(qmp, scratch), file=sys.stderr)
            except (RuntimeError, EOFError, OSError):
                pass
    finally:
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()
        for name in (sock_path, scratch):
            if os.path.exists(name):
                os.remove(name)
        os.rmdir(work)
    # A last event may still sit in the socket when QEMU ended.
    if qmp is not None:
        try:
            while True:
                reply = qmp._read()
                if 'event' in reply:
                    qmp.events.append(reply['event'])
        except (EOFError, OSError, ValueError):
            pass
    events = qmp.events[boot_events:] if qmp else []
    print('rtc-writes %d' % events.count('RTC_CHANGE'))
    sys.exit(status)


if __name__ == '__main__':
    main()
