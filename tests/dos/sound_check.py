#!/usr/bin/env python3
"""Checks a DOSBox speaker recording: the length of the sound and its
dominant frequency.

The recording is what SDL's disk audio driver wrote for DOSBox's mixer:
signed 16-bit little-endian stereo at 44100 Hz, raw.

usage: sound_check.py RECORDING EXPECTED_HZ EXPECTED_SECONDS
Prints what it measured and exits 0 when both agree: the frequency within
2 percent (at least 10 Hz), the length within 3 percent (at least 0.25
seconds).

usage: sound_check.py --within RECORDING SECONDS
For a sound of unknown content (speech, with quiet parts at its ends):
exits 0 when there is sound, lasting at least half of SECONDS and not
longer than SECONDS allows.
"""
import math
import struct
import sys

RATE = 44100
WINDOW = RATE // 100          # 10 ms
QUIET = 300                   # peak-to-peak below this in a window: silence
DECIMATE = 4                  # for the frequency scan: 11025 Hz is plenty
PIECE = 1024                  # samples at 11025 Hz per piece of the spectrum
HANN = [0.5 - 0.5 * math.cos(2 * math.pi * i / PIECE) for i in range(PIECE)]


def left_channel(path):
    data = open(path, 'rb').read()
    frames = len(data) // 4
    samples = struct.unpack('<%dh' % (2 * frames), data[:frames * 4])
    return samples[0::2]


def sounding_span(left):
    """First and last sample of the windows that are not silent."""
    active = []
    for start in range(0, len(left) - WINDOW + 1, WINDOW):
        w = left[start:start + WINDOW]
        if max(w) - min(w) > QUIET:
            active.append(start)
    if not active:
        return None
    return active[0], active[-1] + WINDOW


def moving_average(x, n):
    out = []
    acc = sum(x[:n])
    for i in range(n, len(x)):
        out.append(acc / n)
        acc += x[i] - x[i - n]
    return out


def goertzel_power(signal, rate, freq):
    c = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in signal:
        s1, s2 = x + c * s1 - s2, s1
    return s1 * s1 + s2 * s2 - c * s1 * s2


def dominant_frequency(left, first, last):
    # One second from the middle of the sound, through two moving averages
    # (8 and 5 samples: they take the speaker's pulse rate of several kHz
    # out, which would otherwise fold down) and down to 11025 Hz. The
    # emulator's interrupt timing jitters, so the spectrum is averaged over
    # short Hann-windowed pieces (Welch) rather than taken over the whole.
    mid = (first + last) // 2
    half = min(RATE // 2, (last - first) // 2 - WINDOW)
    part = left[mid - half:mid + half]
    part = moving_average(moving_average(part, 8), 5)
    signal = part[::DECIMATE]
    rate = RATE / DECIMATE
    pieces = []
    for start in range(0, len(signal) - PIECE + 1, PIECE // 2):
        piece = signal[start:start + PIECE]
        mean = sum(piece) / PIECE
        pieces.append([(x - mean) * w for x, w in zip(piece, HANN)])

    def power(freq):
        return sum(goertzel_power(p, rate, freq) for p in pieces)

    best, best_power = 0.0, -1.0
    for f in range(50, 4000, 5):
        p = power(f)
        if p > best_power:
            best, best_power = float(f), p
    for f in [best + d / 2 for d in range(-10, 11)]:
        p = power(f)
        if p > best_power:
            best, best_power = f, p
    return best


def main():
    within = sys.argv[1] == '--within'
    if within:
        path, want_s = sys.argv[2], float(sys.argv[3])
    else:
        path, want_hz, want_s = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    left = left_channel(path)
    span = sounding_span(left)
    if span is None:
        print('no sound recorded')
        return 1
    first, last = span
    seconds = (last - first) / RATE
    tolerance = max(0.25, want_s * 0.03)
    if within:
        print('sound %.2f s (file %.2f s)' % (seconds, want_s))
        return 0 if want_s / 2 <= seconds <= want_s + tolerance else 1
    hz = dominant_frequency(left, first, last)
    ok_hz = abs(hz - want_hz) <= max(10.0, want_hz * 0.02)
    ok_len = abs(seconds - want_s) <= tolerance
    print('dominant %.1f Hz (want %.1f), sound %.2f s (want %.2f)' % (hz, want_hz, seconds, want_s))
    return 0 if ok_hz and ok_len else 1


if __name__ == '__main__':
    sys.exit(main())
