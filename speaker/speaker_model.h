// What a PC's own speaker does to the line that drives it: a small paper
// cone (about 57 mm) in a metal case, with no baffle or box worth the name.
//
// - High-pass, 2nd order, 300 Hz, Q 0.7. Below its resonance (a few hundred
//   Hz for cones this small) the cone's output falls by 12 dB per octave, and
//   with no baffle the front and back waves cancel there as well; this also
//   blocks DC, so a line that rests high or low is silent, as on the PC.
// - Low-pass, 2nd order, 8000 Hz, Q 0.7. The voice coil's inductance and the
//   cone's mass take the top off; 8 kHz keeps the carrier whine of 11 kHz
//   rates plainly audible (about -5 dB) while 22 kHz carriers are quieter
//   (about -11 dB), as the real thing sounds.
//
// Measured at 48 kHz: -31 dB at 50 Hz, -8 dB at 200 Hz, -3 dB at 300 Hz,
// 0 dB from 1 to 4 kHz, -2 dB at 8 kHz, -9 dB at 16 kHz.
// The high-pass is a bilinear-transform biquad; the low-pass maps the analog
// poles directly (see speaker_model.cpp for why).
#pragma once

#include <cstdint>

namespace audio {

constexpr double SPEAKER_HIGH_PASS_HZ = 300.0;
constexpr double SPEAKER_LOW_PASS_HZ = 8000.0;

class Biquad {
public:
    static Biquad high_pass(double corner_hz, double q, double rate_hz);
    static Biquad low_pass(double corner_hz, double q, double rate_hz);

    double process(double x)
    {
        // Transposed direct form II: two state words, good numerics at
        // corners far below the sample rate.
        const double y = b0_ * x + s1_;
        s1_ = b1_ * x - a1_ * y + s2_;
        s2_ = b2_ * x - a2_ * y;
        return y;
    }

private:
    double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    double s1_ = 0, s2_ = 0;
};

class SpeakerModel {
public:
    explicit SpeakerModel(uint32_t rate_hz);
    // One sample of the line's level (0 low, 1 high) in, cone excursion out:
    // a step of the line gives a pulse of height about 1 that dies away.
    double process(double level) { return low_pass_.process(high_pass_.process(level)); }

private:
    Biquad high_pass_;
    Biquad low_pass_;
};

}  // namespace audio
