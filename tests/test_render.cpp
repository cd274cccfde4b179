// The speaker renderer and the speaker model: streaming, exact levels,
// alias rejection, headroom, and the model's frequency response.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "speaker/speaker_model.h"
#include "speaker/speaker_renderer.h"
#include "tests/signal.h"

namespace {


struct Edge {
    uint64_t clock;
    bool high;
};

// PWM as the driver makes it: low for `low_clocks(n)` of every period of
// `divisor` clocks, then high for the rest.
template <typename LowClocks>
std::vector<Edge> pwm(uint32_t divisor, uint32_t periods, LowClocks low_clocks, uint64_t start = 0)
{
    std::vector<Edge> edges;
    for (uint32_t n = 0; n < periods; ++n) {
        const uint64_t begin = start + uint64_t{n} * divisor;
        const uint32_t low = std::min(low_clocks(n), divisor);
        edges.push_back({begin, low == 0});
        if (low > 0 && low < divisor) {
            edges.push_back({begin + low, true});
        }
    }
    return edges;
}

std::vector<int16_t> render(const std::vector<Edge>& edges, uint64_t end_clock, audio::RendererConfig config,
                            uint64_t flush_every_clocks = 0)
{
    audio::SpeakerRenderer renderer(config);
    std::vector<int16_t> out;
    uint64_t next_flush = flush_every_clocks;
    for (const Edge& e : edges) {
        while (flush_every_clocks != 0 && e.clock >= next_flush) {
            renderer.render_until(next_flush, out);
            next_flush += flush_every_clocks;
        }
        renderer.set_level(e.clock, e.high);
    }
    renderer.finish(end_clock, out);
    return out;
}

uint32_t random_low(uint32_t n)
{
    // A fixed pseudo-random walk of pulse widths; no library state.
    return (n * 2654435761u >> 7) % 256;
}

TEST(SpeakerRenderer, StreamingInPiecesGivesTheSameSamplesAsAllAtOnce)
{
    const std::vector<Edge> edges = pwm(108, 20000, random_low);
    const uint64_t end = 108ull * 20000 + 5000;
    for (bool model : {false, true}) {
        const std::vector<int16_t> whole = render(edges, end, {48000, model});
        for (uint64_t every : {1ull, 25ull, 107ull, 1000ull, 65536ull}) {
            EXPECT_EQ(render(edges, end, {48000, model}, every), whole)
                << "flushing every " << every << " clocks, model " << model;
        }
    }
}

TEST(SpeakerRenderer, TakesExactlyTheLinesLevelOnceEdgesHaveSettled)
{
    // A long busy run must not leave the integrator off by even one LSB.
    std::vector<Edge> edges = pwm(54, 200000, random_low);
    const uint64_t busy_end = 54ull * 200000;
    edges.push_back({busy_end + 10, true});
    const uint64_t settled = busy_end + 10 + PIT_CLOCK_HZ / 100;
    const std::vector<int16_t> high = render(edges, settled, {48000, false});
    EXPECT_EQ(high.back(), static_cast<int16_t>(audio::SpeakerRenderer::FULL_SCALE));

    edges.push_back({settled, false});
    const std::vector<int16_t> low = render(edges, settled + PIT_CLOCK_HZ / 100, {48000, false});
    EXPECT_EQ(low.back(), 0);
    // The same run from before the edge is unchanged by it.
    EXPECT_TRUE(std::equal(low.begin(), low.begin() + 10000, high.begin()));
}

TEST(SpeakerRenderer, OutputLengthFollowsTheTimerClock)
{
    // Ten minutes of virtual time, flushed in odd pieces: exactly ten
    // minutes of samples, not one more or less.
    audio::SpeakerRenderer renderer({44100, false});
    std::vector<int16_t> out;
    uint64_t samples = 0;
    for (uint64_t clock = 0; clock < 600ull * PIT_CLOCK_HZ; clock += 1234567) {
        renderer.render_until(clock, out);
        samples += out.size();
        out.clear();
    }
    renderer.finish(600ull * PIT_CLOCK_HZ, out);
    EXPECT_EQ(samples + out.size(), 600u * 44100u);
}

struct AliasCase {
    uint32_t output_rate_hz;
    uint32_t divisor;        // sample period in timer clocks
    uint32_t harmonic;       // of the carrier, above the output's Nyquist
};

class AliasTest : public testing::TestWithParam<AliasCase> {};

// A steady pulse train is all carrier: everything it puts below Nyquist
// other than the carrier's own harmonics there would be folded back.
TEST_P(AliasTest, CarrierHarmonicsAboveNyquistDoNotFoldBack)
{
    const AliasCase c = GetParam();
    const double carrier_hz = static_cast<double>(PIT_CLOCK_HZ) / c.divisor;
    const double harmonic_hz = carrier_hz * c.harmonic;
    double alias_hz = std::fmod(harmonic_hz, c.output_rate_hz);
    alias_hz = std::min(alias_hz, c.output_rate_hz - alias_hz);
    ASSERT_LT(alias_hz, 0.4 * c.output_rate_hz);

    const uint32_t periods = static_cast<uint32_t>(carrier_hz);  // one second
    const std::vector<Edge> edges = pwm(c.divisor, periods, [&](uint32_t) { return c.divisor / 3; });
    const std::vector<int16_t> out = render(edges, uint64_t{periods} * c.divisor, {c.output_rate_hz, false});
    const size_t begin = out.size() / 10, end = out.size() - out.size() / 10;
    const double carrier = amplitude_at(out, begin, end, carrier_hz, c.output_rate_hz);
    const double alias = amplitude_at(out, begin, end, alias_hz, c.output_rate_hz);
    EXPECT_LT(20.0 * std::log10(alias / carrier), -80.0) << "alias at " << alias_hz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Carriers, AliasTest,
                         testing::Values(AliasCase{48000, 54, 2},    // 22.1 kHz carrier: 44.2 kHz to 3.8 kHz
                                         AliasCase{48000, 108, 3},   // 11.0 kHz carrier: 33.1 kHz to 14.9 kHz
                                         AliasCase{48000, 149, 4},   // 8.0 kHz carrier: 32.0 kHz to 16.0 kHz
                                         AliasCase{44100, 108, 3},   // 33.1 kHz to 11.0 kHz
                                         AliasCase{44100, 54, 2}),   // 44.2 kHz to 0.1 kHz
                         [](const testing::TestParamInfo<AliasCase>& info) {
                             return "divisor" + std::to_string(info.param.divisor) + "to" +
                                    std::to_string(static_cast<int>(info.param.output_rate_hz)) + "Hz";
                         });

TEST(SpeakerRenderer, FullPeriodPulsesDoNotClip)
{
    // The hardest swings the line can make: whole periods low against whole
    // periods high, at the slowest and the fastest rate, alone and mixed
    // with the narrowest pulses.
    for (uint32_t divisor : {54u, 255u}) {
        auto pattern = [&](uint32_t n) -> uint32_t {
            switch ((n / 7) % 4) {
            case 0: return 0;          // held low for the period (a count of 65536)
            case 1: return divisor;    // also low, count at or above the period
            case 2: return 1;          // the narrowest low pulse
            default: return n % 2 ? divisor - 1 : 1;
            }
        };
        const std::vector<Edge> edges = pwm(divisor, 100000, pattern);
        for (bool model : {false, true}) {
            const std::vector<int16_t> out = render(edges, uint64_t{100000} * divisor, {48000, model});
            const auto [lo, hi] = std::minmax_element(out.begin(), out.end());
            EXPECT_GT(*lo, -32768) << "divisor " << divisor << ", model " << model;
            EXPECT_LT(*hi, 32767) << "divisor " << divisor << ", model " << model;
            EXPECT_GT(std::max(-*lo, static_cast<int>(*hi)), 16000);  // and the range is used
        }
    }
}

struct ResponseCase {
    double hz;
    double min_db;
    double max_db;
};

class SpeakerModelResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(SpeakerModelResponse, GainAtFrequency)
{
    const ResponseCase c = GetParam();
    constexpr uint32_t RATE = 48000;
    audio::SpeakerModel model(RATE);
    std::vector<int16_t> y(RATE);
    for (uint32_t n = 0; n < RATE; ++n) {
        y[n] = static_cast<int16_t>(std::lround(
            10000.0 * model.process(std::sin(2.0 * std::numbers::pi * c.hz * n / RATE))));
    }
    const double db = 20.0 * std::log10(amplitude_at(y, RATE / 2, RATE, c.hz, RATE) / 10000.0);
    EXPECT_GE(db, c.min_db) << c.hz << " Hz";
    EXPECT_LE(db, c.max_db) << c.hz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(
    Corners, SpeakerModelResponse,
    testing::Values(ResponseCase{50, -33, -28},           // 12 dB per octave below the cone's resonance
                    ResponseCase{audio::SPEAKER_HIGH_PASS_HZ, -3.5, -2.5},
                    ResponseCase{1500, -0.5, 0.1},        // flat in the middle
                    ResponseCase{audio::SPEAKER_LOW_PASS_HZ, -3.5, -1.5},
                    ResponseCase{11048, -7, -4},          // the 11025 Hz carrier stays audible
                    ResponseCase{22096, -16, -9}),        // the 22050 Hz carrier less so
    [](const testing::TestParamInfo<ResponseCase>& info) {
        return std::to_string(static_cast<int>(info.param.hz)) + "Hz";
    });

TEST(SpeakerModel, RestingLineIsSilent)
{
    // The cone cannot hold a displacement: whichever level the line rests
    // at, the sound dies away.
    audio::SpeakerModel model(48000);
    double y = 0;
    for (int n = 0; n < 48000; ++n) {
        y = model.process(1.0);
    }
    EXPECT_NEAR(y, 0.0, 1e-4);
}

}  // namespace
