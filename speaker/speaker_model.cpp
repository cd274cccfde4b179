#include "speaker/speaker_model.h"

#include <cmath>
#include <numbers>

namespace audio {

namespace {

struct Prewarped {
    double cos_w0;
    double alpha;
};

Prewarped prewarp(double corner_hz, double q, double rate_hz)
{
    const double w0 = 2.0 * std::numbers::pi * corner_hz / rate_hz;
    return {std::cos(w0), std::sin(w0) / (2.0 * q)};
}

}  // namespace

Biquad Biquad::high_pass(double corner_hz, double q, double rate_hz)
{
    const Prewarped p = prewarp(corner_hz, q, rate_hz);
    const double a0 = 1.0 + p.alpha;
    Biquad f;
    f.b0_ = (1.0 + p.cos_w0) / 2.0 / a0;
    f.b1_ = -(1.0 + p.cos_w0) / a0;
    f.b2_ = f.b0_;
    f.a1_ = -2.0 * p.cos_w0 / a0;
    f.a2_ = (1.0 - p.alpha) / a0;
    return f;
}

Biquad Biquad::low_pass(double corner_hz, double q, double rate_hz)
{
    // The analog poles mapped exactly (z = e^sT) and no zeros: the bilinear
    // transform would put a zero at the output's Nyquist frequency and so
    // cut the 22 kHz carrier of the fastest rates far deeper than a cone does.
    const double w = 2.0 * std::numbers::pi * corner_hz / rate_hz;
    const double damping = 1.0 / (2.0 * q);
    const double radius = std::exp(-damping * w);
    const double angle = w * std::sqrt(1.0 - damping * damping);
    Biquad f;
    f.a1_ = -2.0 * radius * std::cos(angle);
    f.a2_ = radius * radius;
    f.b0_ = 1.0 + f.a1_ + f.a2_;  // unity gain at DC
    return f;
}

SpeakerModel::SpeakerModel(uint32_t rate_hz)
    : high_pass_(Biquad::high_pass(SPEAKER_HIGH_PASS_HZ, std::numbers::sqrt2 / 2.0, rate_hz)),
      low_pass_(Biquad::low_pass(SPEAKER_LOW_PASS_HZ, std::numbers::sqrt2 / 2.0, rate_hz))
{
}

}  // namespace audio
