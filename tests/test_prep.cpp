// klangor-prep: the window of sample values that play without saturating
// (checked by playing them on the simulated PC), sound mapped into it, the
// reading of sound files, and the command line's reports and errors.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "host/prep/prep.h"
#include "host/prep/prep_cli.h"
#include "tests/machine_fixture.h"

namespace {

// Rates at the conditioning's band edges and in between.
const uint16_t kRates[] = {4679, 4805, 4806, 8000, 9394, 9395, 11025, 13546, 13547, 22050};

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
void write_sound(const std::string& path, int format, int channels, const std::vector<float>& frames)
{
    SF_INFO info{};
    info.samplerate = SOURCE_RATE;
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
    // Dither and shaped quantisation noise, and nothing else.
    EXPECT_LT(fit.residual_rms, 2.0);
}

INSTANTIATE_TEST_SUITE_P(BandEdges, PrepRateTest, testing::ValuesIn(kRates), rate_name);

// ---- Level, centre and limiter -------------------------------------------------

struct LevelCase {
    const char* name;
    double amplitude;
    double offset;
    bool click;  // one sample at full scale in the middle
};

const LevelCase kLevels[] = {
    {"FullScale", 1.0, 0.0, false},
    {"Quiet", 0.01, 0.0, false},
    {"OffCentre", 0.3, 0.5, false},
    {"OneClick", 0.25, 0.0, true},
};

class PrepLevelTest : public testing::TestWithParam<LevelCase> {};

// The level comes from the sound itself, its peaks go to the window's
// middle, and a click does not make the rest quiet: the limiter takes it.
TEST_P(PrepLevelTest, SineFillsTheWindowWhateverItsLevel)
{
    const LevelCase& c = GetParam();
    const prep::Window w = prep::window_for_rate(11025);
    // Straight at the play rate: the resampler has no part in this.
    std::vector<float> sound = sine(440, c.amplitude, 0.5, c.offset, w.rate_hz);
    if (c.click)
        sound[sound.size() / 2] = 1.0f;
    const prep::MapResult m = prep::map_into_window(sound, w);

    const double half_window = (w.count_high - w.count_low) / 2.0;
    const SineFit fit = fit_sine(counts(m.samples, w), 440, w.rate_hz);
    EXPECT_GT(fit.amplitude, 0.8 * half_window);
    double mean = 0;
    for (double v : counts(m.samples, w))
        mean += v;
    mean /= static_cast<double>(m.samples.size());
    EXPECT_NEAR(mean, (w.count_low + w.count_high) / 2.0, 1.0);
    if (c.click) {
        // Turned down for a moment around the click, not for long.
        EXPECT_GT(m.limited, 0u);
        EXPECT_LT(m.limited, w.rate_hz / 20u);
    } else {
        EXPECT_EQ(m.limited, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Sounds, PrepLevelTest, testing::ValuesIn(kLevels),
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

// Where the rate leaves room above the voice band, the quantisation noise of
// the written file sits mostly there: its level per hertz in 300-3400 Hz is
// well below that from 5 kHz up.
TEST(PrepNoiseShaping, NoiseLeavesTheVoiceBand)
{
    for (uint16_t rate : {11025, 22050}) {
        const prep::Window w = prep::window_for_rate(rate);
        const prep::MapResult m = prep::map_into_window(sine(440, 1.0, 0.5, 0, rate), w);
        // The noise: what is left once the sine is taken out.
        const std::vector<double> x = fit_sine(counts(m.samples, w), 440, rate).residual;

        auto mean_power = [&](double from_hz, double to_hz) {
            double sum = 0;
            int probes = 0;
            for (double hz = from_hz; hz <= to_hz; hz += 100, ++probes) {
                double re = 0, im = 0;
                for (size_t n = 0; n < x.size(); ++n) {
                    re += x[n] * std::cos(2 * std::numbers::pi * hz * n / rate);
                    im -= x[n] * std::sin(2 * std::numbers::pi * hz * n / rate);
                }
                sum += re * re + im * im;
            }
            return sum / probes;
        };
        const double voice = mean_power(300, 3400);
        const double above = mean_power(5000, rate / 2.0 - 100);
        EXPECT_LT(10 * std::log10(voice / above), -10.0) << rate;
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

TEST_F(PrepFileTest, ReportsLengthWindowAndLimiter)
{
    const std::string in = temp_file("in.wav", {});
    write_sound(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, sine(440, 0.5, 0.5));
    const std::string out = temp_file("out.raw", {});
    const PrepRun r = run_prep({"22050", in, out});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, out +
                         ": 11025 samples (0.50 s at 22050 Hz), window 25 to 128 (pulses of 2 to 53 of 54 timer "
                         "clocks), limiter touched 0 samples (0.00 %)\n");
    EXPECT_EQ(r.err, "");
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
    EXPECT_NE(help.out.find("Usage: klangor-prep RATE INPUT OUTPUT"), std::string::npos);
}

// ---- Errors: one line, a code, nothing left behind --------------------------------

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;  // "IN": a sound file, "DIR/": the test's folder
    int code;
};

const ErrorCase kErrors[] = {
    {"NoArguments", {}, PREP_EXIT_USAGE},
    {"TwoArguments", {"8000", "IN"}, PREP_EXIT_USAGE},
    {"UnknownOption", {"--fast", "IN", "DIR/out.raw"}, PREP_EXIT_USAGE},
    {"RateBelow", {"4678", "IN", "DIR/out.raw"}, PREP_EXIT_USAGE},
    {"RateAbove", {"22051", "IN", "DIR/out.raw"}, PREP_EXIT_USAGE},
    {"RateWithUnit", {"8000Hz", "IN", "DIR/out.raw"}, PREP_EXIT_USAGE},
    {"OutputIsInput", {"8000", "IN", "IN"}, PREP_EXIT_USAGE},
    {"OutputIsInputByAnotherName", {"8000", "IN", "DIR/link.wav"}, PREP_EXIT_USAGE},
    {"InputMissing", {"8000", "DIR/none.wav", "DIR/out.raw"}, PREP_EXIT_NO_INPUT},
    {"InputNotSound", {"8000", "DIR/text.wav", "DIR/out.raw"}, PREP_EXIT_BAD_INPUT},
    {"InputEmpty", {"8000", "DIR/empty.wav", "DIR/out.raw"}, PREP_EXIT_BAD_INPUT},
    {"OutputFolderMissing", {"8000", "IN", "DIR/none/out.raw"}, PREP_EXIT_CANNOT_WRITE},
    {"OutputIsAFolder", {"8000", "IN", "DIR/folder"}, PREP_EXIT_CANNOT_WRITE},
    {"CheckRateBad", {"--check", "99", "IN"}, PREP_EXIT_USAGE},
    {"CheckFileMissing", {"--check", "8000", "DIR/none.raw"}, PREP_EXIT_NO_INPUT},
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
    EXPECT_EQ(prep_main(4, argv, full, err), PREP_EXIT_IO_ERROR);
    std::fclose(err);
    std::fclose(full);
    EXPECT_EQ(std::string(err_text), "klangor-prep: error writing standard output: No space left on device\n");
    std::free(err_text);
    EXPECT_EQ(read_bytes(out).size(), 800u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrepErrorTest, testing::ValuesIn(kErrors),
                         [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

}  // namespace
