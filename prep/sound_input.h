// Reading a sound file of any kind libsndfile reads, mixed to one channel
// and resampled to the play rate.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace prep {

struct Sound {
    std::vector<float> samples;  // at the play rate, mixed to one channel
    uint64_t source_frames = 0;
    uint64_t announced_frames = 0;  // as announced_frames() says
    uint32_t source_rate_hz = 0;
    int source_channels = 0;
};

// The lowest sample rate a sound file may have: below it no file holds
// speech or music, and resampling from it would take memory without bound.
constexpr int SOURCE_RATE_MIN_HZ = 1000;
// The largest magnitude a sample may have. Sound files of floating-point
// samples hold about -1 to 1 at full scale; one beyond this, or one that
// is not a number or infinite, is a broken file, not a loud sound.
constexpr double SAMPLE_MAGNITUDE_MAX = 1e20;

enum class ReadStatus {
    ok,
    cannot_open,  // the file cannot be opened at all
    not_sound,    // not a sound file libsndfile reads, reading it failed, a
                  // rate below SOURCE_RATE_MIN_HZ or a sample beyond
                  // SAMPLE_MAGNITUDE_MAX (or not a finite number)
};

struct ReadResult {
    ReadStatus status = ReadStatus::ok;
    std::string message;  // why not, for a one-line error
};

// libsndfile's message about `file` (or about the last file it could not
// open, for null), without its full stop, to go into a sentence.
std::string sndfile_error(SNDFILE* file);

// The most an input that is not a file is copied to a temporary file to
// be read twice: 4 GiB, as much as a WAV file holds. An endless one
// (/dev/zero) then stops the copy instead of filling the disk.
constexpr uint64_t SPOOL_MAX_BYTES = uint64_t{4} << 30;

// An input that can be read from its start a second time, as every reader
// of sound here may need: `fd` itself when it is a regular file or a block
// device; anything else (a pipe, a FIFO, a terminal, a character device) is
// read to its end into a temporary file without a name, which is returned
// in its place at its start, and `fd` is closed. -1, with the reason, when
// that copy fails or would be longer than `limit` bytes (`fd` is closed
// then too, and the copy is gone).
int rereadable_input(int fd, std::string* reason, uint64_t limit = SPOOL_MAX_BYTES);

// Reads the open file `fd` (which the caller closes) from where it stands
// and resamples it to `rate_hz` with libsoxr at its very high quality
// setting, a block at a time; the channels are averaged (in double, so
// that no sum overflows). What it holds at once is bounded whatever the
// file says: a block of at most a fixed number of samples read (fewer for
// a shorter file) and what the resampler makes of it.
class SoundReader {
public:
    SoundReader();
    ~SoundReader();
    SoundReader(const SoundReader&) = delete;
    SoundReader& operator=(const SoundReader&) = delete;

    ReadResult open(int fd, uint32_t rate_hz);
    // The next sound at the rate into `block` (replacing what was there):
    // empty at the end.
    ReadResult next(std::vector<float>* block);

    uint32_t source_rate_hz() const;
    int source_channels() const;
    uint64_t source_frames() const;  // read so far
    // The frames a WAV file's header promises, when it promises more than
    // the file holds (a file cut short in a download or a copy); else 0.
    uint64_t announced_frames() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// All of it at once, as SoundReader gives it.
ReadResult read_sound(int fd, uint32_t rate_hz, Sound* sound);

}  // namespace prep
