// klangor-prep: the window of sample values that play without saturating
// (checked by playing them on the simulated PC), the speaker line's model
// and measure, the encoder on the line, sound made into the window, the
// reading of sound files, and the command line's reports and errors.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <complex>
#include <random>
#include <thread>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "io/file_io.h"
#include "prep/encoder.h"
#include "prep/line_measure.h"
#include "prep/prep.h"
#include "host/prep_cli.h"
#include "prep/sound_input.h"
#include "tests/machine_fixture.h"

namespace {

// Rates at the conditioning's band edges and in between.
const uint16_t RATES[] = {4679, 4805, 4806, 8000, 9394, 9395, 11025, 13546, 13547, 22050};

std::string rate_name(const testing::TestParamInfo<uint16_t>& info)
{
    return std::to_string(info.param) + "Hz";
}

constexpr uint32_t SOURCE_RATE = 44100;

std::vector<float> sine(double hz, double amplitude, double seconds, double offset = 0, double rate = SOURCE_RATE)
{
    std::vector<float> s(static_cast<size_t>(seconds * rate));
    for (size_t n = 0; n < s.size(); ++n)
        s[n] = static_cast<float>(offset + amplitude * std::sin(2 * std::numbers::pi * hz * n / rate));
    return s;
}

// Writes interleaved frames with libsndfile; format as SF_FORMAT_*.
void write_sound(const std::string& path, int format, int channels, const std::vector<float>& frames,
                 int rate = SOURCE_RATE)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, frames.data(), static_cast<sf_count_t>(frames.size() / channels));
    sf_close(f);
}

std::vector<uint8_t> read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// klangor-prep's main with its output and error texts.
struct PrepRun {
    int code;
    std::string out;
    std::string err;
};
PrepRun run_prep(std::vector<std::string> args)
{
    args.insert(args.begin(), "klangor-prep");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char* out_text = nullptr;
    char* err_text = nullptr;
    size_t out_size = 0, err_size = 0;
    std::FILE* out = open_memstream(&out_text, &out_size);
    std::FILE* err = open_memstream(&err_text, &err_size);
    PrepRun r;
    r.code = prep_main(static_cast<int>(args.size()), argv.data(), out, err);
    std::fclose(out);
    std::fclose(err);
    r.out = out_text;
    r.err = err_text;
    std::free(out_text);
    std::free(err_text);
    return r;
}

// The least-squares sine at `hz` in counts, and what is left beside it.
struct SineFit {
    double amplitude;
    double residual_rms;
    std::vector<double> residual;
};
SineFit fit_sine(const std::vector<double>& x, double hz, double rate)
{
    double mean = 0;
    for (double v : x)
        mean += v;
    mean /= static_cast<double>(x.size());
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (size_t n = 0; n < x.size(); ++n) {
        const double c = std::cos(2 * std::numbers::pi * hz * n / rate);
        const double s = std::sin(2 * std::numbers::pi * hz * n / rate);
        cc += c * c, ss += s * s, cs += c * s, xc += (x[n] - mean) * c, xs += (x[n] - mean) * s;
    }
    const double det = cc * ss - cs * cs;
    const double a = (xc * ss - xs * cs) / det;
    const double b = (xs * cc - xc * cs) / det;
    SineFit fit{std::hypot(a, b), 0, std::vector<double>(x.size())};
    double power = 0;
    for (size_t n = 0; n < x.size(); ++n) {
        fit.residual[n] = x[n] - mean - a * std::cos(2 * std::numbers::pi * hz * n / rate) -
                          b * std::sin(2 * std::numbers::pi * hz * n / rate);
        power += fit.residual[n] * fit.residual[n];
    }
    fit.residual_rms = std::sqrt(power / static_cast<double>(x.size()));
    return fit;
}

// What the bytes condition into: the counts the speaker's pulses come from.
std::vector<double> counts(const std::vector<uint8_t>& bytes, const prep::Window& w)
{
    std::vector<double> c;
    for (uint8_t s : bytes)
        c.push_back(condition_sample(s, w.conditioning.shift, w.conditioning.offset));
    return c;
}

// The pulse widths the bytes play as at the window's rate.
std::vector<uint32_t> widths(const std::vector<uint8_t>& bytes, const prep::Window& w)
{
    std::vector<uint32_t> out;
    for (uint8_t s : bytes)
        out.push_back(prep::low_clocks(s, w));
    return out;
}

// How close the line of these widths comes to `sound` (at the rate).
prep::LineFidelity line_fidelity(const std::vector<uint32_t>& widths, const std::vector<float>& sound,
                                 const prep::Window& w)
{
    const prep::AnalysisGrid grid = prep::analysis_grid(std::max(widths.size(), sound.size()), w.rate_hz);
    return prep::compare_line(prep::line_spectrum_from_widths(widths, w.period_clocks, grid),
                              prep::sound_spectrum(sound, grid), grid);
}

