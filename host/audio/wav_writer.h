// Mono 16-bit WAV output of rendered speaker sound, through libsndfile.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace audio {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // False, with error() telling why, when the file cannot be created.
    bool open(const std::string& path, uint32_t rate_hz);
    bool write(std::span<const int16_t> samples);
    // Writes the header's final lengths; also done by the destructor.
    bool close();

    bool is_open() const { return file_ != nullptr; }
    const std::string& error() const { return error_; }

private:
    void* file_ = nullptr;  // SNDFILE*, kept out of this header
    std::string error_;
};

}  // namespace audio
