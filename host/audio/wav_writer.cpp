#include "host/audio/wav_writer.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace audio {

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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        error_ = std::string("not a file the WAV header can be written back to (") + std::strerror(errno) + ")";
        ::close(fd);
        return false;
    }
    fd_ = fd;
    SF_VIRTUAL_IO io{&io_length, &io_seek, &io_read, &io_write, &io_tell};
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate_hz);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, this);
    if (file == nullptr) {
        error_ = sf_strerror(nullptr);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    file_ = file;
    return true;
}

void WavWriter::failed(int error_number)
{
    if (first_errno_ == 0) {
        first_errno_ = error_number != 0 ? error_number : EIO;
        error_ = std::strerror(first_errno_);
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
    if (w->first_errno_ == 0 && ::lseek(w->fd_, to, SEEK_SET) < 0)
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
    while (w->first_errno_ == 0 && done < bytes) {
        const ssize_t n = ::write(w->fd_, data + done, static_cast<size_t>(bytes - done));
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
    if (sf_write_short(file, samples.data(), count) != count && first_errno_ == 0)
        error_ = sf_strerror(file);
    return error_.empty();
}

bool WavWriter::close()
{
    if (file_ == nullptr)
        return error_.empty();
    if (sf_close(static_cast<SNDFILE*>(file_)) != 0 && error_.empty())
        error_ = "the WAV header could not be completed";
    file_ = nullptr;
    // Some file systems report a failed write only here.
    if (::close(fd_) != 0 && errno != EINTR)
        failed(errno);
    fd_ = -1;
    return error_.empty();
}

}  // namespace audio
