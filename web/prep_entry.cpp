// The web page's one way into the preparation and the speaker renderer: the
// same C++ as klangor-prep and klangor, called from the page's worker.
//
// A job is one sound file (in Emscripten's in-memory file system) made ready
// for one rate, or one existing sample file taken as it is; the page then
// asks for the sample bytes, the figures, the waveforms and the speaker's
// sound. Text comes back as JSON, numbers as pointers into this module's
// memory. One job at a time: the worker is single-threaded.
#include <emscripten/emscripten.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "speaker/speaker_renderer.h"
#include "speaker/wav_writer.h"
#include "prep/messages.h"
#include "prep/prep.h"
#include "prep/sound_input.h"
#include "player/klangor.h"

namespace {

// Results of klangor_read, klangor_encode and klangor_take_samples.
constexpr int RESULT_DONE = 0;
constexpr int RESULT_NOT_SOUND = 1;  // not a file libsndfile reads: the page tries the browser's decoder
constexpr int RESULT_FAILED = 2;     // a message for the user in klangor_message

// What the page may take on. WebAssembly's memory ends at 2 GiB, and some
// of it is the module's own and the allocator's slack; and the whole tab
// (the page, its worker and the module together) keeps below what a
// browser gives one tab on a machine of 8 GB.
constexpr double MODULE_BUDGET_BYTES = 1.5 * 1024 * 1024 * 1024;
constexpr double TAB_BUDGET_BYTES = 2.5 * 1024 * 1024 * 1024;
// Bytes each sample at the play rate costs at the peak of a job, every copy
// counted. In the module: the sound as read (4 bytes, up to twice that while
// its block grows) and the sample byte. Moved out to the page: the sound as
// "Original" plays it (4), the byte, and the page's AudioBuffer of the sound
// (4).
constexpr double MODULE_BYTES_PER_SAMPLE = 2 * 4 + 1;
constexpr double PAGE_BYTES_PER_SAMPLE = 4 + 1 + 4;
// The speaker's sound: 16-bit samples at the renderer's rate in the module,
// copied out as they are and moved to the page, and the AudioBuffer of it
// (floats).
constexpr double MODULE_PREVIEW_BYTES_PER_SECOND = 2.0 * audio::DEFAULT_OUTPUT_RATE_HZ;
constexpr double PAGE_PREVIEW_BYTES_PER_SECOND = (2 + 4.0) * audio::DEFAULT_OUTPUT_RATE_HZ;

struct Job {
    prep::Window window;
    std::vector<uint8_t> samples;
    // The sound at the play rate as read, until the encoder has made it
    // into samples.
    std::vector<float> sound;
    // The sound before it was made into samples: what "Original" plays and
    // the "before" of the waveforms. Empty for a sample file taken as it is.
    std::vector<float> before;
    double level_db = 0;
    uint64_t held = 0;  // samples held at the peak level (a level above 0 dB)
    bool prepared = false;
    uint32_t source_rate_hz = 0;
    int source_channels = 0;
    std::vector<int16_t> speaker;
    std::string report;
    std::string message;
    std::string warning;  // said beside the result (a file cut short)
};
Job g_job;

EM_JS(void, post_progress, (double done), {
    if (Module.onProgress)
        Module.onProgress(done);
});

std::string format(const char* pattern, double a, double b = 0, double c = 0)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

std::string duration_text(double seconds)
{
    if (seconds >= 3600)
        return format("%.0f h %02.0f min", std::floor(seconds / 3600), std::floor(std::fmod(seconds, 3600) / 60));
    if (seconds >= 60)
        return format("%.0f min %02.0f s", std::floor(seconds / 60), std::floor(std::fmod(seconds, 60)));
    return format("%.1f s", seconds);
}

// Empty when a job of this length fits the page's memory, else why not.
// `file_bytes` are the bytes of the file it is read from that sit in memory
// meanwhile (none for the file the user chose, which is read where it lies).
std::string too_long(double seconds, uint16_t rate, double file_bytes)
{
    const double module = rate * MODULE_BYTES_PER_SAMPLE + MODULE_PREVIEW_BYTES_PER_SECOND;
    const double tab = module + rate * PAGE_BYTES_PER_SAMPLE + PAGE_PREVIEW_BYTES_PER_SECOND;
    const double fixed = file_bytes;
    const double seconds_fit =
        std::max(0.0, std::min((MODULE_BUDGET_BYTES - fixed) / module, (TAB_BUDGET_BYTES - fixed) / tab));
    if (seconds <= seconds_fit)
        return {};
    return "too long for this page: " + duration_text(seconds) + " of sound would take " +
           format("%.1f GB", (seconds * tab + fixed) / 1e9) + " of memory at " + format("%.0f", rate) +
           " Hz; it takes up to " + duration_text(seconds_fit) + " of such a file at this rate";
}

void make_report(Job& job)
{
    const prep::Window& w = job.window;
    const uint64_t n = job.samples.size();
    uint8_t lowest = 255, highest = 0;
    for (uint8_t s : job.samples) {
        lowest = std::min(lowest, s);
        highest = std::max(highest, s);
    }
    const uint64_t saturating = prep::count_saturating(job.samples, w);
    char text[1024];
    std::snprintf(text, sizeof text,
                  "{\"rate\":%u,\"samples\":%" PRIu64 ",\"seconds\":%.3f,\"period\":%u,"
                  "\"windowLow\":%u,\"windowHigh\":%u,\"pulseLow\":%u,\"pulseHigh\":%u,"
                  "\"lowest\":%u,\"highest\":%u,\"saturating\":%" PRIu64 ",\"held\":%" PRIu64 ",\"levelDb\":%.1f"
                  ",\"prepared\":%s,\"sourceRate\":%u,\"sourceChannels\":%d,\"saturation\":\"%s\"}",
                  static_cast<unsigned>(w.rate_hz), n, static_cast<double>(n) / w.rate_hz, w.period_clocks,
                  static_cast<unsigned>(w.low), static_cast<unsigned>(w.high), prep::low_clocks(w.low, w),
                  prep::low_clocks(w.high, w), static_cast<unsigned>(n ? lowest : 0),
                  static_cast<unsigned>(n ? highest : 0), saturating, job.held, job.level_db,
                  job.prepared ? "true" : "false", job.source_rate_hz, job.source_channels,
                  saturation_text(saturating, n, w.rate_hz, w.low, w.high).c_str());
    job.report = text;
}

int fail(const std::string& message)
{
    g_job = Job{};
    g_job.message = message;
    return RESULT_FAILED;
}

}  // namespace

