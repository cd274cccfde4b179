// Turns the PC speaker line, a level that is only ever high or low and that
// changes on timer clocks (1193180 a second), into 16-bit PCM at a sound
// card's rate.
//
// Every change of level is placed as a band-limited step (a windowed-sinc
// impulse, integrated) at its exact position between two output samples, so
// the carrier and its harmonics above the output's Nyquist frequency are
// removed before they can fold back into the audible band; point sampling or
// a box average would let the second and third harmonics of an 11 kHz carrier
// alias down to a few kHz. The cost is a fixed handful of multiply-adds per
// edge and per output sample, never a loop over timer clocks.
//
// Streaming: edges are fed in time order as the simulated PC makes them;
// render_until() hands out every sample that later edges can no longer
// change, finish() flushes up to a time as if the line holds its level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speaker/speaker_model.h"
#include "machine/pc_hardware.h"

namespace audio {

constexpr uint32_t DEFAULT_OUTPUT_RATE_HZ = 48000;
// After the line has stopped moving, the cone still swings out for a few
// milliseconds: a run's sound ends that long after the speaker is switched
// off.
constexpr uint64_t SPEAKER_DECAY_CLOCKS = PIT_CLOCK_HZ / 50;  // 20 ms

struct RendererConfig {
    uint32_t output_rate_hz = DEFAULT_OUTPUT_RATE_HZ;
    // The cone and case model of speaker_model.h; off gives the line itself,
    // band-limited, with low at 0 and high at a positive level.
    bool speaker_model = true;
};

class SpeakerRenderer {
public:
    // Output sample 0 lies at timer clock `origin_clocks`; the line starts low.
    explicit SpeakerRenderer(const RendererConfig& config, uint64_t origin_clocks = 0);

    // The line is `high` from timer clock `clock` on. Edges come in time
    // order and not before the clock last given to render_until() or
    // finish(); a repeated level is not an edge and costs nothing.
    void set_level(uint64_t clock, bool high);

    // Appends to `out` every sample that no edge at or after `clock` can
    // change any more (all samples up to about 0.3 ms before `clock`).
    void render_until(uint64_t clock, std::vector<int16_t>& out);

    // Appends every sample that lies before `clock`, taking the line to hold
    // its present level up to there.
    void finish(uint64_t clock, std::vector<int16_t>& out);

    uint32_t output_rate_hz() const { return output_rate_hz_; }
    // Output value of the line held high for good with the speaker model off;
    // also the height of one full step with it on.
    static constexpr float FULL_SCALE = 26000.0f;

private:
    struct Position {
        int64_t sample;     // output sample at or just before the clock
        uint32_t phase;     // which row of the step table
        int32_t fraction;   // between that row and the next, in 1/256
    };
    Position position_of(uint64_t clock) const;
    int64_t first_sample_at_or_after(uint64_t clock) const;
    void emit_until(int64_t n_end, std::vector<int16_t>& out);
    void reserve_through(int64_t n_last);

    uint32_t output_rate_hz_;
    uint64_t origin_clocks_;
    bool high_ = false;

    // Band-limited impulses not yet integrated, in step-table units;
    // impulses_[head_] belongs to output sample emitted_n_.
    std::vector<int32_t> impulses_;
    size_t head_ = 0;
    int64_t emitted_n_ = 0;
    // The running sum of the impulses: the line's level times STEP_ONE,
    // exactly, wherever no edge is in progress, however long the run.
    int64_t integral_ = 0;

    bool use_model_;
    SpeakerModel model_;
};

}  // namespace audio