// A chord of three voices with harmonics and a slow swell, at the rate:
// something like music in the voice band.
std::vector<float> chord(double seconds, double rate)
{
    std::vector<float> s(static_cast<size_t>(seconds * rate));
    const double notes[] = {196.0, 311.1, 466.2};
    for (size_t n = 0; n < s.size(); ++n) {
        const double t = n / rate;
        double v = 0;
        for (double f : notes)
            for (int h = 1; h <= 4; ++h)
                v += std::sin(2 * std::numbers::pi * f * h * t + h) / (h * h);
        s[n] = static_cast<float>(v * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 1.5 * t)));
    }
    return s;
}

// ---- The window, against the simulated PC ------------------------------------

class PrepRateTest : public MachineTest, public testing::WithParamInterface<uint16_t> {
protected:
    // Plays a sample file with KLANGOR on the simulated PC and counts the
    // speaker line's rises: every sample whose pulse ends inside its period
    // makes one, except a last one long enough for the driver to turn the
    // speaker off before it ends.
    uint64_t pulses_heard(const std::vector<uint8_t>& samples)
    {
        const std::string path = temp_file("play.raw", samples);
        uint64_t rises = 0;
        pc.record_events(false);
        pc.set_speaker_listener(
            [](void* context, uint64_t, bool high) {
                if (high)
                    ++*static_cast<uint64_t*>(context);
            },
            &rises);
        EXPECT_EQ(run_main({"klangor", std::to_string(GetParam()), path}), 0);
        pc.set_speaker_listener(nullptr, nullptr);
        return rises;
    }
};

// The window's edges play, and one value beyond either edge saturates: the
// window is exactly what the simulated PC plays without saturating.
TEST_P(PrepRateTest, WindowIsWhatThePcPlaysWithoutSaturating)
{
    const prep::Window w = prep::window_for_rate(GetParam());
    ASSERT_LT(w.low, w.high);
    // Each file ends with the widest pulse, which the end cuts short.
    std::vector<uint8_t> edges;
    for (int i = 0; i < 50; ++i)
        edges.push_back(i % 2 == 0 ? w.low : w.high);
    EXPECT_EQ(pulses_heard(edges), edges.size() - 1);

    for (int beyond : {w.low - 1, w.high + 1}) {
        if (beyond < 0 || beyond > 255)
            continue;
        // One value beyond the edge amid values inside: its pulse is lost.
        std::vector<uint8_t> samples(21, w.high);
        samples[10] = static_cast<uint8_t>(beyond);
        EXPECT_EQ(pulses_heard(samples), samples.size() - 2) << "sample value " << beyond;
        EXPECT_FALSE(prep::plays_cleanly(static_cast<uint8_t>(beyond), w)) << beyond;
    }
}

// A full-scale sine through the whole tool: every byte plays as a pulse on
// the simulated PC, and the sine fills most of the window.
TEST_P(PrepRateTest, FullScaleSineFillsTheWindowAndEveryPulsePlays)
{
    const uint16_t rate = GetParam();
    const prep::Window w = prep::window_for_rate(rate);
    std::vector<float> tone = sine(440, 1.0, 0.25);
    const std::string in = temp_file("tone.wav", {});
    write_sound(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, tone);
    const std::string out = temp_file("tone.raw", {});
    const PrepRun r = run_prep({std::to_string(rate), in, out});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<uint8_t> bytes = read_bytes(out);
    ASSERT_NEAR(static_cast<double>(bytes.size()), 0.25 * rate, 1.0);

    for (uint8_t s : bytes)
        ASSERT_TRUE(s >= w.low && s <= w.high) << static_cast<int>(s);
    std::vector<uint8_t> played = bytes;
    played.push_back(w.high);  // cut short by the end
    EXPECT_EQ(pulses_heard(played), bytes.size());

    const double half_window = (w.count_high - w.count_low) / 2.0;
    const SineFit fit = fit_sine(counts(bytes, w), 440, rate);
    EXPECT_GT(fit.amplitude, 0.8 * half_window);
    EXPECT_LE(fit.amplitude, half_window);
}

INSTANTIATE_TEST_SUITE_P(BandEdges, PrepRateTest, testing::ValuesIn(RATES), rate_name);

// ---- Level and centre ----------------------------------------------------------

struct LevelCase {
    const char* name;
    double amplitude;
    double offset;
    bool click;    // one sample at full scale in the middle
    double share;  // of the peak level the sine reaches
    double level_db = 0;
    bool clipped = false;  // some samples held at the peak level
};