extern "C" {

// The rate as KLANGOR takes it (decimal digits only, RATE_MIN_HZ to
// RATE_MAX_HZ), or 0 when KLANGOR would refuse it.
EMSCRIPTEN_KEEPALIVE int klangor_rate(const char* text)
{
    const int32_t value = decimal_value(text);
    return value < RATE_MIN_HZ || value > RATE_MAX_HZ ? 0 : value;
}

// The level as klangor-prep's --level takes it, or NaN when it would
// refuse it.
EMSCRIPTEN_KEEPALIVE double klangor_level(const char* text)
{
    double level_db;
    return prep::parse_level_db(text, &level_db) ? level_db : std::nan("");
}

EMSCRIPTEN_KEEPALIVE const char* klangor_limits()
{
    static char text[160];
    std::snprintf(text, sizeof text, "{\"min\":%u,\"max\":%u,\"invalid\":\"%s\",\"levelMin\":%g,\"levelMax\":%g}",
                  static_cast<unsigned>(RATE_MIN_HZ), static_cast<unsigned>(RATE_MAX_HZ), INVALID_RATE_TEXT,
                  prep::LEVEL_MIN_DB, prep::LEVEL_MAX_DB);
    return text;
}

// The results above, for the worker, which compares with them.
EMSCRIPTEN_KEEPALIVE const char* klangor_results()
{
    static char text[64];
    std::snprintf(text, sizeof text, "{\"done\":%d,\"notSound\":%d,\"failed\":%d}", RESULT_DONE, RESULT_NOT_SOUND,
                  RESULT_FAILED);
    return text;
}

// Whether a sound of this length, read from a file of `file_bytes`, fits:
// null if it does, else the message.
EMSCRIPTEN_KEEPALIVE const char* klangor_check_length(double seconds, int rate, double file_bytes)
{
    static std::string message;
    message = too_long(seconds, static_cast<uint16_t>(rate), file_bytes);
    return message.empty() ? nullptr : message.c_str();
}

// Writes sound the browser decoded (one block of floats per channel) as a
// WAV file of floats, which the preparation then reads as it reads any
// file: false if it cannot.
EMSCRIPTEN_KEEPALIVE bool klangor_write_sound(const char* path, const float* planar, int channels, int frames,
                                              int rate)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path, SFM_WRITE, &info);
    if (file == nullptr)
        return false;
    constexpr int BLOCK = 4096;
    std::vector<float> block(static_cast<size_t>(BLOCK) * channels);
    bool ok = true;
    for (int start = 0; start < frames && ok; start += BLOCK) {
        const int count = std::min(BLOCK, frames - start);
        for (int i = 0; i < count; ++i)
            for (int c = 0; c < channels; ++c)
                block[static_cast<size_t>(i) * channels + c] = planar[static_cast<size_t>(c) * frames + start + i];
        ok = sf_writef_float(file, block.data(), count) == count;
    }
    return sf_close(file) == 0 && ok;
}

