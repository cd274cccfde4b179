#include "host/audio/wav_writer.h"

#include <sndfile.h>

namespace audio {

WavWriter::~WavWriter()
{
    close();
}

bool WavWriter::open(const std::string& path, uint32_t rate_hz)
{
    close();
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate_hz);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        error_ = sf_strerror(nullptr);
        return false;
    }
    file_ = file;
    return true;
}

bool WavWriter::write(std::span<const int16_t> samples)
{
    if (file_ == nullptr) {
        return false;
    }
    auto* file = static_cast<SNDFILE*>(file_);
    const auto count = static_cast<sf_count_t>(samples.size());
    if (sf_write_short(file, samples.data(), count) != count) {
        error_ = sf_strerror(file);
        return false;
    }
    return true;
}

bool WavWriter::close()
{
    if (file_ == nullptr) {
        return true;
    }
    const bool ok = sf_close(static_cast<SNDFILE*>(file_)) == 0;
    file_ = nullptr;
    return ok;
}

}  // namespace audio
