#include "speaker/wav_writer.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace audio {

namespace {

constexpr uint32_t UNKNOWN_LENGTH = 0xFFFFFFFF;

void put_le(uint8_t* at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The canonical 44-byte header of mono 16-bit PCM, with the RIFF and data
// lengths unknown, as a stream carries it. libsndfile writes WAV only to
// what it can seek back in, so for a stream the header is ours and
// libsndfile writes the samples as raw little-endian 16-bit.
void stream_header(uint32_t rate_hz, uint8_t header[44])
{
    std::memcpy(header, "RIFF\0\0\0\0WAVEfmt \0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0data\0\0\0\0", 44);
    put_le(header + 4, UNKNOWN_LENGTH, 4);
    put_le(header + 16, 16, 4);           // the fmt chunk's length
    put_le(header + 20, 1, 2);            // PCM
    put_le(header + 22, 1, 2);            // one channel
    put_le(header + 24, rate_hz, 4);      // frames a second
    put_le(header + 28, rate_hz * 2, 4);  // bytes a second
    put_le(header + 32, 2, 2);            // bytes a frame
    put_le(header + 34, 16, 2);           // bits a sample
    put_le(header + 40, UNKNOWN_LENGTH, 4);
}

}  // namespace

WavWriter::~WavWriter()
{
    close();
}

bool WavWriter::open(const std::string& path, uint32_t rate_hz)
{
    close();
    error_.clear();
    first_errno_ = 0;
    position_ = length_ = 0;
    path_ = path;
    if (!output_.open(path)) {
        error_ = output_.error();
        return false;
    }
    streaming_ = !output_.seekable();
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate_hz);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (streaming_) {
        uint8_t header[44];
        stream_header(rate_hz, header);
        io_write(header, sizeof header, this);
        // libsndfile's raw file starts after the header.
        position_ = length_ = 0;
        info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    }
    SF_VIRTUAL_IO io{&io_length, &io_seek, &io_read, &io_write, &io_tell};
    SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, this);
    if (file == nullptr) {
        error_ = "cannot write " + path + ": " + sf_strerror(nullptr);
        output_.discard();
        return false;
    }
    file_ = file;
    return true;
}

void WavWriter::failed(int error_number)
{
    if (first_errno_ == 0) {
        first_errno_ = error_number != 0 ? error_number : EIO;
        error_ = "error writing " + path_ + ": " + std::strerror(first_errno_);
    }
}

int64_t WavWriter::io_length(void* self)
{
    return static_cast<WavWriter*>(self)->length_;
}

int64_t WavWriter::io_seek(int64_t offset, int whence, void* self)
{
    auto* w = static_cast<WavWriter*>(self);
    const int64_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? w->position_ + offset : w->length_ + offset;
    if (w->first_errno_ == 0 && !w->streaming_ && ::lseek(w->output_.fd(), to, SEEK_SET) < 0)
        w->failed(errno);
    w->position_ = to;
    return to;
}

int64_t WavWriter::io_read(void*, int64_t, void*)
{
    return 0;  // written only
}

int64_t WavWriter::io_write(const void* ptr, int64_t bytes, void* self)
{
    auto* w = static_cast<WavWriter*>(self);
    const auto* data = static_cast<const char*>(ptr);
    int64_t done = 0;
    // A stream cannot be written back to: only what lies past its end goes
    // out.
    if (w->streaming_ && w->position_ < w->length_)
        done = std::min(bytes, w->length_ - w->position_);
    while (w->first_errno_ == 0 && done < bytes) {
        const ssize_t n = ::write(w->output_.fd(), data + done, static_cast<size_t>(bytes - done));
        if (n >= 0)
            done += n;
        else if (errno != EINTR)
            w->failed(errno);
    }
    // After a failure the rest is dropped, and libsndfile goes on as if it
    // had been written: the first reason is the one told.
    w->position_ += bytes;
    w->length_ = std::max(w->length_, w->position_);
    return bytes;
}

int64_t WavWriter::io_tell(void* self)
{
    return static_cast<WavWriter*>(self)->position_;
}

bool WavWriter::write(std::span<const int16_t> samples)
{
    if (file_ == nullptr)
        return false;
    auto* file = static_cast<SNDFILE*>(file_);
    const auto count = static_cast<sf_count_t>(samples.size());
    if (sf_write_short(file, samples.data(), count) != count && error_.empty())
        error_ = "error writing " + path_ + ": " + sf_strerror(file);
    return error_.empty();
}

bool WavWriter::close()
{
    if (file_ == nullptr)
        return error_.empty();
    if (sf_close(static_cast<SNDFILE*>(file_)) != 0 && error_.empty())
        error_ = "error writing " + path_ + ": the WAV header could not be completed";
    file_ = nullptr;
    if (!error_.empty())
        output_.discard();
    else if (!output_.commit())
        error_ = output_.error();
    return error_.empty();
}

}  // namespace audio