// Reads the sound file at `path` and resamples it to `rate_hz`, as
// klangor-prep does; klangor_encode then makes it into samples. `in_memory`:
// the file itself is in memory (not the user's file read where it lies).
// The length is checked from the header before anything is read.
EMSCRIPTEN_KEEPALIVE int klangor_read(const char* path, int rate_hz, int in_memory)
{
    const uint16_t rate = static_cast<uint16_t>(rate_hz);
    SF_INFO info{};
    SNDFILE* probe = sf_open(path, SFM_READ, &info);
    if (probe == nullptr) {
        g_job = Job{};
        g_job.message = sf_strerror(nullptr);
        return RESULT_NOT_SOUND;
    }
    sf_close(probe);
    if (info.samplerate > 0) {
        struct stat file;
        const double file_bytes = in_memory && stat(path, &file) == 0 ? static_cast<double>(file.st_size) : 0;
        const std::string why = too_long(static_cast<double>(info.frames) / info.samplerate, rate, file_bytes);
        if (!why.empty())
            return fail(why);
    }

    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fail("cannot open it");
    prep::Sound sound;
    const prep::ReadResult read = prep::read_sound(fd, rate, &sound);
    close(fd);
    if (read.status != prep::ReadStatus::ok)
        return fail(read.message);
    if (sound.samples.empty())
        return fail(NO_SOUND_TEXT);

    g_job = Job{};
    g_job.window = prep::window_for_rate(rate);
    g_job.source_rate_hz = sound.source_rate_hz;
    g_job.source_channels = sound.source_channels;
    if (sound.announced_frames != 0)
        g_job.warning = short_file_text(sound.source_frames, sound.announced_frames, sound.source_rate_hz);
    g_job.sound = std::move(sound.samples);
    return RESULT_DONE;
}

// Makes the sound klangor_read read into samples at `level_db` (klangor-prep's
// --level, as klangor_level takes it), a block at a time as klangor-prep
// does, so that the bytes are klangor-prep's.
EMSCRIPTEN_KEEPALIVE int klangor_encode(double level_db)
{
    Job& job = g_job;
    if (job.sound.empty())
        return fail(NO_SOUND_TEXT);
    prep::Peaks peaks;
    peaks.take(job.sound);
    prep::Preparer preparer(job.window, peaks, level_db);
    constexpr size_t BLOCK = 65536;
    const size_t n = job.sound.size();
    job.samples.reserve(n);
    for (size_t from = 0; from < n; from += BLOCK) {
        preparer.push(std::span<const float>(job.sound).subspan(from, std::min(BLOCK, n - from)));
        std::vector<uint8_t>& out = preparer.output();
        job.samples.insert(job.samples.end(), out.begin(), out.end());
        out.clear();
        post_progress(static_cast<double>(from + BLOCK) / n);
    }
    preparer.finish();
    std::vector<uint8_t>& out = preparer.output();
    job.samples.insert(job.samples.end(), out.begin(), out.end());
    job.held = preparer.clipped();
    job.level_db = level_db;
    job.prepared = true;
    job.before = std::move(job.sound);
    make_report(job);
    return RESULT_DONE;
}

