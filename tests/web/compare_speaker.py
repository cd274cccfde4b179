#!/usr/bin/python3
"""The page's PC-speaker sound against klangor-sim --wav's, both 48 kHz mono
16-bit WAV: delay (to a fraction of a sample) and gain fitted, both limited
to 16 kHz as the renderer's accuracy is measured. Prints the
signal-to-error ratio; exits 1 below the limit.

The limit is lower than the renderer's own accuracy (84 dB): klangor-sim
while it writes a WAV takes about one timer interrupt in 5000 a clock late
(its sound output's periodic callback shifts the simulated time), and each
such pulse costs the comparison a local error; away from them the two agree
to 65 to 70 dB.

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
    limit_db = float(sys.argv[3]) if len(sys.argv) > 3 else 40.0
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
    snr = 10 * np.log10(power / max(err, 1e-30))
    print(f'page against klangor-sim --wav: {snr:.1f} dB signal-to-error below {BAND_HZ} Hz '
          f'(delay {lag + delay:.2f} samples, gain {gain:.4f}); limit {limit_db:.0f} dB')
    return 0 if snr >= limit_db else 1


if __name__ == '__main__':
    sys.exit(main())
