#!/usr/bin/env python3
"""What the speaker gets from a sample file, measured from a klangor-sim trace.

    scripts/pulse-fidelity.py RATE TRACE REFERENCE.f32 EXPECTED_SAMPLES

TRACE is `klangor-sim --trace` of KLANGOR playing the file at RATE: every
count written to timer channel 2 after it was switched to one-byte counts
(control word 90h) is one sample. Channel 2 in mode 0 holds the speaker line
low for count + 1 clocks (a count of 0 counts 65536), cut short by the next
sample's write; a sample saturates when the line stays low until that write.
The pulse widths (timer clocks low, one per sample) are the signal the
speaker gets.

REFERENCE.f32 is the original sound at RATE, mono, raw 32-bit floats. Both are
limited to the voice band (300-3400 Hz); the delay and gain that fit the pulse
widths best to the reference are found, and what is left is the error.

Prints one line: samples, saturated %, length ratio (samples / EXPECTED), SNR dB.
"""
import sys

import numpy as np

VOICE_LOW_HZ = 300.0
VOICE_HIGH_HZ = 3400.0
MAX_DELAY_S = 0.05
PIT_CLOCK_HZ = 1193180
CH2_LOBYTE_MODE0 = 0x90  # port 43h: channel 2, low byte only, mode 0


def pulse_widths(trace_path, period):
    clocks, counts = [], []
    one_byte = False
    with open(trace_path) as trace:
        for line in trace:
            f = line.split()
            if len(f) != 4 or f[1] != "out":
                continue
            port, value = int(f[2], 16), int(f[3], 16)
            if port == 0x43 and (value & 0xC0) == 0x80:
                one_byte = value == CH2_LOBYTE_MODE0
            elif port == 0x42 and one_byte:
                clocks.append(int(f[0]))
                counts.append(value)
    clocks = np.array(clocks, dtype=np.int64)
    counts = np.array(counts, dtype=np.int64)
    low = np.where(counts == 0, 65536, counts) + 1
    # The time to the next write; after the last one of a block (the
    # driver silences the speaker there, or reads the next chunk) a period.
    until_next = np.append(np.diff(clocks), period)
    until_next = np.where(until_next > period + 8, period, until_next)
    saturated = low >= until_next
    return np.minimum(low, until_next).astype(np.float64), saturated


def voice_band(x, rate, n):
    spectrum = np.fft.rfft(x - np.mean(x), n)
    hz = np.fft.rfftfreq(n, 1.0 / rate)
    spectrum[(hz < VOICE_LOW_HZ) | (hz > VOICE_HIGH_HZ)] = 0
    return np.fft.irfft(spectrum, n)


def fidelity_db(pulses, reference, rate):
    n = 1 << int(np.ceil(np.log2(len(pulses) + len(reference))))
    p = voice_band(pulses, rate, n)
    r = voice_band(reference, rate, n)
    # The delay: the lag of the strongest cross-correlation, either sign.
    corr = np.fft.irfft(np.fft.rfft(p) * np.conj(np.fft.rfft(r)), n)
    max_lag = int(MAX_DELAY_S * rate)
    lags = np.concatenate([np.arange(0, max_lag + 1), np.arange(-max_lag, 0)])
    lag = int(lags[np.argmax(np.abs(corr[lags]))])
    r = np.roll(r, lag)
    gain = np.dot(p, r) / np.dot(r, r)
    error = p - gain * r
    return 10 * np.log10(np.dot(gain * r, gain * r) / np.dot(error, error))


def main():
    rate = int(sys.argv[1])
    period = PIT_CLOCK_HZ // rate
    pulses, saturated = pulse_widths(sys.argv[2], period)
    reference = np.fromfile(sys.argv[3], dtype=np.float32).astype(np.float64)
    expected = float(sys.argv[4])
    print("%d %.2f %.4f %.1f" % (len(pulses), 100.0 * np.mean(saturated), len(pulses) / expected,
                                 fidelity_db(pulses, reference, rate)))


if __name__ == "__main__":
    main()
