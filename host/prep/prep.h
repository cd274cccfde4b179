// Preparing sound for the speaker at one play rate: which sample values play
// there without saturating, and the mapping of any sound into them.
//
// How a sample becomes a pulse: the driver conditions it for the rate
// (condition_sample with conditioning_for_rate's shift and offset) and writes
// the result to timer channel 2 in mode 0 as a one-byte count. The 8254
// loads a count on the first input clock after the write, so the line stays
// low for count + 1 clocks (a count of 0 counts 65536); the next sample's
// write comes one period, PIT_CLOCK_HZ / rate clocks (the driver's integer
// divisor), later and pulls the line low again. A count of period - 1 or
// more, or of 0, leaves the line low for the whole period: the sample
// saturates, and the speaker hears no pulse. So a sample plays cleanly when
// its count is 1 to period - 2, a low pulse of 2 to period - 1 clocks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "player/klangor.h"

namespace prep {

// The sample values that play without saturating at one rate.
struct Window {
    uint16_t rate_hz = 0;
    uint32_t period_clocks = 0;  // timer clocks between two samples
    Conditioning conditioning = {0, 0};
    // The lowest and highest sample value of the window; every value from
    // low to high plays cleanly.
    uint8_t low = 0;
    uint8_t high = 0;
    // What low and high condition into: the window's narrowest and widest
    // pulse is one clock longer.
    uint8_t count_low = 0;
    uint8_t count_high = 0;
};

// For a rate from RATE_MIN_HZ to RATE_MAX_HZ.
Window window_for_rate(uint16_t rate);

// Timer clocks the line is held low for one sample at the window's rate:
// the whole period when the sample saturates.
uint32_t low_clocks(uint8_t sample, const Window& window);
inline bool plays_cleanly(uint8_t sample, const Window& window)
{
    return low_clocks(sample, window) < window.period_clocks;
}

// Samples of a file that saturate at the window's rate.
uint64_t count_saturating(std::span<const uint8_t> samples, const Window& window);

struct MapResult {
    std::vector<uint8_t> samples;
    // Samples the limiter turned down (or, rarely, held at the window's
    // edge after dither and noise shaping).
    uint64_t limited = 0;
};

// Turns sound at the window's rate (any scale, any offset) into sample
// values inside the window: the level from the sound's own peaks, with the
// rarest ones left to a look-ahead limiter; the peaks centred in the window;
// quantised with triangular dither and with the quantisation noise shaped
// out of the voice band where the rate leaves room above it. Repeatable:
// the same sound gives the same bytes.
MapResult map_into_window(std::span<const float> sound, const Window& window);

}  // namespace prep