const LevelCase LEVELS[] = {
    {"FullScale", 1.0, 0.0, false, 1.0},
    {"Quiet", 0.01, 0.0, false, 1.0},
    {"OffCentre", 0.3, 0.5, false, 1.0},
    // No limiter: the click sets the level, the sine is as loud against it.
    {"OneClick", 0.25, 0.0, true, 0.4},
    {"SixDecibelsDown", 1.0, 0.0, false, 0.5, -6.0206},
    // Twice as loud, held at the peak level: the clipped sine's fundamental
    // is (4 / pi)(pi / 6 - sqrt(3) / 4 + sqrt(3) / 2) = 1.218 of it.
    {"SixDecibelsUpHeldAtThePeak", 1.0, 0.0, false, 1.218, 6.0206, true},
};

class PrepLevelTest : public testing::TestWithParam<LevelCase> {};

// The level comes from the sound's own peaks (and --level), and the peaks'
// middle goes to the window's middle.
TEST_P(PrepLevelTest, SineReachesItsShareOfThePeakLevel)
{
    const LevelCase& c = GetParam();
    const prep::Window w = prep::window_for_rate(11025);
    // Straight at the play rate: the resampler has no part in this.
    std::vector<float> sound = sine(440, c.amplitude, 0.5, c.offset, w.rate_hz);
    if (c.click)
        sound[sound.size() / 2] = 1.0f;
    const prep::MapResult m = prep::map_into_window(sound, w, c.level_db);

    // In widths: the peak level either side of the middle.
    const double peak = prep::peak_level(w) * w.period_clocks;
    const std::vector<uint32_t> pulses = widths(m.samples, w);
    const SineFit fit = fit_sine(std::vector<double>(pulses.begin(), pulses.end()), 440, w.rate_hz);
    EXPECT_NEAR(fit.amplitude, c.share * peak, 0.03 * peak);
    if (!c.click) {
        double mean = 0;
        for (uint32_t p : pulses)
            mean += p;
        mean /= static_cast<double>(pulses.size());
        EXPECT_NEAR(mean, w.period_clocks / 2.0, 1.0);
    }
    if (c.clipped)
        EXPECT_GT(m.limited, sound.size() / 4);
    else
        EXPECT_EQ(m.limited, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sounds, PrepLevelTest, testing::ValuesIn(LEVELS),
                         [](const testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// A pause stays silent: no dither or shaped noise hisses through it, the
// line rests on one pulse width.
TEST(PrepSilence, PauseHoldsOnePulseWidth)
{
    const prep::Window w = prep::window_for_rate(22050);
    std::vector<float> sound = sine(440, 0.5, 0.1, 0, w.rate_hz);
    const size_t pause_begin = sound.size();
    sound.resize(sound.size() + w.rate_hz / 10, 0.0f);
    const std::vector<float> more = sine(440, 0.5, 0.1, 0, w.rate_hz);
    sound.insert(sound.end(), more.begin(), more.end());
    const prep::MapResult m = prep::map_into_window(sound, w);
    // Away from the pause's edges, where the sine's last and first cycles
    // are still near.
    const size_t inside = w.rate_hz / 100;
    const uint8_t rest = m.samples[pause_begin + inside];
    for (size_t i = pause_begin + inside; i < pause_begin + w.rate_hz / 10 - inside; ++i)
        ASSERT_EQ(m.samples[i], rest) << i;
    EXPECT_NEAR(condition_sample(rest, w.conditioning.shift, w.conditioning.offset),
                (w.count_low + w.count_high) / 2.0, 0.5);
}

// ---- The line: model, measure, encoder -------------------------------------------

// The line's spectrum from the widths alone (the series) is the DFT of the
// line rendered clock by clock: for an odd and an even period, widths from
// the narrowest to the whole period. Two bins are also summed directly,
// clock by clock, so that the FFT's own bins are checked too.
TEST(PrepLine, ModelIsTheLineClockByClock)
{
    for (uint16_t rate : {4679, 8000, 22050}) {
        const uint32_t d = PIT_CLOCK_HZ / rate;
        const prep::AnalysisGrid grid = prep::analysis_grid(300, rate);
        std::mt19937 random(rate);
        std::vector<uint32_t> w(grid.length);  // the whole frame: nothing padded
        for (uint32_t& x : w)
            x = 1 + random() % d;
        std::vector<bool> low;
        for (uint32_t x : w)
            for (uint32_t c = 0; c < d; ++c)
                low.push_back(c < x);

        const prep::Spectrum model = prep::line_spectrum_from_widths(w, d, grid);
        const prep::Spectrum clocks = prep::line_spectrum_from_clocks(low, d, grid);
        double error = 0, power = 0;
        for (size_t k = 1; k < grid.bins; ++k) {
            error += std::norm(model[k] - clocks[k]);
            power += std::norm(clocks[k]);
        }
        EXPECT_LT(std::sqrt(error / power), 1e-9) << rate;

        for (size_t k : {size_t{7}, grid.bins - 1}) {
            std::complex<double> direct = 0;
            for (size_t t = 0; t < low.size(); ++t)
                if (low[t])
                    direct += std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k * t % low.size()) /
                                                  static_cast<double>(low.size()));
            EXPECT_LT(std::abs(direct - clocks[k]), 1e-6 * std::abs(direct)) << rate << " bin " << k;
        }
    }
}

// The measure fits the gain (of either sign) and the delay (a fraction of a
// sample), and what is left is the error: noise with other noise added 40 dB
// below it in the voice band scores 40 dB.
TEST(PrepLine, MeasureFitsGainAndDelay)
{
    const uint32_t rate = 11025;
    const size_t n = rate;
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0, 1);
    std::vector<float> sound(n);
    for (float& x : sound)
        x = static_cast<float>(noise(random));
    const prep::AnalysisGrid grid = prep::analysis_grid(n, rate);
    const prep::Spectrum s = prep::sound_spectrum(sound, grid);
    // The line: -3 times the sound, 2.3 samples later, and other noise in
    // the band.
    prep::Spectrum added(grid.bins, 0.0);
    double signal_power = 0, noise_power = 0;
    const size_t first = static_cast<size_t>(std::ceil(prep::VOICE_BAND.low_hz * grid.length / rate));
    const size_t last = static_cast<size_t>(prep::VOICE_BAND.high_hz * grid.length / rate);
    for (size_t k = first; k <= last; ++k) {
        added[k] = {noise(random), noise(random)};
        signal_power += 9 * std::norm(s[k]);
        noise_power += std::norm(added[k]);
    }
    const double scale = std::sqrt(signal_power / noise_power * 1e-4);
    prep::Spectrum line(grid.bins, 0.0);
    for (size_t k = 1; k < grid.bins; ++k)
        line[k] = -3.0 * s[k] * std::polar(1.0, -2 * std::numbers::pi * 2.3 * k / grid.length) + scale * added[k];

    const prep::LineFidelity f = prep::compare_line(line, s, grid);
    EXPECT_NEAR(f.voice.gain, -3.0, 0.01);
    EXPECT_NEAR(f.voice.delay_samples, 2.3, 0.01);
    EXPECT_NEAR(f.voice.snr_db, 40.0, 0.5);
}