// Takes `count` bytes at `bytes` as an existing sample file to be played at
// `rate`.
EMSCRIPTEN_KEEPALIVE int klangor_take_samples(const uint8_t* bytes, int count, int rate_hz)
{
    const uint16_t rate = static_cast<uint16_t>(rate_hz);
    if (count <= 0)
        return fail("the file is empty");
    const std::string why = too_long(static_cast<double>(count) / rate, rate, count);
    if (!why.empty())
        return fail(why);
    g_job = Job{};
    g_job.window = prep::window_for_rate(rate);
    g_job.samples.assign(bytes, bytes + count);
    make_report(g_job);
    return RESULT_DONE;
}

EMSCRIPTEN_KEEPALIVE const char* klangor_message()
{
    return g_job.message.c_str();
}
EMSCRIPTEN_KEEPALIVE const char* klangor_warning()
{
    return g_job.warning.c_str();
}
EMSCRIPTEN_KEEPALIVE const char* klangor_report()
{
    return g_job.report.c_str();
}
EMSCRIPTEN_KEEPALIVE const uint8_t* klangor_samples()
{
    return g_job.samples.data();
}
EMSCRIPTEN_KEEPALIVE int klangor_sample_count()
{
    return static_cast<int>(g_job.samples.size());
}

// Timer clocks each sample value holds the speaker line low at the job's
// rate (the whole period where it saturates): 256 values.
EMSCRIPTEN_KEEPALIVE const uint32_t* klangor_low_clocks()
{
    static uint32_t table[256];
    for (int s = 0; s < 256; ++s)
        table[s] = prep::low_clocks(static_cast<uint8_t>(s), g_job.window);
    return table;
}

// The sound before it was made into samples, at the play rate.
EMSCRIPTEN_KEEPALIVE const float* klangor_before()
{
    return g_job.before.data();
}
EMSCRIPTEN_KEEPALIVE int klangor_before_count()
{
    return static_cast<int>(g_job.before.size());
}

// What the PC speaker makes of the job's samples as KLANGOR plays them, at
// the renderer's rate with the speaker model: every sample's count pulls the
// line low at the start of its period for as many clocks as low_clocks
// says, and the line is high for the rest; after the last sample's write
// the driver switches the speaker off. Returns the number of 16-bit samples.
EMSCRIPTEN_KEEPALIVE int klangor_render_speaker()
{
    Job& job = g_job;
    job.speaker.clear();
    const prep::Window& w = job.window;
    const size_t n = job.samples.size();
    if (n == 0)
        return 0;
    audio::SpeakerRenderer renderer(audio::RendererConfig{audio::DEFAULT_OUTPUT_RATE_HZ, true});
    job.speaker.reserve(static_cast<size_t>(static_cast<double>(n) / w.rate_hz * audio::DEFAULT_OUTPUT_RATE_HZ) +
                        audio::DEFAULT_OUTPUT_RATE_HZ);
    uint32_t low[256];
    for (int s = 0; s < 256; ++s)
        low[s] = prep::low_clocks(static_cast<uint8_t>(s), w);

    constexpr size_t STRETCH = 65536;
    uint64_t clock = 0;
    for (size_t i = 0; i < n; ++i, clock += w.period_clocks) {
        renderer.set_level(clock, false);
        if (i + 1 < n && low[job.samples[i]] < w.period_clocks)
            renderer.set_level(clock + low[job.samples[i]], true);
        if ((i + 1) % STRETCH == 0) {
            renderer.render_until(clock, job.speaker);
            post_progress(static_cast<double>(i + 1) / n);
        }
    }
    renderer.finish(clock - w.period_clocks + audio::SPEAKER_DECAY_CLOCKS, job.speaker);
    post_progress(1.0);
    return static_cast<int>(job.speaker.size());
}
EMSCRIPTEN_KEEPALIVE const int16_t* klangor_speaker()
{
    return g_job.speaker.data();
}

// Writes the speaker's sound as klangor-sim --wav does: null if done, else
// why not.
EMSCRIPTEN_KEEPALIVE const char* klangor_write_speaker(const char* path)
{
    static std::string error;
    audio::WavWriter wav;
    if (!wav.open(path, audio::DEFAULT_OUTPUT_RATE_HZ) || !wav.write(g_job.speaker) || !wav.close()) {
        error = "cannot write the speaker's sound: " + wav.error();
        return error.c_str();
    }
    return nullptr;
}

}  // extern "C"
