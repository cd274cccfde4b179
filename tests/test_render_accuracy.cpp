// How close the speaker renderer comes to an independent reference: the
// speaker line written out at full timer-clock resolution (1193180 samples a
// second of 0 and 1) and brought down to 48 kHz by sox's very-high-quality
// resampler. Both are judged in the audible band (low-passed at 16 kHz) after
// fitting gain, offset and delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "speaker/speaker_renderer.h"
#include "player/klangor.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t OUT_HZ = 48000;
constexpr double TONE_HZ = 1000.0;
constexpr double SECONDS = 1.0;

// The speaker line for a steady tone played as the driver plays it: every
// sample period is `divisor` timer clocks long, and the line is low for the
// conditioned sample's value in clocks, for the whole period when that value
// is 0 (a count of 65536) or does not fit in the period.
std::vector<uint8_t> tone_line(uint32_t rate_hz)
{
    const uint32_t divisor = PIT_CLOCK_HZ / rate_hz;
    const Conditioning c = conditioning_for_rate(static_cast<uint16_t>(rate_hz));
    const auto samples = static_cast<uint32_t>(SECONDS * rate_hz);
    std::vector<uint8_t> line;
    line.reserve(size_t{samples} * divisor);
    for (uint32_t n = 0; n < samples; ++n) {
        const double phase = 2.0 * std::numbers::pi * TONE_HZ * n / rate_hz;
        auto s = static_cast<uint8_t>(std::lround(127.5 + 127.0 * std::sin(phase)));
        if (c.shift != 0) {
            s = static_cast<uint8_t>(s - (s >> c.shift));
        }
        s = static_cast<uint8_t>(s + c.offset);
        const uint32_t low = (s == 0 || s >= divisor) ? divisor : s;
        line.insert(line.end(), low, 0);
        line.insert(line.end(), divisor - low, 1);
    }
    return line;
}

std::vector<double> render(const std::vector<uint8_t>& line)
{
    audio::SpeakerRenderer renderer({OUT_HZ, false});
    std::vector<int16_t> pcm;
    for (size_t clock = 0; clock < line.size(); ++clock) {
        renderer.set_level(clock, line[clock] != 0);
        if (clock % 4096 == 0) {
            renderer.render_until(clock, pcm);
        }
    }
    renderer.finish(line.size(), pcm);
    return {pcm.begin(), pcm.end()};
}

// What a plain box average makes of the line: each output sample the mean
// level over its own period. For scale only; it lets the carrier's
// harmonics fold back.
std::vector<double> box_average(const std::vector<uint8_t>& line)
{
    std::vector<double> out;
    for (size_t n = 0;; ++n) {
        const size_t begin = n * PIT_CLOCK_HZ / OUT_HZ;
        const size_t end = (n + 1) * PIT_CLOCK_HZ / OUT_HZ;
        if (end > line.size()) {
            return out;
        }
        double sum = 0;
        for (size_t k = begin; k < end; ++k) {
            sum += line[k];
        }
        out.push_back(sum / static_cast<double>(end - begin));
    }
}

bool have_sox()
{
    return std::system("command -v sox >/dev/null 2>&1") == 0;
}

std::vector<double> sox_reference(const std::vector<uint8_t>& line)
{
    const fs::path dir = test_temp_dir("accuracy");
    const fs::path in = dir / "line.u8";
    const fs::path out = dir / "line.f32";
    {
        // Low and high as 64 and 192: well clear of full scale, so the
        // resampler's ripple cannot clip.
        std::vector<uint8_t> bytes(line.size());
        std::transform(line.begin(), line.end(), bytes.begin(), [](uint8_t v) { return v ? 192 : 64; });
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
    }
    const std::string command = "sox -t raw -r " + std::to_string(PIT_CLOCK_HZ) +
                                " -e unsigned-integer -b 8 -c 1 '" + in.string() +
                                "' -t raw -e floating-point -b 32 '" + out.string() + "' rate -v " +
                                std::to_string(OUT_HZ);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<float> f(fs::exists(out) ? fs::file_size(out) / sizeof(float) : 0);
    std::ifstream(out, std::ios::binary).read(reinterpret_cast<char*>(f.data()),
                                              static_cast<std::streamsize>(f.size() * sizeof(float)));
    fs::remove_all(dir);
    return {f.begin(), f.end()};
}

// A Kaiser-windowed sinc evaluated anywhere: the 16 kHz judging filter and
// the fractional delays of the fit are both made of it.
double windowed_sinc(double x, double cutoff, double half_width, double beta)
{
    if (std::abs(x) >= half_width) {
        return 0.0;
    }
    const double r = x / half_width;
    const double w = std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - r * r)) / std::cyl_bessel_i(0.0, beta);
    const double a = 2.0 * cutoff * x;
    return 2.0 * cutoff * (a == 0.0 ? 1.0 : std::sin(std::numbers::pi * a) / (std::numbers::pi * a)) * w;
}