// The encoder against plain rounding of the same targets to the nearest
// width, on the line: far closer in the voice band at every rate, and no
// worse in the wide band.
TEST(PrepEncoder, BeatsRoundingOnTheLine)
{
    struct Case {
        uint16_t rate;
        double margin_db;
    };
    for (const Case c : {Case{8000, 10}, Case{11025, 15}, Case{22050, 20}}) {
        const prep::Window w = prep::window_for_rate(c.rate);
        const std::vector<float> sound = chord(0.6, c.rate);
        const prep::LineFidelity encoded = line_fidelity(widths(prep::map_into_window(sound, w).samples, w), sound, w);

        const auto [lo, hi] = std::minmax_element(sound.begin(), sound.end());
        const double centre = (*lo + *hi) / 2, scale = prep::peak_level(w) / ((*hi - *lo) / 2);
        std::vector<uint32_t> rounded;
        for (float x : sound)
            rounded.push_back(static_cast<uint32_t>(std::lround(w.period_clocks * ((x - centre) * scale + 0.5))));
        const prep::LineFidelity plain = line_fidelity(rounded, sound, w);

        EXPECT_GT(encoded.voice.snr_db, plain.voice.snr_db + c.margin_db) << c.rate;
        EXPECT_GT(encoded.wide.snr_db, plain.wide.snr_db) << c.rate;
    }
}

// A weighting far too sharp for a loud tone sets the search ringing until
// the widths pin at the window's edges; the guard does those blocks again
// more mildly.
TEST(PrepEncoder, GuardCatchesDivergence)
{
    const prep::Window w = prep::window_for_rate(22050);
    std::vector<float> tone = sine(1000, 0.9, 0.5, 0, w.rate_hz);
    std::vector<float> targets;
    for (float x : tone)
        targets.push_back(static_cast<float>(x * prep::peak_level(w)));
    prep::EncoderSettings sharp;
    sharp.weighting = {32, 0.0, 1e-6};

    for (bool guard : {false, true}) {
        sharp.guard = guard;
        prep::LineEncoder encoder(w, sharp);
        encoder.push(targets);
        encoder.finish();
        const prep::LineFidelity f = line_fidelity(widths(encoder.output(), w), tone, w);
        const double at_edge = static_cast<double>(encoder.stats().at_edge) / static_cast<double>(targets.size());
        if (guard) {
            EXPECT_GT(encoder.stats().guarded, 0u);
            EXPECT_LT(at_edge, 0.05);
            EXPECT_GT(f.voice.snr_db, 45.0);
        } else {
            // The divergence itself: what the guard is there for.
            EXPECT_GT(at_edge, 0.5);
            EXPECT_LT(f.voice.snr_db, 0.0);
        }
    }
}

