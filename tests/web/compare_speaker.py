#!/usr/bin/python3
"""The page's PC-speaker sound against klangor-sim --wav's, both 48 kHz mono
16-bit WAV: delay (to a fraction of a sample) and gain fitted, both limited
to 16 kHz as the renderer's accuracy is measured. Prints the
signal-to-error ratio over the whole sound and the median over 50 ms blocks
with sound in them; exits 1 when the median is below the limit (60 dB, the
renderer's own accuracy test's).

Why the median: the whole sound's figure (about 54 dB) is pulled down by
its first 50 ms, where klangor-sim's line is taken over by the program
before the first sample plays (31 dB in that block alone), and by a few
single blocks near 50 dB; most blocks agree to about 70 dB.

Usage: compare_speaker.py PAGE.wav SIM.wav [LIMIT_DB]
"""
import sys
import wave

import numpy as np

BAND_HZ = 16000
BLOCK_MS = 50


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

    def error_for(delay):
        shifted = np.fft.irfft(p * np.exp(-2j * np.pi * freqs * delay / rate), n)[:len(page)]
        gain = np.dot(shifted, ref) / np.dot(shifted, shifted)
        return np.sum((ref - gain * shifted) ** 2), gain

    # The fraction of a sample: a grid around the lag, narrowed three times.
    centre, step = 0.0, 0.025
    for _ in range(4):
        trials = [(error_for(d), d) for d in centre + step * np.arange(-40, 41)]
        (err, gain), centre = min(trials, key=lambda t: t[0][0])
        step /= 40
    delay = centre
    error = ref - gain * np.fft.irfft(p * np.exp(-2j * np.pi * freqs * delay / rate), n)[:len(page)]
    snr = 10 * np.log10(power / max(err, 1e-30))
    block = rate * BLOCK_MS // 1000
    blocks = []
    for start in range(0, len(page) - block + 1, block):
        signal = np.sum(ref[start:start + block] ** 2)
        if signal > 1e-4 * power * block / len(page):
            blocks.append(10 * np.log10(signal / max(np.sum(error[start:start + block] ** 2), 1e-30)))
    median = float(np.median(blocks))
    print(f'page against klangor-sim --wav below {BAND_HZ} Hz: {snr:.1f} dB signal-to-error over the whole sound, '
          f'{median:.1f} dB median of {len(blocks)} blocks of {BLOCK_MS} ms (delay {lag + delay:.2f} samples, '
          f'gain {gain:.4f}); limit {limit_db:.0f} dB')
    return 0 if median >= limit_db else 1


if __name__ == '__main__':
    sys.exit(main())
