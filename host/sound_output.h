// Real-time output of rendered speaker sound: the sound card through SDL2,
// or, where no device can be opened, silence at the real pace, so that the
// program takes as long to play a file as it would on the PC.
//
// The renderer runs ahead of the device by a small lead and play() blocks
// while that lead is full: the device's clock paces the whole simulated PC.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace audio {

class SoundOutput {
public:
    enum class Pacing {
        Device,    // the sound card's clock
        RealTime,  // no device: the wall clock, silently
        None,      // as fast as the caller can go (rendering to a file)
    };

    SoundOutput() = default;
    ~SoundOutput();
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;

    // Opens the default audio device (SDL_AUDIODRIVER chooses another) at
    // `wanted_rate_hz` (SDL converts if the device runs at another), keeping
    // whatever the audio libraries print off the terminal. Without a usable device it falls back to RealTime pacing
    // and returns false with why_not() telling the reason in one line.
    bool open_device(uint32_t wanted_rate_hz);
    // No device; paced by the wall clock or not at all.
    void open_without_device(uint32_t rate_hz, Pacing pacing);

    uint32_t rate_hz() const { return rate_hz_; }
    Pacing pacing() const { return pacing_; }
    const std::string& why_not() const { return why_not_; }

    // Hands samples on, blocking while the lead ahead of the listener is full.
    void play(std::span<const int16_t> samples);
    // Waits until everything handed on has been heard, then stops the device.
    void drain();

    // Times the device wanted sound and the renderer had not delivered it,
    // between the first sample and drain(): each one is an audible gap.
    uint64_t underruns() const { return underruns_.load(); }
    // When the device first took sound from us (time_since_epoch 0: never).
    std::chrono::steady_clock::time_point first_sound() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(first_sound_ticks_.load()));
    }

private:
    static void callback(void* self, uint8_t* stream, int bytes);
    void fill(int16_t* out, size_t count);
    size_t queued() const { return write_pos_.load() - read_pos_.load(); }
    void start_device();
    void close_device();

    Pacing pacing_ = Pacing::None;
    uint32_t rate_hz_ = 48000;
    std::string why_not_;

    // Device: one writer (play), one reader (the device callback).
    uint32_t device_ = 0;
    bool device_started_ = false;
    uint32_t device_buffer_frames_ = 0;
    size_t lead_frames_ = 0;
    std::vector<int16_t> ring_;
    std::atomic<size_t> write_pos_{0};
    std::atomic<size_t> read_pos_{0};
    std::atomic<bool> draining_{false};
    std::atomic<uint64_t> underruns_{0};
    std::atomic<std::chrono::steady_clock::rep> first_sound_ticks_{0};

    // RealTime pacing.
    std::chrono::steady_clock::time_point started_;
    uint64_t frames_played_ = 0;
};

}  // namespace audio
