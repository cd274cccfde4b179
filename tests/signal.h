// Measuring sound in tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

// Amplitude of one frequency in x[begin, end) (Goertzel), Hann-windowed so
// that whether a whole number of its cycles fits does not matter.
inline double amplitude_at(const std::vector<int16_t>& x, size_t begin, size_t end, double hz, double rate_hz)
{
    const double w = 2.0 * std::numbers::pi * hz / rate_hz;
    double re = 0, im = 0, window_sum = 0;
    for (size_t n = begin; n < end; ++n) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (n - begin) / (end - begin));
        re += hann * x[n] * std::cos(w * n);
        im -= hann * x[n] * std::sin(w * n);
        window_sum += hann;
    }
    return 2.0 * std::hypot(re, im) / window_sum;
}