// y[n] = sum over k of x[k] h(n + delay - k): x read `delay` samples later.
std::vector<double> filter(const std::vector<double>& x, double cutoff, double delay, int half_taps)
{
    const double beta = 10.0;
    const int whole = static_cast<int>(std::floor(delay));
    const double frac = delay - whole;
    std::vector<double> h(2 * half_taps);
    for (int i = 0; i < 2 * half_taps; ++i) {
        h[i] = windowed_sinc(i - half_taps + 1 + frac, cutoff, half_taps, beta);
    }
    std::vector<double> y(x.size(), 0.0);
    for (size_t n = 0; n < x.size(); ++n) {
        double sum = 0.0;
        for (int i = 0; i < 2 * half_taps; ++i) {
            const auto k = static_cast<int64_t>(n) + whole - (i - half_taps + 1);
            if (k >= 0 && k < static_cast<int64_t>(x.size())) {
                sum += x[static_cast<size_t>(k)] * h[i];
            }
        }
        y[n] = sum;
    }
    return y;
}

// Signal-to-error ratio in dB of `got` against `want` over [begin, end),
// with the gain and offset that fit best (least squares).
double ser_db(const std::vector<double>& want, const std::vector<double>& got, size_t begin, size_t end)
{
    double sw = 0, sg = 0, sgg = 0, swg = 0, sww = 0;
    const auto count = static_cast<double>(end - begin);
    for (size_t n = begin; n < end; ++n) {
        sw += want[n];
        sg += got[n];
        sgg += got[n] * got[n];
        swg += want[n] * got[n];
        sww += want[n] * want[n];
    }
    const double var_g = sgg - sg * sg / count;
    const double cov = swg - sw * sg / count;
    const double var_w = sww - sw * sw / count;
    const double error = var_w - cov * cov / var_g;
    return 10.0 * std::log10(var_w / std::max(error, 1e-300));
}

// The best signal-to-error ratio over delays: whole samples by search, then
// the fraction by golden section.
double best_ser_db(const std::vector<double>& reference, const std::vector<double>& candidate)
{
    constexpr double AUDIBLE = 16000.0 / OUT_HZ;
    const std::vector<double> want = filter(reference, AUDIBLE, 0.0, 128);
    const std::vector<double> got = filter(candidate, AUDIBLE, 0.0, 128);
    // The first and last tenth of a second hold the filters' start and end.
    const size_t length = std::min(want.size(), got.size());
    const size_t begin = OUT_HZ / 10;
    const size_t end = length - OUT_HZ / 10;

    auto at_delay = [&](double delay) { return ser_db(want, filter(got, 0.45, delay, 32), begin, end); };
    int best_whole = 0;
    double best = -1e9;
    for (int d = -8; d <= 8; ++d) {
        std::vector<double> shifted(got.size(), 0.0);
        for (size_t n = 0; n < got.size(); ++n) {
            const auto k = static_cast<int64_t>(n) + d;
            if (k >= 0 && k < static_cast<int64_t>(got.size())) {
                shifted[n] = got[static_cast<size_t>(k)];
            }
        }
        const double ser = ser_db(want, shifted, begin, end);
        if (ser > best) {
            best = ser;
            best_whole = d;
        }
    }
    double lo = best_whole - 1.0, hi = best_whole + 1.0;
    const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = hi - ratio * (hi - lo), b = lo + ratio * (hi - lo);
    double fa = at_delay(a), fb = at_delay(b);
    for (int i = 0; i < 24; ++i) {
        if (fa > fb) {
            hi = b;
            b = a;
            fb = fa;
            a = hi - ratio * (hi - lo);
            fa = at_delay(a);
        } else {
            lo = a;
            a = b;
            fa = fb;
            b = lo + ratio * (hi - lo);
            fb = at_delay(b);
        }
    }
    return std::max({best, fa, fb});
}

class RenderAccuracyTest : public testing::TestWithParam<uint32_t> {};

TEST_P(RenderAccuracyTest, MatchesSoxResampledLineInTheAudibleBand)
{
    if (!have_sox()) {
        GTEST_SKIP() << "sox is not installed";
    }
    const std::vector<uint8_t> line = tone_line(GetParam());
    const std::vector<double> reference = sox_reference(line);
    ASSERT_GT(reference.size(), OUT_HZ / 2);

    const double rendered = best_ser_db(reference, render(line));
    const double boxed = best_ser_db(reference, box_average(line));
    RecordProperty("ser_db", std::to_string(rendered));
    std::printf("1 kHz tone at %u Hz: renderer %.1f dB, box average %.1f dB\n", GetParam(), rendered, boxed);
    EXPECT_GE(rendered, 60.0);
    // The comparison is sharp enough to tell aliasing from band-limiting.
    EXPECT_LT(boxed, 40.0);
}

INSTANTIATE_TEST_SUITE_P(PlayRates, RenderAccuracyTest, testing::Values(11025u, 22050u));

}  // namespace
