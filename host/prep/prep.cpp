#include "host/prep/prep.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "driver/sv.h"
#include "host/prep/encoder.h"

namespace prep {

namespace {

// The 8254 loads a count on the first input clock after it was written.
constexpr uint32_t LOAD_CLOCKS = 1;
// A one-byte count of 0 counts 65536.
constexpr uint32_t FULL_COUNT = 65536;

// The voice band, where the quantisation noise is kept low.
constexpr double VOICE_LOW_HZ = 300;
constexpr double VOICE_HIGH_HZ = 3400;
// Noise shaping: the error filter's length, and how much more noise in the
// voice band weighs than noise elsewhere (20 dB) when it is designed. More
// weight buys little more quiet in the band and raises the noise outside it
// fast, which costs room in the window.
constexpr int SHAPING_ORDER = 8;
constexpr double SHAPING_VOICE_WEIGHT = 100;
// Triangular dither of +-1 step plus the rounding leaves an error of 0.5
// steps RMS before shaping; the window keeps three times the shaped error's
// RMS free at either edge.
constexpr double ERROR_RMS_STEPS = 0.5;
constexpr double EDGE_ROOM_RMS = 3;

// The level is set from the peaks that all but the loudest 3 in 100000
// samples (and at least 8, a click's worth) stay within, on either side;
// the limiter takes the rest. Limiting more makes the sound louder in the
// window but costs more than it gains: the limiter's own error outgrows the
// quantisation noise it saves.
constexpr double RARE_PEAK_SHARE = 3e-5;
constexpr uint64_t RARE_PEAK_MIN_SAMPLES = 8;
constexpr int LEVEL_BINS = 65536;
// The limiter: it starts turning down 1 ms ahead of a peak, in a straight
// ramp, and lets go with a 5 ms time constant; a gain within 1/512 of
// full, less than a step of the widest window, counts as full.
constexpr double LIMITER_LOOKAHEAD_S = 0.001;
constexpr double LIMITER_RELEASE_S = 0.005;
constexpr double LIMITER_FULL_WITHIN = 1.0 / 512;

// Silence: at least 10 ms within a quarter of a step of the middle.
constexpr double SILENCE_MIN_S = 0.010;
constexpr double SILENCE_WITHIN_STEPS = 0.25;

// The quantiser's dither source: a fixed seed, so the same sound always
// gives the same file.
class Dither {
public:
    // Triangular over (-1, 1): the sum of two uniform values.
    double next() { return uniform() + uniform() - 1.0; }

private:
    double uniform()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<double>(state_ >> 11) * (1.0 / 9007199254740992.0);
    }
    uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// The range that all but the loudest samples on either side lie in, to
// within 1/LEVEL_BINS of the sound's whole range and rounded outwards.
struct Range {
    double low;
    double high;
};
Range rare_peak_range(std::span<const float> sound)
{
    const auto [min_it, max_it] = std::minmax_element(sound.begin(), sound.end());
    const double lo = *min_it;
    const double hi = *max_it;
    if (!(hi > lo))
        return {lo, hi};
    std::vector<uint64_t> bins(LEVEL_BINS, 0);
    const double scale = (LEVEL_BINS - 1) / (hi - lo);
    for (float x : sound)
        ++bins[static_cast<size_t>((x - lo) * scale)];
    const uint64_t beyond =
        std::max(RARE_PEAK_MIN_SAMPLES, static_cast<uint64_t>(RARE_PEAK_SHARE * static_cast<double>(sound.size())));

    Range r{lo, hi};
    uint64_t seen = 0;
    for (int b = 0; b < LEVEL_BINS; ++b) {
        seen += bins[b];
        if (seen > beyond) {
            r.low = lo + b / scale;
            break;
        }
    }
    seen = 0;
    for (int b = LEVEL_BINS - 1; b >= 0; --b) {
        seen += bins[b];
        if (seen > beyond) {
            r.high = std::min(hi, lo + (b + 1) / scale);
            break;
        }
    }
    return r;
}

// The limiter's gain for each sample of y, so that |y * gain| <= 1.
std::vector<float> limiter_gain(std::span<const float> y, uint32_t rate)
{
    const size_t n = y.size();
    const size_t ahead = std::max<size_t>(1, static_cast<size_t>(std::lround(LIMITER_LOOKAHEAD_S * rate)));
    const double release = std::exp(-1.0 / (LIMITER_RELEASE_S * rate));

    // held[j]: the least gain any sample in [j - ahead + 1, j] needs, let go
    // of slowly. Averaging it over [n, n + ahead - 1] gives a smooth gain
    // that is never more than sample n needs, since every term covers n.
    std::vector<float> held(n + ahead - 1, 1.0f);
    double last = 1.0;
    for (size_t j = 0; j < held.size(); ++j) {
        double need = 1.0;
        for (size_t i = j + 1 >= ahead ? j + 1 - ahead : 0; i <= j && i < n; ++i) {
            const double a = std::fabs(y[i]);
            if (a > 1.0)
                need = std::min(need, 1.0 / a);
        }
        double g = 1.0 - (1.0 - last) * release;
        if (1.0 - g < LIMITER_FULL_WITHIN)
            g = 1.0;
        last = std::min(need, g);
        held[j] = static_cast<float>(last);
    }
    std::vector<float> gain(n);
    for (size_t i = 0; i < n; ++i) {
        double sum = 0;
        for (size_t k = 0; k < ahead; ++k)
            sum += held[i + k];
        // Ones add up exactly, so the gain is 1 only where no sample nearby
        // needed less.
        gain[i] = static_cast<float>(sum / static_cast<double>(ahead));
    }
    return gain;
}

// The noise-shaping filter for a rate: the quantisation error e comes out
// as e filtered by 1 + a[1] z^-1 + ... + a[n] z^-n (a[0] is 1).
std::vector<double> noise_shaping_filter(uint16_t rate)
{
    // The filter that minimises the weighted noise power, weight 1 + W in
    // the voice band and 1 elsewhere, is the prediction-error filter of
    // that weight taken as a spectrum: Levinson-Durbin on its
    // autocorrelation, which is known in closed form. The result is minimum
    // phase, so the error feedback loop is stable.
    const double band_low = 2 * std::numbers::pi * VOICE_LOW_HZ / rate;
    const double band_high = 2 * std::numbers::pi * std::min(VOICE_HIGH_HZ, rate / 2.0) / rate;
    std::vector<double> r(SHAPING_ORDER + 1);
    r[0] = 1 + SHAPING_VOICE_WEIGHT * (band_high - band_low) / std::numbers::pi;
    for (int k = 1; k <= SHAPING_ORDER; ++k)
        r[k] = SHAPING_VOICE_WEIGHT * (std::sin(k * band_high) - std::sin(k * band_low)) / (k * std::numbers::pi);

    std::vector<double> a(SHAPING_ORDER + 1, 0.0);
    a[0] = 1;
    double error = r[0];
    for (int m = 1; m <= SHAPING_ORDER; ++m) {
        double acc = 0;
        for (int j = 0; j < m; ++j)
            acc += a[j] * r[m - j];
        const double k = -acc / error;
        const std::vector<double> previous = a;
        for (int j = 1; j < m; ++j)
            a[j] = previous[j] + k * previous[m - j];
        a[m] = k;
        error *= 1 - k * k;
    }
    return a;
}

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

MapResult map_into_window(std::span<const float> sound, const Window& window)
{
    MapResult result;
    if (sound.empty())
        return result;
    const auto [lo_it, hi_it] = std::minmax_element(sound.begin(), sound.end());
    const double centre = (static_cast<double>(*lo_it) + *hi_it) / 2;
    const double half = (static_cast<double>(*hi_it) - *lo_it) / 2;
    const double scale = half > 0 ? peak_level(window) / half : 0;
    LineEncoder encoder(window, encoder_settings_for_rate(window.rate_hz));
    std::vector<float> t(sound.size());
    for (size_t i = 0; i < sound.size(); ++i)
        t[i] = static_cast<float>((sound[i] - centre) * scale);
    encoder.push(t);
    encoder.finish();
    result.samples = std::move(encoder.output());
    return result;
}

}  // namespace prep