// Whatever the guard does again, a width for every target, and one only:
// for whole numbers of its blocks, where the last widths, given out at the
// end, make a block of their own that it may do again too.
TEST(PrepEncoder, OneWidthForEveryTarget)
{
    const prep::Window w = prep::window_for_rate(22050);
    prep::EncoderSettings sharp;
    sharp.weighting = {32, 0.0, 1e-6};
    std::vector<float> targets(18 * 1024);
    for (size_t n = 0; n < targets.size(); ++n)
        targets[n] = static_cast<float>(0.9 * prep::peak_level(w) * std::sin(2 * std::numbers::pi * 1000 * n / 22050));
    for (size_t blocks = 8; blocks <= 18; ++blocks) {
        prep::LineEncoder encoder(w, sharp);
        encoder.push(std::span<const float>(targets).first(blocks * 1024));
        encoder.finish();
        EXPECT_EQ(encoder.output().size(), blocks * 1024);
    }
}

// ---- Reading sound files -------------------------------------------------------

class PrepFileTest : public MachineTest {
protected:
    std::vector<uint8_t> prepared(const std::string& input, uint16_t rate = 8000)
    {
        const std::string out = temp_file("out.raw", {});
        const PrepRun r = run_prep({std::to_string(rate), input, out});
        EXPECT_EQ(r.code, 0) << r.err;
        return read_bytes(out);
    }
    std::string dir() { return std::filesystem::path(temp_file("x", {})).parent_path().string(); }
};

// Channels are mixed to one and the format does not matter: a stereo FLAC
// of a sine in both channels makes the same file as a mono 16-bit WAV.
TEST_F(PrepFileTest, ChannelsMixedAndFormatsAlike)
{
    const std::vector<float> mono = sine(300, 0.5, 0.3);
    std::vector<float> stereo;
    for (float s : mono)
        stereo.insert(stereo.end(), {s, s});
    const std::string wav = temp_file("mono.wav", {});
    const std::string flac = temp_file("stereo.flac", {});
    write_sound(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, mono);
    write_sound(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, stereo);
    const std::vector<uint8_t> a = prepared(wav);
    EXPECT_NEAR(static_cast<double>(a.size()), 0.3 * 8000, 1.0);
    EXPECT_EQ(a, prepared(flac));
}

// Read in blocks, twice, and written as it comes: the same bytes as the
// whole sound made at once, from a file and from a pipe (which is read
// once and held), for a sound long enough for many blocks of both the
// reader and the encoder.
TEST_F(PrepFileTest, StreamedAsMadeWhole)
{
    std::vector<float> sound = chord(2.0, SOURCE_RATE);
    const std::string in = temp_file("in.wav", {});
    write_sound(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, sound);
    const uint16_t rate = 11025;

    prep::Sound whole;
    const int fd = open(in.c_str(), O_RDONLY);
    ASSERT_EQ(prep::read_sound(fd, rate, &whole).status, prep::ReadStatus::ok);
    close(fd);
    const std::vector<uint8_t> expected = prep::map_into_window(whole.samples, prep::window_for_rate(rate)).samples;

    EXPECT_EQ(prepared(in, rate), expected);

    const std::string fifo = dir() + "/pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        std::ofstream(fifo, std::ios::binary) << std::ifstream(in, std::ios::binary).rdbuf();
    });
    const std::vector<uint8_t> piped = prepared(fifo, rate);
    writer.join();
    EXPECT_EQ(piped, expected);
}

// An input that is not a file is kept up to a limit and no further: an
// endless one (/dev/zero) filled the temporary folder before. At the
// limit it is whole; a byte beyond, it is refused and its copy gone.
TEST(PrepSpool, KeptUpToTheLimit)
{
    constexpr uint64_t LIMIT = 200000;
    for (const uint64_t length : {LIMIT, LIMIT + 1}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::thread writer([&] {
            const std::vector<char> bytes(length, 'x');
            // (All of it is in the pipe before the last read, which ends
            // the copy: no write meets a closed pipe.)
            EXPECT_TRUE(write_all(ends[1], bytes.data(), bytes.size()));
            close(ends[1]);
        });
        std::string reason;
        const int fd = prep::rereadable_input(ends[0], &reason, LIMIT);
        if (length == LIMIT) {
            ASSERT_GE(fd, 0) << reason;
            EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(LIMIT));
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(reason, "it goes on beyond 200000 bytes, the most kept of an input that is not a file "
                              "(give it as a file)");
        }
        writer.join();
    }
}

