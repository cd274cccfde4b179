#include "prep/sound_input.h"

#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "io/file_io.h"
#include "io/output_file.h"

namespace prep {

namespace {

constexpr size_t BLOCK_FRAMES = 8192;
// Samples read at once, all channels together: a file of many channels is
// read in fewer frames.
constexpr size_t BLOCK_SAMPLES = 1 << 16;

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
struct SoxrDeleter {
    void operator()(soxr* r) const { soxr_delete(r); }
};

ReadResult fail(ReadStatus status, std::string message)
{
    return ReadResult{status, std::move(message)};
}

uint32_t le32(const unsigned char* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The frames the "data" chunk of the WAV file at `start` of `fd` announces,
// from its size and the "fmt " chunk's bytes per frame; 0 when the header
// does not say (not RIFF, a stream's size of 0 or 0xFFFFFFFF, no such
// chunks in the first 64 KiB). Read with pread: libsndfile's position on
// `fd` stays as it was.
uint64_t wav_announced_frames(int fd, off_t start)
{
    unsigned char head[65536];
    const ssize_t got = pread(fd, head, sizeof head, start);
    if (got < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return 0;
    uint32_t frame_bytes = 0;
    for (size_t at = 12; at + 8 <= static_cast<size_t>(got);) {
        const uint32_t size = le32(head + at + 4);
        if (std::memcmp(head + at, "fmt ", 4) == 0 && at + 8 + 14 <= static_cast<size_t>(got))
            frame_bytes = head[at + 8 + 12] | head[at + 8 + 13] << 8;
        if (std::memcmp(head + at, "data", 4) == 0)
            return frame_bytes == 0 || size == 0 || size == 0xFFFFFFFFu ? 0 : size / frame_bytes;
        at += 8 + static_cast<size_t>(size) + (size & 1);
    }
    return 0;
}

// Why a sample read is no sample of a sound, at frame `frame` from the start.
std::string bad_sample_message(float value, uint64_t frame)
{
    char text[160];
    if (std::isfinite(value))
        std::snprintf(text, sizeof text, "its sample at frame %llu is %g, beyond the %g that any sound stays within",
                      static_cast<unsigned long long>(frame), static_cast<double>(value), SAMPLE_MAGNITUDE_MAX);
    else
        std::snprintf(text, sizeof text, "its sample at frame %llu is %s, not a number a sound can hold",
                      static_cast<unsigned long long>(frame), std::isnan(value) ? "NaN" : "infinite");
    return text;
}

// "4 GiB", "1000 bytes".
std::string bytes_text(uint64_t bytes)
{
    if (bytes >= (uint64_t{1} << 30) && bytes % (uint64_t{1} << 30) == 0)
        return std::to_string(bytes >> 30) + " GiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string sndfile_error(SNDFILE* file)
{
    std::string text = sf_strerror(file);
    while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

int rereadable_input(int fd, std::string* reason, uint64_t limit)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return fd;
    const int spool = unnamed_temp_file(reason);
    std::vector<char> block(1 << 16);
    bool copied = spool >= 0;
    uint64_t total = 0;
    while (copied) {
        const ssize_t n = read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            copied = n == 0;
            if (!copied)
                *reason = std::string("reading it failed: ") + std::strerror(errno);
            break;
        }
        total += static_cast<uint64_t>(n);
        if (total > limit) {
            *reason = "it goes on beyond " + bytes_text(limit) +
                      ", the most kept of an input that is not a file (give it as a file)";
            copied = false;
        } else if (!write_all(spool, block.data(), static_cast<size_t>(n))) {
            *reason = std::string("writing its copy failed: ") + std::strerror(errno);
            copied = false;
        }
    }
    close(fd);
    if (copied && lseek(spool, 0, SEEK_SET) == 0)
        return spool;
    if (spool >= 0)
        close(spool);
    return -1;
}

struct SoundReader::State {
    std::unique_ptr<SNDFILE, SndfileCloser> file;
    std::unique_ptr<soxr, SoxrDeleter> resampler;
    SF_INFO info{};
    std::vector<float> frames;
    std::vector<float> mono;
    size_t block_frames = 0;
    size_t room = 0;
    uint64_t source_frames = 0;
    uint64_t announced_frames = 0;
    bool input_done = false;
    bool output_done = false;
};

SoundReader::SoundReader() : s_(std::make_unique<State>()) {}
SoundReader::~SoundReader() = default;

ReadResult SoundReader::open(int fd, uint32_t rate_hz)
{
    State& s = *s_;
    s = State{};
    const off_t start = lseek(fd, 0, SEEK_CUR);
    s.file.reset(sf_open_fd(fd, SFM_READ, &s.info, SF_FALSE));
    if (s.file == nullptr)
        return fail(ReadStatus::not_sound, "not a sound file it can read (" + sndfile_error(nullptr) + ")");
    const int major = s.info.format & SF_FORMAT_TYPEMASK;
    if (start >= 0 && (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX)) {
        const uint64_t announced = wav_announced_frames(fd, start);
        s.announced_frames = announced > static_cast<uint64_t>(s.info.frames) ? announced : 0;
    }
    if (s.info.channels < 1 || s.info.samplerate < 1)
        return fail(ReadStatus::not_sound, "no channels or no sample rate in its header");
    if (s.info.samplerate < SOURCE_RATE_MIN_HZ)
        return fail(ReadStatus::not_sound, "its sample rate, " + std::to_string(s.info.samplerate) +
                                               " Hz, is below any sound's (" + std::to_string(SOURCE_RATE_MIN_HZ) +
                                               " Hz at the least)");

    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    s.resampler.reset(soxr_create(s.info.samplerate, rate_hz, 1, &error, &io, &quality, nullptr));
    if (s.resampler == nullptr)
        return fail(ReadStatus::not_sound, std::string("cannot resample it: ") + soxr_strerror(error));
    const size_t channels = static_cast<size_t>(s.info.channels);
    s.block_frames = std::max<size_t>(1, std::min(BLOCK_FRAMES, BLOCK_SAMPLES / channels));
    if (s.info.frames > 0)
        s.block_frames = std::min(s.block_frames, static_cast<size_t>(s.info.frames));
    s.frames.resize(s.block_frames * channels);
    s.mono.resize(s.block_frames);
    // Room for one block's output at any ratio the rates allow, plus what
    // the filter holds back.
    s.room = s.block_frames * (rate_hz / static_cast<size_t>(s.info.samplerate) + 1) + 4096;
    return ReadResult{};
}

ReadResult SoundReader::next(std::vector<float>* block)
{
    State& s = *s_;
    block->clear();
    const size_t room = s.room;
    std::vector<float>& out = *block;
    while (out.empty() && !s.output_done) {
        const float* in = nullptr;
        size_t count = 0;
        if (!s.input_done) {
            const sf_count_t got =
                sf_readf_float(s.file.get(), s.frames.data(), static_cast<sf_count_t>(s.block_frames));
            if (got < 0 || sf_error(s.file.get()) != SF_ERR_NO_ERROR)
                return fail(ReadStatus::not_sound,
                            "reading it failed (" + sndfile_error(s.file.get()) + ")");
            const size_t n = static_cast<size_t>(got);
            const size_t channels = static_cast<size_t>(s.info.channels);
            for (size_t i = 0; i < n; ++i) {
                double sum = 0;
                for (size_t c = 0; c < channels; ++c) {
                    const float v = s.frames[i * channels + c];
                    if (!(std::fabs(v) <= SAMPLE_MAGNITUDE_MAX))
                        return fail(ReadStatus::not_sound, bad_sample_message(v, s.source_frames + i));
                    sum += v;
                }
                s.mono[i] = static_cast<float>(sum / static_cast<double>(channels));
            }
            s.source_frames += n;
            s.input_done = n == 0;
            in = n == 0 ? nullptr : s.mono.data();
            count = n;
        }
        // One block (or, with nullptr, the end of input) to the resampler,
        // and all it gives back.
        size_t done_in = 0;
        for (;;) {
            const size_t at = out.size();
            out.resize(at + room);
            size_t used = 0, made = 0;
            const soxr_error_t error = soxr_process(s.resampler.get(), in == nullptr ? nullptr : in + done_in,
                                                    count - done_in, &used, out.data() + at, room, &made);
            out.resize(at + made);
            if (error != nullptr)
                return fail(ReadStatus::not_sound, std::string("resampling it failed: ") + soxr_strerror(error));
            done_in += used;
            if (in == nullptr ? made == 0 : done_in >= count && made < room)
                break;
        }
        s.output_done = in == nullptr && s.input_done;
    }
    return ReadResult{};
}

uint32_t SoundReader::source_rate_hz() const
{
    return static_cast<uint32_t>(s_->info.samplerate);
}

int SoundReader::source_channels() const
{
    return s_->info.channels;
}

uint64_t SoundReader::source_frames() const
{
    return s_->source_frames;
}

uint64_t SoundReader::announced_frames() const
{
    return s_->announced_frames;
}

ReadResult read_sound(int fd, uint32_t rate_hz, Sound* sound)
{
    SoundReader reader;
    ReadResult r = reader.open(fd, rate_hz);
    if (r.status != ReadStatus::ok)
        return r;
    sound->source_rate_hz = reader.source_rate_hz();
    sound->source_channels = reader.source_channels();
    sound->samples.clear();
    std::vector<float> block;
    for (;;) {
        r = reader.next(&block);
        if (r.status != ReadStatus::ok)
            return r;
        if (block.empty())
            break;
        sound->samples.insert(sound->samples.end(), block.begin(), block.end());
    }
    sound->source_frames = reader.source_frames();
    sound->announced_frames = reader.announced_frames();
    return ReadResult{};
}

}  // namespace prep
