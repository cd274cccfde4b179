// Mono 16-bit WAV output of rendered speaker sound, through libsndfile and
// the host programs' one output writer (io/output_file.h): a file is put
// in place when it is complete, with its header's lengths, and left as it
// was when writing fails. The file's I/O goes through this class, so that
// every failed write, seek and the close are caught with their reason.
//
// Written to a pipe, a FIFO or a terminal, which cannot be written back to,
// the WAV streams: its header, written first, gives the lengths as
// 0xFFFFFFFF (unknown), and a reader takes the sound to the end of the
// stream.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "io/output_file.h"

namespace audio {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // False, with error() telling why, when the file cannot be written.
    bool open(const std::string& path, uint32_t rate_hz);
    // False once writing has failed, error() then telling why; after a
    // failure the rest is dropped.
    bool write(std::span<const int16_t> samples);
    // Writes the header's final lengths and puts the file in place; false
    // if that or any write before failed (the name then keeps what it had).
    // Also done by the destructor.
    bool close();

    bool is_open() const { return file_ != nullptr; }
    // Why the file could not be written, in one line ("cannot write PATH:
    // reason", "error writing PATH: reason").
    const std::string& error() const { return error_; }

private:
    static int64_t io_length(void* self);
    static int64_t io_seek(int64_t offset, int whence, void* self);
    static int64_t io_read(void* ptr, int64_t bytes, void* self);
    static int64_t io_write(const void* ptr, int64_t bytes, void* self);
    static int64_t io_tell(void* self);
    void failed(int error_number);

    void* file_ = nullptr;  // SNDFILE*, kept out of this header
    OutputFile output_;
    std::string path_;
    bool streaming_ = false;
    // The file as libsndfile sees it, kept here so that it stays whole after
    // a failed write.
    int64_t position_ = 0;
    int64_t length_ = 0;
    int first_errno_ = 0;
    std::string error_;
};

}  // namespace audio
