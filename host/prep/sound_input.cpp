#include "host/prep/sound_input.h"

#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "host/output_file.h"

namespace prep {

namespace {

constexpr size_t BLOCK_FRAMES = 8192;

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
struct SoxrDeleter {
    void operator()(soxr* r) const { soxr_delete(r); }
};

// libsndfile's messages end with a full stop; ours go into a sentence.
std::string without_stop(std::string text)
{
    while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

ReadResult fail(ReadStatus status, std::string message)
{
    return ReadResult{status, std::move(message)};
}

}  // namespace

int rereadable_input(int fd, std::string* reason)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return fd;
    const int spool = unnamed_temp_file(reason);
    std::vector<char> block(1 << 16);
    bool copied = spool >= 0;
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
        for (ssize_t done = 0; copied && done < n;) {
            const ssize_t w = write(spool, block.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno != EINTR) {
                *reason = std::string("writing its copy failed: ") + std::strerror(errno);
                copied = false;
            }
            done += w > 0 ? w : 0;
        }
    }
    close(fd);
    if (copied && lseek(spool, 0, SEEK_SET) == 0)
        return spool;
    if (spool >= 0)
        close(spool);
    return -1;
}

ReadResult read_sound(int fd, uint32_t rate_hz, Sound* sound)
{
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_fd(fd, SFM_READ, &info, SF_FALSE));
    if (file == nullptr)
        return fail(ReadStatus::not_sound, "not a sound file it can read (" + without_stop(sf_strerror(nullptr)) + ")");
    if (info.channels < 1 || info.samplerate < 1)
        return fail(ReadStatus::not_sound, "no channels or no sample rate in its header");

    sound->source_rate_hz = static_cast<uint32_t>(info.samplerate);
    sound->source_channels = info.channels;
    sound->source_frames = 0;
    sound->samples.clear();
    if (info.frames > 0 && info.frames < (int64_t{1} << 40))
        sound->samples.reserve(static_cast<size_t>(static_cast<double>(info.frames) * rate_hz / info.samplerate) + 16);

    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    std::unique_ptr<soxr, SoxrDeleter> resampler(
        soxr_create(info.samplerate, rate_hz, 1, &error, &io, &quality, nullptr));
    if (resampler == nullptr)
        return fail(ReadStatus::not_sound, std::string("cannot resample it: ") + soxr_strerror(error));

    const size_t channels = static_cast<size_t>(info.channels);
    std::vector<float> frames(BLOCK_FRAMES * channels);
    std::vector<float> mono(BLOCK_FRAMES);
    // Enough room for one block's output at any ratio the rates allow, plus
    // what the filter holds back.
    std::vector<float> out(BLOCK_FRAMES * (rate_hz / static_cast<size_t>(info.samplerate) + 1) + 4096);

    // Hands one block (or, with nullptr, the end of input) to the resampler
    // and keeps all it gives back.
    auto resample = [&](const float* in, size_t count) -> bool {
        size_t done_in = 0;
        for (;;) {
            size_t used = 0, made = 0;
            error = soxr_process(resampler.get(), in == nullptr ? nullptr : in + done_in, count - done_in, &used,
                                 out.data(), out.size(), &made);
            if (error != nullptr)
                return false;
            sound->samples.insert(sound->samples.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(made));
            done_in += used;
            if (in == nullptr ? made == 0 : done_in >= count && made < out.size())
                return true;
        }
    };

    for (;;) {
        const sf_count_t got = sf_readf_float(file.get(), frames.data(), BLOCK_FRAMES);
        if (got < 0 || sf_error(file.get()) != SF_ERR_NO_ERROR)
            return fail(ReadStatus::not_sound, "reading it failed (" + without_stop(sf_strerror(file.get())) + ")");
        if (got == 0)
            break;
        const size_t n = static_cast<size_t>(got);
        for (size_t i = 0; i < n; ++i) {
            float sum = 0;
            for (size_t c = 0; c < channels; ++c)
                sum += frames[i * channels + c];
            mono[i] = sum / static_cast<float>(channels);
        }
        sound->source_frames += n;
        if (!resample(mono.data(), n))
            return fail(ReadStatus::not_sound, std::string("resampling it failed: ") + soxr_strerror(error));
    }
    if (!resample(nullptr, 0))
        return fail(ReadStatus::not_sound, std::string("resampling it failed: ") + soxr_strerror(error));
    return ReadResult{};
}

}  // namespace prep
