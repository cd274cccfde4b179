#include "prep/prep.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <unistd.h>

#include "driver/sv.h"
#include "prep/encoder.h"

namespace prep {

namespace {

// The 8254 loads a count on the first input clock after it was written.
constexpr uint32_t LOAD_CLOCKS = 1;
// A one-byte count of 0 counts 65536.
constexpr uint32_t FULL_COUNT = 65536;

}  // namespace

Window window_for_rate(uint16_t rate)
{
    Window w;
    w.rate_hz = rate;
    w.period_clocks = PIT_CLOCK_HZ / rate;
    w.conditioning = conditioning_for_rate(rate);

    // The longest run of sample values that play cleanly. The conditioning
    // rises with the sample until the offset wraps it round, so the clean
    // values form one run.
    int best_low = 0, best_length = 0, run_low = -1;
    for (int s = 0; s < 256; ++s) {
        if (!plays_cleanly(static_cast<uint8_t>(s), w)) {
            run_low = -1;
            continue;
        }
        if (run_low < 0)
            run_low = s;
        if (s - run_low + 1 > best_length) {
            best_low = run_low;
            best_length = s - run_low + 1;
        }
    }
    w.low = static_cast<uint8_t>(best_low);
    w.high = static_cast<uint8_t>(best_low + best_length - 1);
    w.count_low = condition_sample(w.low, w.conditioning.shift, w.conditioning.offset);
    w.count_high = condition_sample(w.high, w.conditioning.shift, w.conditioning.offset);
    return w;
}

uint32_t low_clocks(uint8_t sample, const Window& window)
{
    const uint8_t count = condition_sample(sample, window.conditioning.shift, window.conditioning.offset);
    const uint32_t low = (count == 0 ? FULL_COUNT : count) + LOAD_CLOCKS;
    return std::min(low, window.period_clocks);
}

uint64_t count_saturating(std::span<const uint8_t> samples, const Window& window)
{
    bool clean[256];
    for (int s = 0; s < 256; ++s)
        clean[s] = plays_cleanly(static_cast<uint8_t>(s), window);
    uint64_t n = 0;
    for (uint8_t s : samples)
        n += clean[s] ? 0 : 1;
    return n;
}

bool parse_level_db(const char* text, double* level_db)
{
    const char* p = text;
    if (*p == '+' || *p == '-')
        ++p;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p)
        digits = true;
    if (*p == '.')
        for (++p; *p >= '0' && *p <= '9'; ++p)
            digits = true;
    if (!digits || *p != '\0')
        return false;
    *level_db = std::strtod(text, nullptr);
    return *level_db >= LEVEL_MIN_DB && *level_db <= LEVEL_MAX_DB;
}

void Peaks::take(std::span<const float> sound)
{
    if (sound.empty())
        return;
    const auto [lo, hi] = std::minmax_element(sound.begin(), sound.end());
    if (samples == 0) {
        low = *lo;
        high = *hi;
    } else {
        low = std::min(low, *lo);
        high = std::max(high, *hi);
    }
    samples += sound.size();
}

Preparer::Preparer(const Window& window, const Peaks& peaks, double level_db)
    : encoder_(std::make_unique<LineEncoder>(window, encoder_settings_for_rate(window.rate_hz)))
{
    // The speaker does not hear a constant offset: the peaks' middle goes
    // to the window's.
    const double peak = peak_level(window);
    const double half = (static_cast<double>(peaks.high) - peaks.low) / 2;
    centre_ = (static_cast<double>(peaks.high) + peaks.low) / 2;
    scale_ = half > SILENT_SPREAD ? peak / half * std::pow(10.0, level_db / 20) : 0;
    limit_ = static_cast<float>(peak);
}

Preparer::~Preparer() = default;

void Preparer::push(std::span<const float> sound)
{
    targets_.resize(sound.size());
    for (size_t i = 0; i < sound.size(); ++i) {
        const double t = (sound[i] - centre_) * scale_;
        // (The peaks themselves, at 0 dB, land on the limit within rounding.)
        const bool beyond = std::fabs(t) > limit_ * (1 + 1e-6);
        clipped_ += beyond ? 1 : 0;
        targets_[i] = static_cast<float>(std::clamp<double>(t, -limit_, limit_));
    }
    encoder_->push(targets_);
}

void Preparer::finish()
{
    encoder_->finish();
}

std::vector<uint8_t>& Preparer::output()
{
    return encoder_->output();
}

uint64_t Preparer::clipped() const
{
    return clipped_;
}

const EncoderStats& Preparer::encoder_stats() const
{
    return encoder_->stats();
}

MapResult map_into_window(std::span<const float> sound, const Window& window, double level_db)
{
    Peaks peaks;
    peaks.take(sound);
    Preparer preparer(window, peaks, level_db);
    preparer.push(sound);
    preparer.finish();
    MapResult result;
    result.samples = std::move(preparer.output());
    result.limited = preparer.clipped();
    return result;
}

ReadResult prepare_sound(int fd, const Window& window, double level_db,
                         const std::function<bool(std::span<const uint8_t>)>& write, PrepareStats* stats)
{
    *stats = PrepareStats{};
    const off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0)
        return ReadResult{ReadStatus::not_sound, "it cannot be read twice (copy it to a file first)"};
    // Reads the sound from the start, a block at a time, while `take` says
    // go on.
    SoundReader reader;
    std::vector<float> block;
    auto each_block = [&](const std::function<bool(std::span<const float>)>& take) {
        if (lseek(fd, start, SEEK_SET) != start)
            return ReadResult{ReadStatus::not_sound, "it cannot be read a second time"};
        ReadResult r = reader.open(fd, window.rate_hz);
        while (r.status == ReadStatus::ok) {
            r = reader.next(&block);
            if (r.status != ReadStatus::ok || block.empty() || !take(block))
                break;
        }
        return r;
    };

    // First pass: the peaks.
    Peaks peaks;
    ReadResult r = each_block([&](std::span<const float> sound) {
        peaks.take(sound);
        return true;
    });
    stats->samples = peaks.samples;
    if (r.status != ReadStatus::ok || peaks.samples == 0)
        return r;

    // Second: the bytes, handed on as the encoder gives them out.
    Preparer preparer(window, peaks, level_db);
    auto hand_on = [&]() {
        std::vector<uint8_t>& out = preparer.output();
        if (!out.empty() && stats->written)
            stats->written = write(out);
        out.clear();
        return stats->written;
    };
    r = each_block([&](std::span<const float> sound) {
        preparer.push(sound);
        return hand_on();
    });
    if (r.status != ReadStatus::ok)
        return r;
    if (stats->written) {
        preparer.finish();
        hand_on();
    }
    stats->clipped = preparer.clipped();
    stats->source_frames = reader.source_frames();
    stats->announced_frames = reader.announced_frames();
    stats->source_rate_hz = reader.source_rate_hz();
    stats->encoder = preparer.encoder_stats();
    return ReadResult{};
}

}  // namespace prep