TEST_F(PrepFileTest, ReportsLengthWindowAndLevel)
{
    const std::string in = temp_file("in.wav", {});
    write_sound(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, sine(440, 0.5, 0.5));
    const std::string out = temp_file("out.raw", {});
    PrepRun r = run_prep({"22050", in, out});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, out +
                         ": 11025 samples (0.50 s at 22050 Hz), window 25 to 128 (pulses of 2 to 53 of 54 timer "
                         "clocks), level 0.0 dB, 0 samples held at the peak level (0.00 %)\n");
    EXPECT_EQ(r.err, "");
    r = run_prep({"--level", "+3.5", "22050", in, out});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("level 3.5 dB, "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(", 0 samples held"), std::string::npos) << r.out;
}

// A WAV file cut short (its header promises more than it holds) is
// prepared as far as it goes, with a warning that says how far, and exit
// code 0; a stream's header, which promises nothing, gets no warning.
TEST_F(PrepFileTest, WavCutShortIsSaidAndPrepared)
{
    const std::string whole = temp_file("whole.wav", {});
    write_sound(whole, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, sine(440, 0.5, 0.5));
    std::vector<uint8_t> bytes = read_bytes(whole);
    ASSERT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    const size_t header = 44;
    const size_t kept = header + 2 * static_cast<size_t>(0.2 * SOURCE_RATE);
    struct Case {
        const char* what;
        size_t length;
        uint32_t data_size;  // 0: as written
        std::string warning;
    };
    const Case cases[] = {
        {"cut short", kept, 0, "the file ends early: 0.20 s of sound read of the 0.50 s its header announces"},
        {"a stream's header", kept, 0xFFFFFFFFu, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.length));
        if (c.data_size != 0)
            for (int i = 0; i < 4; ++i)
                cut[40 + i] = static_cast<uint8_t>(c.data_size >> (8 * i));
        const std::string in = temp_file("cut.wav", cut);
        const std::string out = temp_file("out.raw", {});
        const PrepRun r = run_prep({"11025", in, out});
        EXPECT_EQ(r.code, 0) << c.what;
        EXPECT_EQ(r.err, c.warning.empty() ? "" : "klangor-prep: warning: " + in + ": " + c.warning + "\n") << c.what;
        EXPECT_NEAR(static_cast<double>(read_bytes(out).size()), 0.2 * 11025, 2) << c.what;
    }
}

// --check with the original: how close the line comes to it, in both bands;
// a level above the peaks' costs in the voice band.
TEST_F(PrepFileTest, CheckAgainstTheOriginal)
{
    const std::string in = temp_file("in.wav", {});
    write_sound(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, chord(1.0, SOURCE_RATE));
    auto voice_db = [&](const std::vector<std::string>& level) {
        const std::string raw = temp_file("chord.raw", {});
        std::vector<std::string> args = level;
        args.insert(args.end(), {"11025", in, raw});
        EXPECT_EQ(run_prep(args).code, 0);
        const PrepRun r = run_prep({"--check", "11025", raw, in});
        EXPECT_EQ(r.code, 0) << r.err;
        const std::string head = raw + " against " + in + ": the line's signal-to-error ";
        const size_t at = r.out.find(head);
        EXPECT_NE(at, std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" dB in the voice band (300-3400 Hz), "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" dB in the wide band (60-3800 Hz)\n"), std::string::npos) << r.out;
        return at == std::string::npos ? 0.0 : std::atof(r.out.c_str() + at + head.size());
    };
    const double plain = voice_db({});
    EXPECT_GT(plain, 40.0);
    EXPECT_LT(voice_db({"--level", "6"}), plain - 10);
}

// At 22050 Hz a sample s conditions into ceil(s / 2) - 12: 24 gives 0
// (65536), 25 the shortest pulse, 128 the longest, 129 the whole period.
TEST_F(PrepFileTest, CheckCountsSaturatingSamples)
{
    const std::string raw = temp_file("old.raw", {24, 25, 128, 129, 0, 255, 100});
    const PrepRun r = run_prep({"--check", "22050", raw});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, raw + ": 4 of 7 samples (57.1 %) saturate at 22050 Hz; window without saturation: 25 to 128\n");
}

