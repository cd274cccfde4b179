// Rate conditioning: the sample period shrinks as the rate rises (255 timer
// clocks at 4679 Hz down to 54 at 22050 Hz), so samples are scaled down and
// pulled lower at higher rates to keep more of them inside the period.
#include "player/klangor.h"

Conditioning conditioning_for_rate(uint16_t rate)
{
    Conditioning c;
    if (rate < MIDDLE_BAND_HZ) {
        c.shift = LOW_SHIFT;
        c.offset = static_cast<int8_t>(-((rate - RATE_MIN_HZ) / LOW_STEP_HZ));
    } else if (rate < HIGH_BAND_HZ) {
        c.shift = MIDDLE_SHIFT;
        c.offset = static_cast<int8_t>(-((rate - MIDDLE_BAND_HZ) / MIDDLE_STEP_HZ) + MIDDLE_FIRST_OFFSET);
    } else {
        c.shift = HIGH_SHIFT;
        c.offset = static_cast<int8_t>(-((rate - HIGH_BAND_HZ) / HIGH_STEP_HZ));
    }
    return c;
}

unsigned scaling_percent(Conditioning conditioning)
{
    // s - (s >> shift) keeps 1 - 1/2^shift of s.
    return conditioning.shift == 0 ? 100u : 100u - 100u / (1u << conditioning.shift);
}
