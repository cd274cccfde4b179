#include "host/prep/prep_cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "host/output_file.h"
#include "host/prep/line_measure.h"
#include "host/prep/prep.h"
#include "host/prep/sound_input.h"
#include "player/klangor.h"

namespace {

const char* const kProgram = "klangor-prep";

void print_help(std::FILE* out)
{
    std::fprintf(out,
                 "Usage: klangor-prep [--level DB] RATE INPUT OUTPUT\n"
                 "       klangor-prep --check RATE FILE [ORIGINAL]\n"
                 "\n"
                 "Makes a KLANGOR sample file (headerless unsigned 8-bit mono) from any sound\n"
                 "file libsndfile reads (WAV, FLAC, Ogg Vorbis, AIFF, MP3 and more; any number\n"
                 "of channels, mixed to one), ready to be played at RATE (%u to %u Hz):\n"
                 "resampled to RATE (libsoxr, very high quality), centred and scaled from its\n"
                 "own peaks into the window of sample values that play without saturating at\n"
                 "RATE, and each sample's pulse width chosen so that the speaker line itself\n"
                 "(where each pulse ends within its period included) comes closest to the\n"
                 "sound in the voice band (300 to 3400 Hz), the error pushed outside it;\n"
                 "pauses stay silent. The sound is read twice, in blocks, so memory stays a\n"
                 "few MB whatever its length (an input from a pipe is held in memory).\n"
                 "Prints one line: the length, the window, the level and how many samples\n"
                 "it held at the peak level. OUTPUT is written whole or not at all.\n"
                 "\n"
                 "A sample saturates when KLANGOR's conditioning for the rate turns it into a\n"
                 "pulse that does not fit in the sample period: the speaker line then stays\n"
                 "low for the whole period.\n"
                 "\n"
                 "  --level DB         the level in dB from the peaks, %g to %g (default 0):\n"
                 "                     below 0 quieter, above 0 louder, with what goes beyond\n"
                 "                     the peak level held there; --check shows what it costs\n"
                 "  --check RATE FILE [ORIGINAL]\n"
                 "                     how many samples of an existing sample file saturate at\n"
                 "                     RATE, and the window that would avoid it; with ORIGINAL,\n"
                 "                     also how close the speaker line comes to it: the\n"
                 "                     signal-to-error in the voice band (300-3400 Hz) and the\n"
                 "                     wide band (60-3800 Hz), gain and delay fitted\n"
                 "  --help             this text\n"
                 "  --version          the version\n"
                 "\n"
                 "Exit codes: 0 done; %d wrong arguments, a rate or level out of range, or\n"
                 "OUTPUT (or standard output sent to a file) is an input by any name; %d an\n"
                 "input is not a sound it can read or holds no sound; %d an input cannot be\n"
                 "opened; %d OUTPUT cannot be written; %d the report could not be written\n"
                 "(OUTPUT is whole). An error is one line on standard error.\n",
                 static_cast<unsigned>(RATE_MIN_HZ), static_cast<unsigned>(RATE_MAX_HZ), prep::LEVEL_MIN_DB,
                 prep::LEVEL_MAX_DB, PREP_EXIT_USAGE, PREP_EXIT_BAD_INPUT, PREP_EXIT_NO_INPUT,
                 PREP_EXIT_CANNOT_WRITE, PREP_EXIT_REPORT_FAILED);
}

int fail(std::FILE* err, int code, const std::string& message)
{
    std::fprintf(err, "%s: %s\n", kProgram, message.c_str());
    return code;
}

// The rate as KLANGOR takes it: decimal digits only, 4679 to 22050.
bool parse_rate(const char* text, uint16_t* rate)
{
    const int32_t value = decimal_value(text);
    if (value < RATE_MIN_HZ || value > RATE_MAX_HZ)
        return false;
    *rate = static_cast<uint16_t>(value);
    return true;
}

std::string bad_rate_message(const char* text)
{
    return "the rate must be a whole number of Hz from " + std::to_string(RATE_MIN_HZ) + " to " +
           std::to_string(RATE_MAX_HZ) + ", not \"" + text + "\"";
}

// --level's value: a decimal number of dB, a sign and a fraction allowed,
// from LEVEL_MIN_DB to LEVEL_MAX_DB.
bool parse_level(const char* text, double* level)
{
    const char* p = text;
    if (*p == '+' || *p == '-')
        ++p;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p)
        digits = true;
    if (*p == '.')
        for (++p; *p >= '0' && *p <= '9'; ++p)
            digits = true;
    if (!digits || *p != '\0')
        return false;
    *level = std::strtod(text, nullptr);
    return *level >= prep::LEVEL_MIN_DB && *level <= prep::LEVEL_MAX_DB;
}

