// Rate conditioning: the sample period shrinks as the rate rises (255 timer
// clocks at 4679 Hz down to 54 at 22050 Hz), so samples are scaled down and
// pulled lower at higher rates to keep more of them inside the period.
#include "player/klangor.h"

namespace {

// Band edges: the low band runs up to 9394 Hz, the middle band up to 13546 Hz.
constexpr uint16_t MIDDLE_BAND_HZ = 9395;
constexpr uint16_t HIGH_BAND_HZ = 13547;

}  // namespace

Conditioning conditioning_for_rate(uint16_t rate)
{
    Conditioning c;
    if (rate < MIDDLE_BAND_HZ) {
        // Full scale; 0 down to -37 in steps of 127 Hz.
        c.shift = 0;
        c.offset = static_cast<int8_t>(-((rate - RATE_MIN_HZ) / 127));
    } else if (rate < HIGH_BAND_HZ) {
        // 75 percent; -4 down to -18 in steps of 289 Hz.
        c.shift = 2;
        c.offset = static_cast<int8_t>(-((rate - MIDDLE_BAND_HZ) / 289) - 4);
    } else {
        // 50 percent; 0 down to -12 in steps of 674 Hz.
        c.shift = 1;
        c.offset = static_cast<int8_t>(-((rate - HIGH_BAND_HZ) / 674));
    }
    return c;
}

unsigned scaling_percent(Conditioning conditioning)
{
    // s - (s >> shift) keeps 1 - 1/2^shift of s.
    return conditioning.shift == 0 ? 100u : 100u - 100u / (1u << conditioning.shift);
}
