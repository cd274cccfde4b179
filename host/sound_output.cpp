#include "host/sound_output.h"

#include "io/file_io.h"

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

namespace audio {

namespace {

using namespace std::chrono_literals;

// What the renderer keeps queued ahead of the device: enough to ride out the
// simulation thread losing the processor for a while on a busy machine (40 ms
// was not, with builds running beside it). It delays nothing at the start:
// the device starts as soon as one of its buffers is queued.
constexpr auto LEAD = 100ms;
constexpr uint16_t DEVICE_BUFFER_FRAMES = 512;  // about 11 ms at 48 kHz

std::string one_line(const char* text)
{
    std::string s = text != nullptr && *text != '\0' ? text : "unknown error";
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

size_t power_of_two_at_least(size_t n)
{
    size_t p = 1;
    while (p < n) {
        p <<= 1;
    }
    return p;
}

}  // namespace

SoundOutput::~SoundOutput()
{
    close_device();
}

bool SoundOutput::open_device(uint32_t wanted_rate_hz)
{
    close_device();
    // The audio libraries under SDL write their own complaints to standard
    // error when a back end cannot be opened (ALSA alone prints several
    // lines on a machine without a sound card). They are no business of the
    // user's: the program reports a missing device itself, in one line.
    QuietStandardError quiet;
    // SDL would otherwise catch SIGINT and SIGTERM for an event queue that
    // nobody reads, and the program could not be stopped by them.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        why_not_ = one_line(SDL_GetError());
        open_without_device(wanted_rate_hz, Pacing::RealTime);
        return false;
    }
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(wanted_rate_hz);
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = DEVICE_BUFFER_FRAMES;
    want.callback = &SoundOutput::callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
        why_not_ = one_line(SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        open_without_device(wanted_rate_hz, Pacing::RealTime);
        return false;
    }
    pacing_ = Pacing::Device;
    rate_hz_ = static_cast<uint32_t>(have.freq);
    device_buffer_frames_ = have.samples;
    lead_frames_ = std::max<size_t>(2u * have.samples,
                                    static_cast<size_t>(rate_hz_) * LEAD.count() / 1000);
    ring_.assign(power_of_two_at_least(2 * lead_frames_ + have.samples), 0);
    write_pos_ = 0;
    read_pos_ = 0;
    draining_ = false;
    underruns_ = 0;
    first_sound_ticks_ = 0;
    device_started_ = false;
    return true;
}

void SoundOutput::open_without_device(uint32_t rate_hz, Pacing pacing)
{
    pacing_ = pacing == Pacing::Device ? Pacing::RealTime : pacing;
    rate_hz_ = rate_hz;
    frames_played_ = 0;
}

void SoundOutput::start_device()
{
    if (!device_started_ && device_ != 0) {
        SDL_PauseAudioDevice(device_, 0);
        device_started_ = true;
    }
}

void SoundOutput::play(std::span<const int16_t> samples)
{
    if (pacing_ == Pacing::None || samples.empty()) {
        return;
    }
    if (pacing_ == Pacing::RealTime) {
        if (frames_played_ == 0) {
            started_ = std::chrono::steady_clock::now();
        }
        frames_played_ += samples.size();
        const auto due = started_ + std::chrono::microseconds(frames_played_ * 1000000 / rate_hz_);
        std::this_thread::sleep_until(due - LEAD);
        return;
    }
    const size_t mask = ring_.size() - 1;
    while (!samples.empty()) {
        const size_t room = lead_frames_ > queued() ? lead_frames_ - queued() : 0;
        const size_t n = std::min(room, samples.size());
        size_t w = write_pos_.load(std::memory_order_relaxed);
        for (size_t i = 0; i < n; ++i, ++w) {
            ring_[w & mask] = samples[i];
        }
        write_pos_.store(w, std::memory_order_release);
        samples = samples.subspan(n);
        // The device starts with the whole lead queued: SDL may ask for
        // several buffers back to back at first, faster than this thread
        // wakes up. The simulation fills the lead in well under a
        // millisecond, so this costs the start nothing.
        if (queued() + device_buffer_frames_ >= lead_frames_) {
            start_device();
        }
        if (!samples.empty()) {
            std::this_thread::sleep_for(1ms);
        }
    }
}

void SoundOutput::drain()
{
    if (pacing_ == Pacing::RealTime) {
        std::this_thread::sleep_until(started_ + std::chrono::microseconds(frames_played_ * 1000000 / rate_hz_));
        return;
    }
    if (pacing_ != Pacing::Device) {
        return;
    }
    draining_ = true;
    start_device();
    while (queued() > 0) {
        std::this_thread::sleep_for(1ms);
    }
    // The last buffer handed to the device is still to be heard.
    std::this_thread::sleep_for(std::chrono::microseconds(uint64_t{device_buffer_frames_} * 1000000 / rate_hz_));
    close_device();
}

void SoundOutput::callback(void* self, uint8_t* stream, int bytes)
{
    static_cast<SoundOutput*>(self)->fill(reinterpret_cast<int16_t*>(stream),
                                          static_cast<size_t>(bytes) / sizeof(int16_t));
}

void SoundOutput::fill(int16_t* out, size_t count)
{
    const size_t mask = ring_.size() - 1;
    size_t r = read_pos_.load(std::memory_order_relaxed);
    const size_t available = write_pos_.load(std::memory_order_acquire) - r;
    const size_t n = std::min(available, count);
    for (size_t i = 0; i < n; ++i, ++r) {
        out[i] = ring_[(r) & mask];
    }
    read_pos_.store(r, std::memory_order_release);
    if (n > 0 && first_sound_ticks_.load() == 0) {
        first_sound_ticks_ = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    if (n < count) {
        // Hold the last value rather than drop to 0: a gap, but no click.
        const int16_t hold = r > 0 ? ring_[(r - 1) & mask] : 0;
        std::fill(out + n, out + count, hold);
        if (!draining_.load()) {
            underruns_.fetch_add(1);
        }
    }
}

void SoundOutput::close_device()
{
    if (device_ != 0) {
        SDL_CloseAudioDevice(device_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        device_ = 0;
        device_started_ = false;
    }
}

}  // namespace audio
