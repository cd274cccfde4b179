// The program's run on the simulated PC written to a WAV file by the host
// programs' sound path (SpeakerAudio): the file's format, its length (the
// whole run in virtual time, chunk gaps included), and what it holds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <vector>

#include "host/speaker_audio.h"
#include "tests/machine_fixture.h"
#include "tests/signal.h"

namespace {

struct Wav {
    uint16_t channels = 0;
    uint16_t bits = 0;
    uint32_t rate_hz = 0;
    std::vector<int16_t> samples;
};

// Reads the RIFF chunks itself, so the check does not rest on the library
// that wrote the file.
Wav read_wav(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Wav wav;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return wav;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        const char* body = bytes.data() + at + 8;
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) {
            std::memcpy(&wav.channels, body + 2, 2);
            std::memcpy(&wav.rate_hz, body + 4, 4);
            std::memcpy(&wav.bits, body + 14, 2);
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            wav.samples.resize(size / 2);
            std::memcpy(wav.samples.data(), body, wav.samples.size() * 2);
        }
        at += 8 + size + (size & 1);
    }
    return wav;
}

class RenderWavTest : public MachineTest {
protected:
    // Runs the program with its sound going to a WAV file as fast as the
    // host can; returns the file's contents.
    Wav play_to_wav(uint16_t rate, const std::vector<uint8_t>& samples, bool speaker_model)
    {
        const std::string raw = temp_file("in.raw", samples);
        const std::string wav_path = temp_file("out.wav", {});
        pc.record_events(false);
        {
            audio::SpeakerAudioOptions options;
            options.sound_card = false;
            options.real_pace = false;
            options.speaker_model = speaker_model;
            options.wav_path = wav_path;
            audio::SpeakerAudio sound(pc, options);
            EXPECT_TRUE(sound.ok()) << sound.error();
            EXPECT_EQ(run_main({"klangor", std::to_string(rate), raw}), 0);
            end_clock_ = pc.clock();
        }
        return read_wav(wav_path);
    }

    uint64_t end_clock_ = 0;
};

std::vector<uint8_t> tone(double hz, uint32_t rate, uint32_t count)
{
    std::vector<uint8_t> s(count);
    for (uint32_t n = 0; n < count; ++n)
        s[n] = static_cast<uint8_t>(std::lround(127.5 + 120.0 * std::sin(2.0 * std::numbers::pi * hz * n / rate)));
    return s;
}

TEST_F(RenderWavTest, HoldsTheToneAndTheCarrierAtThePlayRate)
{
    const Wav wav = play_to_wav(11025, tone(1000.0, 11025, 11025), true);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.bits, 16);
    ASSERT_EQ(wav.rate_hz, 48000u);
    // The whole run in virtual time, and the speaker's 20 ms of decay.
    const double run_samples = static_cast<double>(end_clock_) * 48000.0 / PIT_CLOCK_HZ + 960.0;
    EXPECT_NEAR(static_cast<double>(wav.samples.size()), run_samples, 2.0);

    // The driver runs at 1193180 / 108 Hz, a little above 11025: the tone
    // comes out that much higher, and the carrier sits at that rate.
    const double actual_rate = PIT_CLOCK_HZ / 108.0;
    const double tone_hz = 1000.0 * actual_rate / 11025.0;
    const size_t end = wav.samples.size() - 48000 / 10;
    const size_t begin = end - 48000 / 2;
    const double quiet = amplitude_at(wav.samples, begin, end, 1500.0, 48000);
    EXPECT_GT(amplitude_at(wav.samples, begin, end, tone_hz, 48000), 30 * quiet);
    EXPECT_GT(amplitude_at(wav.samples, begin, end, actual_rate, 48000), 30 * quiet);
}

TEST_F(RenderWavTest, KeepsTheGapBetweenChunks)
{
    // Two full chunks: the second is read while the speaker is off, and the
    // line rests low for that long.
    const uint32_t count = 2 * CHUNK_BYTES;
    const Wav wav = play_to_wav(22050, tone(440.0, 22050, count), false);
    ASSERT_EQ(wav.rate_hz, 48000u);
    size_t longest = 0, longest_end = 0, run = 0;
    for (size_t n = 48000; n < wav.samples.size(); ++n) {
        run = wav.samples[n] == 0 ? run + 1 : 0;
        if (run > longest) {
            longest = run;
            longest_end = n;
        }
    }
    // Reading 256 KiB takes about 55 ms of the simulated PC's time; the
    // second read starts after the first one and the first chunk's 262144
    // samples at 1193180 / 54 Hz.
    const double read_s = static_cast<double>(sim::read_clocks(CHUNK_BYTES)) / PIT_CLOCK_HZ;
    const double first_chunk_s = CHUNK_BYTES * 54.0 / PIT_CLOCK_HZ;
    EXPECT_NEAR(static_cast<double>(longest) / 48000.0, read_s, 0.01);
    EXPECT_NEAR(static_cast<double>(longest_end - longest) / 48000.0, read_s + first_chunk_s, 0.01);
}

}  // namespace

namespace {

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// The sound path only listens: every event of a run, to the clock, is the
// same with a WAV file written beside it, on the host build and with
// KLANGOR.COM on the emulated processor.
TEST_F(RenderWavTest, WritingTheSoundChangesNoClockOfTheRun)
{
    const std::string raw = temp_file("listen.raw", random_bytes(40000, 7));
    for (const std::string& com : {std::string(), std::string(KLANGOR_COM_PATH)}) {
        SCOPED_TRACE(com.empty() ? "host build" : "KLANGOR.COM");
        std::string traces[2];
        for (int with_wav = 0; with_wav < 2; ++with_wav) {
            const std::string trace = temp_file("listen" + std::to_string(with_wav) + ".txt", {});
            std::string command = std::string(KLANGOR_SIM_PROGRAM) + " --fast --trace " + trace;
            if (!com.empty())
                command += " --com " + com;
            if (with_wav != 0)
                command += " --wav " + temp_file("listen.wav", {});
            command += " 22050 " + raw + " >/dev/null";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            traces[with_wav] = read_text(trace);
        }
        EXPECT_GT(traces[0].size(), 40000u * 10);
        EXPECT_TRUE(traces[0] == traces[1]);
    }
}
