#!/usr/bin/python3
"""The page's PC-speaker sound against klangor-sim --wav's, both 48 kHz mono
16-bit WAV: delay (to a fraction of a sample) and gain fitted, both limited
to 16 kHz as the renderer's accuracy is measured. Prints the
signal-to-error ratio; exits 1 below the limit.

Usage: compare_speaker.py PAGE.wav SIM.wav [LIMIT_DB]
"""
import sys
import wave

import numpy as np

BAND_HZ = 16000


def read(path):
    with wave.open(path, 'rb') as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2, path
        return w.getframerate(), np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').astype(float)


def main():
    limit_db = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    rate, page = read(sys.argv[1])
    sim_rate, sim = read(sys.argv[2])
    assert rate == sim_rate, 'different rates'

    # klangor-sim's run starts with the program (reading the file first):
    # the page's sound lies somewhere inside it.
    n = 1 << int(np.ceil(np.log2(len(page) + len(sim))))
    freqs = np.fft.rfftfreq(n, 1 / rate)
    band = freqs <= BAND_HZ
    p = np.fft.rfft(page, n) * band
    s = np.fft.rfft(sim, n) * band
    lag = int(np.argmax(np.fft.irfft(s * np.conj(p), n)))

    ref = np.roll(np.fft.irfft(s, n), -lag)[:len(page)]
    power = np.sum(ref ** 2)

    # The fraction of a sample: the best of a fine grid around the lag.
    def error_for(delay):
        shifted = np.fft.irfft(p * np.exp(-2j * np.pi * freqs * delay / rate), n)[:len(page)]
        gain = np.dot(shifted, ref) / np.dot(shifted, shifted)
        return np.sum((ref - gain * shifted) ** 2), gain

    best = None
    for delay in np.linspace(-1, 1, 81):
        err, gain = error_for(delay)
        if best is None or err < best[0]:
            best = (err, gain, delay)
    err, gain, delay = best
    snr = 10 * np.log10(power / max(err, 1e-30))
    print(f'page against klangor-sim --wav: {snr:.1f} dB signal-to-error below {BAND_HZ} Hz '
          f'(delay {lag + delay:.2f} samples, gain {gain:.4f}); limit {limit_db:.0f} dB')
    return 0 if snr >= limit_db else 1


if __name__ == '__main__':
    sys.exit(main())