double percent(uint64_t part, uint64_t whole)
{
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// ---- Writing the output whole or not at all ------------------------------------

// The temporary file being written, for the signal handler to remove.
char g_temp_path[4096];
volatile std::sig_atomic_t g_temp_live = 0;
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void remove_temp_and_die(int signal_number)
{
    if (g_temp_live != 0)
        unlink(g_temp_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

class TempCleanup {
public:
    explicit TempCleanup(const std::string& path)
    {
        std::snprintf(g_temp_path, sizeof g_temp_path, "%s", path.c_str());
        g_temp_live = 1;
        struct sigaction action{};
        action.sa_handler = remove_temp_and_die;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kCleanupSignals); ++i)
            sigaction(kCleanupSignals[i], &action, &saved_[i]);
    }
    ~TempCleanup()
    {
        for (size_t i = 0; i < std::size(kCleanupSignals); ++i)
            sigaction(kCleanupSignals[i], &saved_[i], nullptr);
        g_temp_live = 0;
    }
    TempCleanup(const TempCleanup&) = delete;
    TempCleanup& operator=(const TempCleanup&) = delete;

private:
    struct sigaction saved_[std::size(kCleanupSignals)];
};

// A new file beside `path`, written a block at a time and renamed over
// `path` when complete; nothing is left behind on failure.
class TempOutput {
public:
    ~TempOutput()
    {
        if (fd_ >= 0) {
            close(fd_);
            unlink(temp_.c_str());
        }
    }
    // False with the reason.
    bool open(const std::string& path, std::string* reason)
    {
        path_ = path;
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        for (unsigned attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            temp_ = dir + "." + base + ".klangor-prep-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST)
                break;
        }
        if (fd_ < 0) {
            *reason = std::strerror(errno);
            return false;
        }
        cleanup_.emplace(temp_);
        return true;
    }
    bool write(std::span<const uint8_t> bytes)
    {
        size_t done = 0;
        while (done < bytes.size() && error_ == 0) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno != EINTR)
                error_ = errno;
            else if (n > 0)
                done += static_cast<size_t>(n);
        }
        return error_ == 0;
    }
    // Renames it into place: false with the reason, and nothing left.
    bool commit(std::string* reason)
    {
        if (error_ == 0 && fsync(fd_) != 0)
            error_ = errno;
        if (close(fd_) != 0 && error_ == 0)
            error_ = errno;
        fd_ = -1;
        if (error_ == 0 && rename(temp_.c_str(), path_.c_str()) != 0)
            error_ = errno;
        if (error_ != 0) {
            unlink(temp_.c_str());
            *reason = std::strerror(error_);
        }
        cleanup_.reset();
        return error_ == 0;
    }
    std::string reason() const { return std::strerror(error_); }

private:
    std::string path_, temp_;
    int fd_ = -1;
    int error_ = 0;
    std::optional<TempCleanup> cleanup_;
};

// The report line made it out (to a full disk, say, it may not): 74 if not,
// as the other host programs do.
int report_written(std::FILE* out, std::FILE* err)
{
    if (std::fflush(out) == 0 && std::ferror(out) == 0)
        return PREP_EXIT_DONE;
    const int error = errno;
    return fail(err, PREP_EXIT_REPORT_FAILED, std::string("error writing standard output: ") + std::strerror(error));
}

// ---- The two jobs ----------------------------------------------------------