TEST_F(PrepFileTest, HelpAndVersion)
{
    EXPECT_EQ(run_prep({"--version"}).out, std::string("klangor-prep ") + KLANGOR_VERSION + "\n");
    const PrepRun help = run_prep({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage: klangor-prep [--level DB] RATE INPUT OUTPUT"), std::string::npos);
}

// ---- Errors: one line, a code, nothing left behind --------------------------------

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;  // "IN": a sound file, "DIR/": the test's folder
    int code;
};

const ErrorCase ERRORS[] = {
    {"NoArguments", {}, EXIT_BAD_ARGUMENTS},
    {"TwoArguments", {"8000", "IN"}, EXIT_BAD_ARGUMENTS},
    {"UnknownOption", {"--fast", "IN", "DIR/out.raw"}, EXIT_BAD_ARGUMENTS},
    {"RateBelow", {"4678", "IN", "DIR/out.raw"}, EXIT_BAD_ARGUMENTS},
    {"RateAbove", {"22051", "IN", "DIR/out.raw"}, EXIT_BAD_ARGUMENTS},
    {"RateWithUnit", {"8000Hz", "IN", "DIR/out.raw"}, EXIT_BAD_ARGUMENTS},
    {"OutputIsInput", {"8000", "IN", "IN"}, EXIT_BAD_ARGUMENTS},
    {"OutputIsInputByAnotherName", {"8000", "IN", "DIR/link.wav"}, EXIT_BAD_ARGUMENTS},
    {"InputMissing", {"8000", "DIR/none.wav", "DIR/out.raw"}, EXIT_NO_INPUT},
    {"InputNotSound", {"8000", "DIR/text.wav", "DIR/out.raw"}, EXIT_BAD_INPUT},
    {"InputEmpty", {"8000", "DIR/empty.wav", "DIR/out.raw"}, EXIT_BAD_INPUT},
    {"OutputFolderMissing", {"8000", "IN", "DIR/none/out.raw"}, EXIT_CANNOT_WRITE},
    {"OutputIsAFolder", {"8000", "IN", "DIR/folder"}, EXIT_CANNOT_WRITE},
    {"LevelNotANumber", {"--level", "loud", "8000", "IN", "DIR/out.raw"}, EXIT_BAD_ARGUMENTS},
    {"LevelWithUnit", {"--level", "3dB", "8000", "IN", "DIR/out.raw"}, EXIT_BAD_ARGUMENTS},
    {"LevelAbove", {"--level", "20.5", "8000", "IN", "DIR/out.raw"}, EXIT_BAD_ARGUMENTS},
    {"LevelWithoutValue", {"--level"}, EXIT_BAD_ARGUMENTS},
    {"CheckRateBad", {"--check", "99", "IN"}, EXIT_BAD_ARGUMENTS},
    {"CheckFileMissing", {"--check", "8000", "DIR/none.raw"}, EXIT_NO_INPUT},
    // (text.wav as the sample file: ten bytes, taken as samples.)
    {"CheckOriginalMissing", {"--check", "8000", "DIR/text.wav", "DIR/none.wav"}, EXIT_NO_INPUT},
    {"CheckOriginalNotSound", {"--check", "8000", "DIR/text.wav", "DIR/text.wav"}, EXIT_BAD_INPUT},
    {"CheckOriginalEmpty", {"--check", "8000", "DIR/text.wav", "DIR/empty.wav"}, EXIT_BAD_INPUT},
    // The user's text with a line end in it stays on the one line, escaped.
    {"RateWithLineEnd", {"80\n00", "IN", "DIR/out.raw"}, EXIT_BAD_ARGUMENTS},
    {"LevelWithLineEnd", {"--level", "3\n", "8000", "IN", "DIR/out.raw"}, EXIT_BAD_ARGUMENTS},
    {"OptionWithLineEnd", {"--fa\nst", "IN", "DIR/out.raw"}, EXIT_BAD_ARGUMENTS},
    {"InputWithLineEnd", {"8000", "DIR/no\nne.wav", "DIR/out.raw"}, EXIT_NO_INPUT},
    {"OutputWithLineEnd", {"8000", "IN", "DIR/no\nne/out.raw"}, EXIT_CANNOT_WRITE},
};

class PrepErrorTest : public PrepFileTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(PrepErrorTest, OneLineACodeAndNothingLeftBehind)
{
    const std::string in = temp_file("in.wav", {});
    write_sound(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, sine(440, 0.5, 0.1));
    const std::string d = dir();
    ASSERT_EQ(link(in.c_str(), (d + "/link.wav").c_str()), 0);
    temp_file("text.wav", {'n', 'o', 't', ' ', 's', 'o', 'u', 'n', 'd', '\n'});
    write_sound(d + "/empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, {});
    std::filesystem::create_directory(d + "/folder");
    const std::vector<uint8_t> before = read_bytes(in);

    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        if (a == "IN")
            a = in;
        else if (a.rfind("DIR/", 0) == 0)
            a = d + a.substr(3);
        args.push_back(a);
    }
    const PrepRun r = run_prep(args);
    EXPECT_EQ(r.code, GetParam().code);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.rfind("klangor-prep: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;

    EXPECT_EQ(read_bytes(in), before);
    EXPECT_TRUE(std::filesystem::is_directory(d + "/folder"));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty.wav", "folder", "in.wav", "link.wav", "text.wav", "x"}));
}

// The output is whole even when the report line cannot be written; the
// code tells that the report was lost.
TEST_F(PrepFileTest, ReportThatCannotBeWrittenIs74)
{
    const std::string in = temp_file("in.wav", {});
    write_sound(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, sine(440, 0.5, 0.1));
    const std::string out = temp_file("out.raw", {});
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::string args[] = {"klangor-prep", "8000", in, out};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    char* err_text = nullptr;
    size_t err_size = 0;
    std::FILE* err = open_memstream(&err_text, &err_size);
    EXPECT_EQ(prep_main(4, argv, full, err), EXIT_OUTPUT_FAILED);
    std::fclose(err);
    std::fclose(full);
    EXPECT_EQ(std::string(err_text), "klangor-prep: error writing standard output: No space left on device\n");
    std::free(err_text);
    EXPECT_EQ(read_bytes(out).size(), 800u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrepErrorTest, testing::ValuesIn(ERRORS),
                         [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// ---- Sound files no sound is made of --------------------------------------------

// A float WAV of a quiet sine with one sample changed, `channels` alike.
std::vector<float> sine_with(float odd, int channels = 1)
{
    std::vector<float> frames;
    for (float v : sine(440, 0.5, 0.1))
        frames.insert(frames.end(), static_cast<size_t>(channels), v);
    frames[100 * static_cast<size_t>(channels)] = odd;
    return frames;
}

struct BadSoundCase {
    const char* name;
    int channels;
    int rate;
    std::vector<float> frames;
    const char* message;  // what the line says after "INPUT: "
};

// Each of these crashed klangor-prep, or took memory without bound, before
// it refused them. Two channels at +-3e38 overflowed a float sum.
const BadSoundCase BAD_SOUNDS[] = {
    {"NotANumber", 1, SOURCE_RATE, sine_with(NAN), "its sample at frame 100 is NaN, not a number a sound can hold"},
    {"Infinite", 1, SOURCE_RATE, sine_with(-INFINITY), "its sample at frame 100 is infinite, not a number"},
    {"NearTheFloatLimit", 2, SOURCE_RATE, sine_with(3e38f, 2), "its sample at frame 100 is 3e+38, beyond the 1e+20"},
    {"OneHertz", 1, 1, {0.1f, 0.2f}, "its sample rate, 1 Hz, is below any sound's (1000 Hz at the least)"},
    {"BelowTheFloor", 1, 999, sine(440, 0.5, 0.1), "its sample rate, 999 Hz, is below"},
};

class PrepBadSoundTest : public PrepFileTest, public testing::WithParamInterface<BadSoundCase> {};

// Refused with one line and 65, as prepared and as the original of
// --check, and no output left.
TEST_P(PrepBadSoundTest, RefusedInOneLine)
{
    const BadSoundCase& c = GetParam();
    const std::string in = temp_file("bad.wav", {});
    write_sound(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.channels, c.frames, c.rate);
    const std::string out = dir() + "/out.raw";
    const std::string expected = "klangor-prep: " + in + ": " + c.message;
    PrepRun r = run_prep({"8000", in, out});
    EXPECT_EQ(r.code, EXIT_BAD_INPUT);
    EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));

    const std::string raw = temp_file("samples.raw", std::vector<uint8_t>(800, 100));
    r = run_prep({"--check", "8000", raw, in});
    EXPECT_EQ(r.code, EXIT_BAD_INPUT);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, PrepBadSoundTest, testing::ValuesIn(BAD_SOUNDS),
                         [](const testing::TestParamInfo<BadSoundCase>& info) { return std::string(info.param.name); });

// Denormal samples (about 1e-40) are silence, as zeros are: the window's
// middle throughout, not a sound scaled up to full scale.
TEST_F(PrepFileTest, DenormalSoundIsSilence)
{
    const std::string zeros = temp_file("zeros.wav", {});
    const std::string tiny = temp_file("tiny.wav", {});
    write_sound(zeros, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, std::vector<float>(4410, 0.0f));
    std::vector<float> denormal = sine(440, 1e-40, 0.1);
    write_sound(tiny, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, denormal);
    const std::vector<uint8_t> silence = prepared(zeros);
    ASSERT_EQ(silence.size(), 800u);
    EXPECT_EQ(std::count(silence.begin(), silence.end(), silence[0]), 800);
    EXPECT_EQ(prepared(tiny), silence);
}

// --check against an original with no sound in the band gives no figure
// ("-inf dB" before) and says so as a failure.
TEST_F(PrepFileTest, CheckAgainstSilenceIsNoFigure)
{
    const std::string zeros = temp_file("zeros.wav", {});
    write_sound(zeros, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, std::vector<float>(4410, 0.0f));
    const std::string raw = temp_file("samples.raw", std::vector<uint8_t>(800, 100));
    const PrepRun r = run_prep({"--check", "8000", raw, zeros});
    EXPECT_EQ(r.code, EXIT_BAD_INPUT);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "klangor-prep: " + zeros + ": no signal-to-error to give: the original is silent in the voice band\n");
}

}  // namespace
