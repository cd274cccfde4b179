// How many times faster than real time the speaker renderer runs on one
// core, for the busiest line the program makes: 22050 Hz playback (the
// shortest sample period, two edges in almost every one), rendered to
// 48 kHz as the host programs do it (a push every 5 ms of virtual time).
//
//   build/host/bench/klangor_bench_render
// prints, per case, the multiple of real time (seconds of sound rendered per
// second of wall time, single-threaded).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "speaker/speaker_renderer.h"

namespace {

struct Edge {
    uint64_t clock;
    bool high;
};

constexpr double SECONDS = 10.0;

// A voice-like sweep through every pulse width, conditioned the way the
// player does at 22050 Hz (50 percent, offset -12), as the driver writes it.
std::vector<Edge> line_at(uint32_t rate_hz)
{
    const uint32_t divisor = PIT_CLOCK_HZ / rate_hz;
    std::vector<Edge> edges;
    const auto samples = static_cast<uint32_t>(SECONDS * rate_hz);
    for (uint32_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / rate_hz;
        const double s = 127.5 + 127.0 * std::sin(2.0 * std::numbers::pi * (200.0 + 150.0 * t) * t);
        auto v = static_cast<uint8_t>(std::lround(s));
        v = static_cast<uint8_t>(v - (v >> 1) - 12);
        const uint64_t begin = uint64_t{n} * divisor;
        const uint32_t low = (v == 0 || v >= divisor) ? divisor : v;
        edges.push_back({begin, false});
        if (low < divisor) {
            edges.push_back({begin + low, true});
        }
    }
    return edges;
}

void render(benchmark::State& state, uint32_t rate_hz, bool speaker_model)
{
    const std::vector<Edge> edges = line_at(rate_hz);
    const uint64_t end = edges.back().clock + PIT_CLOCK_HZ / rate_hz;
    constexpr uint64_t PUSH_CLOCKS = PIT_CLOCK_HZ / 200;
    std::vector<int16_t> out;
    out.reserve(48000);
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        audio::SpeakerRenderer renderer({48000, speaker_model});
        uint64_t next_push = PUSH_CLOCKS;
        for (const Edge& e : edges) {
            if (e.clock >= next_push) {
                renderer.render_until(next_push, out);
                out.clear();
                next_push += PUSH_CLOCKS;
            }
            renderer.set_level(e.clock, e.high);
        }
        renderer.finish(end, out);
        benchmark::DoNotOptimize(out.data());
        out.clear();
    }
    const double wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double sound_seconds = static_cast<double>(end) / PIT_CLOCK_HZ;
    const double multiple = sound_seconds * static_cast<double>(state.iterations()) / wall_seconds;
    state.counters["x_realtime"] = multiple;
    state.SetLabel(std::to_string(static_cast<long>(multiple)) + "x real time");
}

BENCHMARK_CAPTURE(render, rate_22050_speaker_model, 22050u, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(render, rate_22050_no_filter, 22050u, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(render, rate_11025_speaker_model, 11025u, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