// How close the line of the sample file's bytes comes to `original`: the
// report line, or the exit code after telling why not.
int line_against(const prep::Window& window, const std::vector<uint8_t>& samples, const char* path,
                 const char* original, std::string* line, std::FILE* err)
{
    const int fd = open(original, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(err, PREP_EXIT_NO_INPUT, std::string("cannot open ") + original + ": " + std::strerror(errno));
    prep::Sound sound;
    const prep::ReadResult read = prep::read_sound(fd, window.rate_hz, &sound);
    close(fd);
    if (read.status != prep::ReadStatus::ok)
        return fail(err, PREP_EXIT_BAD_INPUT, std::string(original) + ": " + read.message);
    if (sound.samples.empty())
        return fail(err, PREP_EXIT_BAD_INPUT, std::string(original) + ": holds no sound");
    if (samples.empty())
        return fail(err, PREP_EXIT_BAD_INPUT, std::string(path) + ": holds no samples to compare");

    std::vector<uint32_t> widths(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        widths[i] = prep::low_clocks(samples[i], window);
    const prep::AnalysisGrid grid =
        prep::analysis_grid(std::max(widths.size(), sound.samples.size()), window.rate_hz);
    const prep::LineFidelity f =
        prep::compare_line(prep::line_spectrum_from_widths(widths, window.period_clocks, grid),
                           prep::sound_spectrum(sound.samples, grid), grid);
    char text[1024];
    std::snprintf(text, sizeof text,
                  "%s against %s: the line's signal-to-error %.1f dB in the voice band (%g-%g Hz), "
                  "%.1f dB in the wide band (%g-%g Hz)\n",
                  path, original, f.voice.snr_db, prep::VOICE_BAND.low_hz, prep::VOICE_BAND.high_hz, f.wide.snr_db,
                  prep::WIDE_BAND.low_hz, prep::WIDE_BAND.high_hz);
    *line = text;
    return PREP_EXIT_DONE;
}

int check_file(const char* rate_text, const char* path, const char* original, std::FILE* out, std::FILE* err)
{
    uint16_t rate;
    if (!parse_rate(rate_text, &rate))
        return fail(err, PREP_EXIT_USAGE, bad_rate_message(rate_text));
    std::vector<NamedFile> inputs{{"the sample file", path}};
    if (original != nullptr)
        inputs.push_back({"the original", original});
    const std::string clash = output_clash(inputs, {}, out == stdout);
    if (!clash.empty())
        return fail(err, PREP_EXIT_USAGE, clash);
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return fail(err, PREP_EXIT_NO_INPUT, std::string("cannot open ") + path + ": " + std::strerror(errno));

    const prep::Window window = prep::window_for_rate(rate);
    uint64_t samples = 0, saturating = 0;
    std::vector<uint8_t> block(1 << 16);
    std::vector<uint8_t> all;  // for the line, against the original
    size_t got;
    while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) {
        samples += got;
        saturating += prep::count_saturating(std::span<const uint8_t>(block.data(), got), window);
        if (original != nullptr)
            all.insert(all.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(got));
    }
    const bool read_failed = std::ferror(file) != 0;
    std::fclose(file);
    if (read_failed)
        return fail(err, PREP_EXIT_BAD_INPUT, std::string("reading ") + path + " failed");
    std::string against;
    if (original != nullptr) {
        const int code = line_against(window, all, path, original, &against, err);
        if (code != PREP_EXIT_DONE)
            return code;
    }

    std::fprintf(out, "%s: %llu of %llu samples (%.1f %%) saturate at %u Hz; window without saturation: %u to %u\n%s",
                 path, static_cast<unsigned long long>(saturating), static_cast<unsigned long long>(samples),
                 percent(saturating, samples), static_cast<unsigned>(rate), static_cast<unsigned>(window.low),
                 static_cast<unsigned>(window.high), against.c_str());
    return report_written(out, err);
}

int prepare_file(const char* rate_text, double level_db, const char* input, const char* output, std::FILE* out,
                 std::FILE* err)
{
    uint16_t rate;
    if (!parse_rate(rate_text, &rate))
        return fail(err, PREP_EXIT_USAGE, bad_rate_message(rate_text));

    const int fd = open(input, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(err, PREP_EXIT_NO_INPUT, std::string("cannot open ") + input + ": " + std::strerror(errno));
    // The output, or the report sent to a file, must not be the input by
    // any name.
    const std::string clash = output_clash({{"the input", input}}, {{"the output", output}}, out == stdout);
    if (!clash.empty()) {
        close(fd);
        return fail(err, PREP_EXIT_USAGE, clash);
    }

    // The output is opened once the input has shown to be sound (its first
    // block), and written as the blocks come.
    const prep::Window window = prep::window_for_rate(rate);
    TempOutput file;
    bool opened = false;
    std::string reason;
    prep::PrepareStats stats;
    const prep::ReadResult read = prep::prepare_sound(
        fd, window, level_db,
        [&](std::span<const uint8_t> bytes) {
            if (!opened && !(opened = file.open(output, &reason)))
                return false;
            return file.write(bytes);
        },
        &stats);
    close(fd);
    if (read.status != prep::ReadStatus::ok)
        return fail(err, PREP_EXIT_BAD_INPUT, std::string(input) + ": " + read.message);
    if (stats.samples == 0)
        return fail(err, PREP_EXIT_BAD_INPUT, std::string(input) + ": holds no sound");
    if (opened && stats.written && !file.commit(&reason))
        stats.written = false;
    if (!stats.written || !opened)
        return fail(err, PREP_EXIT_CANNOT_WRITE,
                    std::string("cannot write ") + output + ": " + (reason.empty() ? file.reason() : reason));

    const uint64_t n = stats.samples;
    std::fprintf(out,
                 "%s: %llu samples (%.2f s at %u Hz), window %u to %u (pulses of %u to %u of %u timer clocks), "
                 "level %.1f dB, %llu samples held at the peak level (%.2f %%)\n",
                 output, static_cast<unsigned long long>(n), static_cast<double>(n) / rate, static_cast<unsigned>(rate),
                 static_cast<unsigned>(window.low), static_cast<unsigned>(window.high),
                 static_cast<unsigned>(prep::low_clocks(window.low, window)),
                 static_cast<unsigned>(prep::low_clocks(window.high, window)),
                 static_cast<unsigned>(window.period_clocks), level_db, static_cast<unsigned long long>(stats.clipped),
                 percent(stats.clipped, n));
    return report_written(out, err);
}

}  // namespace

int prep_main(int argc, char** argv, std::FILE* out, std::FILE* err)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_help(out);
        return PREP_EXIT_DONE;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fprintf(out, "%s %s\n", kProgram, KLANGOR_VERSION);
        return PREP_EXIT_DONE;
    }
    const std::string usage = "usage: klangor-prep [--level DB] RATE INPUT OUTPUT, or klangor-prep --check RATE "
                              "FILE [ORIGINAL] (see --help)";
    if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
        if (argc != 4 && argc != 5)
            return fail(err, PREP_EXIT_USAGE, usage);
        return check_file(argv[2], argv[3], argc == 5 ? argv[4] : nullptr, out, err);
    }
    int first = 1;
    double level_db = 0;
    if (argc > 1 && std::strcmp(argv[1], "--level") == 0) {
        if (argc < 3)
            return fail(err, PREP_EXIT_USAGE, usage);
        if (!parse_level(argv[2], &level_db))
            return fail(err, PREP_EXIT_USAGE,
                        std::string("--level: \"") + argv[2] + "\" is not a number of dB from " +
                            std::to_string(static_cast<int>(prep::LEVEL_MIN_DB)) + " to " +
                            std::to_string(static_cast<int>(prep::LEVEL_MAX_DB)));
        first = 3;
    }
    if (argc > first && std::strncmp(argv[first], "--", 2) == 0)
        return fail(err, PREP_EXIT_USAGE, std::string("unknown option ") + argv[first] + " (see --help)");
    if (argc - first != 3)
        return fail(err, PREP_EXIT_USAGE, usage);
    return prepare_file(argv[first], level_db, argv[first + 1], argv[first + 2], out, err);
}
