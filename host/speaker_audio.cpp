#include "host/speaker_audio.h"

#include <cstdio>

namespace audio {

SpeakerAudio::SpeakerAudio(sim::Pc& pc, const SpeakerAudioOptions& options) : pc_(pc)
{
    if (!options.wav_path.empty() && !wav_.open(options.wav_path, DEFAULT_OUTPUT_RATE_HZ)) {
        error_ = wav_.error();
        return;
    }
    // Until the sound card is open (or if there is none), the wall clock
    // paces the run.
    output_.open_without_device(DEFAULT_OUTPUT_RATE_HZ, options.sound_card || options.real_pace
                                                            ? SoundOutput::Pacing::RealTime
                                                            : SoundOutput::Pacing::None);
    open_device_on_first_edge_ = options.sound_card;
    program_name_ = options.program_name;
    renderer_ = std::make_unique<SpeakerRenderer>(RendererConfig{DEFAULT_OUTPUT_RATE_HZ, options.speaker_model},
                                                  pc_.clock());
    pc_.set_speaker_listener(&SpeakerAudio::on_level, this);
    pc_.set_periodic(PUSH_INTERVAL_CLOCKS, &SpeakerAudio::on_interval, this);
}

SpeakerAudio::~SpeakerAudio()
{
    finish();
}

void SpeakerAudio::on_level(void* self, uint64_t clock, bool high)
{
    auto* audio = static_cast<SpeakerAudio*>(self);
    audio->renderer_->set_level(clock, high);
    if (audio->open_device_on_first_edge_) {
        audio->open_device_on_first_edge_ = false;
        audio->first_edge_ = std::chrono::steady_clock::now();
        if (!audio->output_.open_device(DEFAULT_OUTPUT_RATE_HZ)) {
            std::fprintf(stderr, "%s: no sound device (%s); playing silently at the real pace\n",
                         audio->program_name_.c_str(), audio->output_.why_not().c_str());
        }
    }
}

double SpeakerAudio::first_sound_ms() const
{
    const auto first = output_.first_sound();
    if (first.time_since_epoch().count() == 0) {
        return -1.0;
    }
    return std::chrono::duration<double, std::milli>(first - first_edge_).count();
}

double SpeakerAudio::first_sound_since_start_ms() const
{
    const auto first = output_.first_sound();
    if (first.time_since_epoch().count() == 0) {
        return -1.0;
    }
    return std::chrono::duration<double, std::milli>(first - started_).count();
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
        error_ = wav_.error();
    }
    output_.play(pending_);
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
    push(pc_.clock() + SPEAKER_DECAY_CLOCKS, true);
    if (!wav_.close() && error_.empty()) {
        error_ = wav_.error();
    }
    output_.drain();
}

}  // namespace audio
