// The encoder: chooses each sample's pulse width so that the speaker line,
// not the samples, comes closest to the sound in the voice band.
//
// Each sample of a period of D timer clocks holds the line low for w clocks
// from the write, then high. Below the carrier the line is the sum of what
// each such pulse sends out, and a pulse's share depends on its width not
// quite linearly: a wider pulse is also centred later. With a = w / D - 1/2
// the part of the line below half the timer's rate, seen once per period
// half a period after each write, is, for a pulse of width w,
//   kappa_w[j] = integral from 0 to a of sinc(j - s) ds      (j in periods)
// (the sine integral), where an ideal sample would be a alone at j = 0.
//
// The error counted is the line minus the target, weighted by 1 / E(z): E
// is the prediction-error filter of a spectrum that is 1 in the voice band,
// a little in the rest of the wide band and a small floor elsewhere (the
// normal equations, solved by Levinson), so 1 / |E|^2 follows that spectrum
// and the error that is left comes out shaped like E: low in the voice band,
// pushed outside it. A table per width holds the weighted kernel
// (1 / E) * kappa_w, PAST_TAPS periods before the pulse to FUTURE_TAPS after.
//
// The search keeps the PATHS best sequences of widths (the M-algorithm).
// Each extends by the four widths around its least-squares width; the PATHS
// best of all go on, each judged by its weighted error so far with the next
// pulses (up to ROLLOUT) chosen greedily after it. The error of the samples
// not yet chosen is counted as if each were at its target (so the line's
// share before a pulse, its pre-echo, is known before the pulse is chosen).
// A width is given out DECISION_DELAY samples later, from the best path;
// paths that chose otherwise there end.
//
// Divergence guard: a weighting too sharp for the sound can set the loop
// ringing until it pins widths at the window's edges. The search runs in
// blocks; a block with more than EDGE_SHARE of its widths pinned at an edge
// (their targets well inside) is done again from its start with the floor
// ten times higher, and again, until it is not or the weighting is flat.
//
// Pauses: where the target stays within 1/32 of a width step of one level
// for SILENCE_S or longer, the width is held at that level's: no shaped
// noise hisses through the pause.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "prep/prep.h"

namespace prep {

// The weighting: the order of E, the weight of the wide band around the
// voice band, and the floor (lambda) everywhere, relative to the voice
// band's 1.
struct Weighting {
    int order = 16;
    double wide = 0;
    double floor = 1e-4;
};
Weighting weighting_for_rate(uint16_t rate);

// The level a sound's peaks are given, as a = w / D - 1/2: (D - 3) / 2D,
// a width and a half inside the period, and a little less at low rates.
double peak_level(const Window& window);

// E's coefficients, e[0] = 1, at a sample rate.
std::vector<double> error_weighting_filter(double sample_rate_hz, const Weighting& weighting);

struct EncoderSettings {
    Weighting weighting;
    int rollout = 1;  // pulses each choice is tried ahead with, 0 to 2
    bool guard = true;
};
EncoderSettings encoder_settings_for_rate(uint16_t rate);

class LineEncoder {
public:
    LineEncoder(const Window& window, const EncoderSettings& settings);
    ~LineEncoder();
    LineEncoder(const LineEncoder&) = delete;
    LineEncoder& operator=(const LineEncoder&) = delete;

    // Targets, as the line's own level a = w / D - 1/2 wanted at each
    // sample (the widths chosen stay in the window whatever they ask).
    void push(std::span<const float> targets);
    // No more targets: gives out the rest.
    void finish();

    // The sample bytes given out so far; the caller takes them.
    std::vector<uint8_t>& output();
    const EncoderStats& stats() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace prep
