// The simulated PC's speaker made audible: hears the speaker line of a
// sim::Pc, renders it, and sends it to the sound card and/or a WAV file as
// the program runs. It also paces the PC: by the sound card when there is
// one, by the wall clock otherwise, or not at all when only a file is written
// as fast as possible.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/sound_output.h"
#include "speaker/speaker_renderer.h"
#include "speaker/wav_writer.h"
#include "sim/pc.h"

namespace audio {

struct SpeakerAudioOptions {
    bool sound_card = true;     // play through the default audio device
    bool real_pace = true;      // without a sound card: keep to the wall clock
    bool speaker_model = true;  // the cone and case filter
    std::string wav_path;       // also write the run here (empty: no file)
    // Names the program in the one-line notice about a missing device.
    std::string program_name = "klangor";
};

class SpeakerAudio {
public:
    // Starts hearing `pc` from its present clock. Fails (error() tells why)
    // only when the WAV file cannot be created; a later failure to write it
    // is kept for error() too, and the run goes on. The sound card is opened
    // when the speaker first moves, so a run that never plays (a usage
    // error, say) neither waits for it nor hears about it; a missing device
    // is reported then, in one line on standard error, and the run goes on
    // silently at the real pace.
    SpeakerAudio(sim::Pc& pc, const SpeakerAudioOptions& options);
    // Renders the rest of the run plus the speaker's short decay, closes the
    // file and waits until the sound card has played everything.
    ~SpeakerAudio();
    SpeakerAudio(const SpeakerAudio&) = delete;
    SpeakerAudio& operator=(const SpeakerAudio&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Ends the run now (what the destructor does, once).
    void finish();

    // For the sound card's report, after finish(): underruns, and how long
    // after the speaker first moved the device first took sound (negative
    // when it never did).
    uint64_t underruns() const { return output_.underruns(); }
    SoundOutput::Pacing pacing() const { return output_.pacing(); }
    double first_sound_ms() const;
    // The same counted from this object's making, which the host programs
    // do first thing: start to first sound, whatever the program did before
    // it moved the speaker (reading its first chunk, above all).
    double first_sound_since_start_ms() const;

    // Virtual time between two pushes of rendered sound.
    static constexpr uint64_t PUSH_INTERVAL_CLOCKS = PIT_CLOCK_HZ / 200;  // 5 ms

private:
    static void on_level(void* self, uint64_t clock, bool high);
    static void on_interval(void* self, uint64_t clock);
    void push(uint64_t clock, bool final);

    sim::Pc& pc_;
    SoundOutput output_;
    std::unique_ptr<SpeakerRenderer> renderer_;
    WavWriter wav_;
    std::vector<int16_t> pending_;
    std::string error_;
    bool finished_ = false;
    bool open_device_on_first_edge_ = false;
    std::string program_name_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point first_edge_;
};

}  // namespace audio
