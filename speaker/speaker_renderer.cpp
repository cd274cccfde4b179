#include "speaker/speaker_renderer.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "speaker/step_table.h"

namespace audio {

SpeakerRenderer::SpeakerRenderer(const RendererConfig& config, uint64_t origin_clocks)
    : output_rate_hz_(config.output_rate_hz),
      origin_clocks_(origin_clocks),
      use_model_(config.speaker_model),
      model_(config.output_rate_hz)
{
}

SpeakerRenderer::Position SpeakerRenderer::position_of(uint64_t clock) const
{
    // Exact integer arithmetic: a run of hours must not drift against the
    // timer by a single clock.
    const uint64_t since = clock > origin_clocks_ ? clock - origin_clocks_ : 0;
    const uint64_t scaled = since * output_rate_hz_;
    const uint64_t within = scaled % PIT_CLOCK_HZ;
    const uint64_t fine = within * (uint64_t{STEP_PHASES} << STEP_FRACTION_BITS) / PIT_CLOCK_HZ;
    return {static_cast<int64_t>(scaled / PIT_CLOCK_HZ), static_cast<uint32_t>(fine >> STEP_FRACTION_BITS),
            static_cast<int32_t>(fine & ((1u << STEP_FRACTION_BITS) - 1))};
}

int64_t SpeakerRenderer::first_sample_at_or_after(uint64_t clock) const
{
    const uint64_t since = clock > origin_clocks_ ? clock - origin_clocks_ : 0;
    const uint64_t scaled = since * output_rate_hz_;
    return static_cast<int64_t>((scaled + PIT_CLOCK_HZ - 1) / PIT_CLOCK_HZ);
}

void SpeakerRenderer::reserve_through(int64_t n_last)
{
    const size_t needed = head_ + static_cast<size_t>(n_last - emitted_n_) + 1;
    if (needed > impulses_.size()) {
        impulses_.resize(std::max(needed, impulses_.size() + 1024), 0);
    }
}

void SpeakerRenderer::set_level(uint64_t clock, bool high)
{
    if (high == high_) {
        return;
    }
    high_ = high;

    const Position at = position_of(clock);
    const StepRow& row = step_table()[at.phase];
    std::array<int32_t, STEP_TAPS> taps;
    int32_t sum = 0;
    for (int i = 0; i < STEP_TAPS; ++i) {
        taps[i] = row.taps[i] + ((row.slope[i] * at.fraction) >> STEP_FRACTION_BITS);
        sum += taps[i];
    }
    taps[STEP_HALF_TAPS] += STEP_ONE - sum;
    if (!high) {
        for (int32_t& tap : taps) {
            tap = -tap;
        }
    }

    const int64_t first = at.sample - (STEP_HALF_TAPS - 1);
    const int64_t last = first + STEP_TAPS - 1;
    int skipped = 0;
    if (first < emitted_n_) {
        // The edge reaches back over samples already handed out (the very
        // first edges of a run): their share of the step goes straight into
        // the integral, so the level still ends exactly one step away.
        skipped = static_cast<int>(std::min<int64_t>(STEP_TAPS, emitted_n_ - first));
        for (int i = 0; i < skipped; ++i) {
            integral_ += taps[i];
        }
        if (skipped == STEP_TAPS) {
            return;
        }
    }
    reserve_through(last);
    int32_t* dst = impulses_.data() + head_ + (first + skipped - emitted_n_);
    for (int i = skipped; i < STEP_TAPS; ++i) {
        dst[i - skipped] += taps[i];
    }
}

void SpeakerRenderer::emit_until(int64_t n_end, std::vector<int16_t>& out)
{
    if (n_end <= emitted_n_) {
        return;
    }
    const size_t count = static_cast<size_t>(n_end - emitted_n_);
    reserve_through(n_end - 1);
    const int32_t* src = impulses_.data() + head_;
    const size_t base = out.size();
    out.resize(base + count);
    int16_t* dst = out.data() + base;
    for (size_t k = 0; k < count; ++k) {
        integral_ += src[k];
        const double level = static_cast<double>(integral_) * (1.0 / STEP_ONE);
        const double y = use_model_ ? model_.process(level) : level;
        const double v = std::clamp(std::nearbyint(y * FULL_SCALE), -32768.0, 32767.0);
        dst[k] = static_cast<int16_t>(v);
    }
    emitted_n_ = n_end;
    head_ += count;
    // Drop what has been integrated once it is the larger part of the buffer,
    // so that the copy stays cheap and the buffer bounded.
    if (head_ >= 4096 && head_ * 2 >= impulses_.size()) {
        impulses_.erase(impulses_.begin(), impulses_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void SpeakerRenderer::render_until(uint64_t clock, std::vector<int16_t>& out)
{
    emit_until(position_of(clock).sample - STEP_HALF_TAPS + 1, out);
}

void SpeakerRenderer::finish(uint64_t clock, std::vector<int16_t>& out)
{
    emit_until(first_sample_at_or_after(clock), out);
}

}  // namespace audio
