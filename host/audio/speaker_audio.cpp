#include "host/audio/speaker_audio.h"

#include <cstdio>

namespace audio {

namespace {

// After the program has switched the speaker off, the cone still swings out
// for a few milliseconds; the run's sound ends after that.
constexpr uint64_t DECAY_CLOCKS = PIT_INPUT_CLOCK_HZ / 50;  // 20 ms

}  // namespace

SpeakerAudio::SpeakerAudio(sim::Pc& pc, const SpeakerAudioOptions& options) : pc_(pc)
{
    if (!options.wav_path.empty() && !wav_.open(options.wav_path, DEFAULT_OUTPUT_RATE_HZ)) {
        error_ = "cannot write " + options.wav_path + ": " + wav_.error();
        return;
    }
    uint32_t rate_hz = DEFAULT_OUTPUT_RATE_HZ;
    if (options.sound_card) {
        if (!output_.open_device(DEFAULT_OUTPUT_RATE_HZ)) {
            std::fprintf(stderr, "%s: no sound device (%s); playing silently at the real pace\n",
                         options.program_name.c_str(), output_.why_not().c_str());
        }
        rate_hz = output_.rate_hz();
    } else {
        output_.open_without_device(rate_hz, options.real_pace ? SoundOutput::Pacing::RealTime
                                                               : SoundOutput::Pacing::None);
    }
    // A file is always written at 48 kHz; a device that wants another rate
    // gets its own rendering only when there is no file (one renderer).
    if (wav_.is_open()) {
        rate_hz = DEFAULT_OUTPUT_RATE_HZ;
    }
    renderer_ = std::make_unique<SpeakerRenderer>(RendererConfig{rate_hz, options.speaker_model}, pc_.clock());
    pc_.set_speaker_listener(&SpeakerAudio::on_level, this);
    pc_.set_periodic(PUSH_INTERVAL_CLOCKS, &SpeakerAudio::on_interval, this);
}

SpeakerAudio::~SpeakerAudio()
{
    finish();
}

void SpeakerAudio::on_level(void* self, uint64_t clock, bool high)
{
    static_cast<SpeakerAudio*>(self)->renderer_->set_level(clock, high);
}

void SpeakerAudio::on_interval(void* self, uint64_t clock)
{
    auto* audio = static_cast<SpeakerAudio*>(self);
    // A pulse that ended since the last port write is only reported when
    // asked for; it must be in before the samples around it are handed out.
    audio->pc_.sync_speaker();
    audio->push(clock, false);
}

void SpeakerAudio::push(uint64_t clock, bool final)
{
    pending_.clear();
    if (final) {
        renderer_->finish(clock, pending_);
    } else {
        renderer_->render_until(clock, pending_);
    }
    if (wav_.is_open() && !wav_.write(pending_) && error_.empty()) {
        error_ = "writing the WAV file failed: " + wav_.error();
    }
    if (output_.rate_hz() == renderer_->output_rate_hz()) {
        output_.play(pending_);
    }
}

void SpeakerAudio::finish()
{
    if (finished_ || renderer_ == nullptr) {
        return;
    }
    finished_ = true;
    pc_.set_periodic(0, nullptr, nullptr);
    pc_.sync_speaker();
    pc_.set_speaker_listener(nullptr, nullptr);
    push(pc_.clock() + DECAY_CLOCKS, true);
    wav_.close();
    output_.drain();
}

}  // namespace audio
