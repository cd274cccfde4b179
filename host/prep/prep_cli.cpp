#include "host/prep/prep_cli.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "host/output_file.h"
#include "host/prep/prep.h"
#include "host/prep/sound_input.h"
#include "player/klangor.h"

namespace {

const char* const kProgram = "klangor-prep";

void print_help(std::FILE* out)
{
    std::fprintf(out,
                 "Usage: klangor-prep RATE INPUT OUTPUT\n"
                 "       klangor-prep --check RATE FILE\n"
                 "\n"
                 "Makes a KLANGOR sample file (headerless unsigned 8-bit mono) from any sound\n"
                 "file libsndfile reads (WAV, FLAC, Ogg Vorbis, AIFF, MP3 and more; any number\n"
                 "of channels, mixed to one), ready to be played at RATE (%u to %u Hz):\n"
                 "resampled to RATE (libsoxr, very high quality), its level set from its own\n"
                 "peaks with a limiter for the rare loudest ones, centred in the window of\n"
                 "sample values that play without saturating at RATE, and quantised to 8 bits\n"
                 "with dither, the quantisation noise shaped out of the voice band where the\n"
                 "rate leaves room; pauses stay silent. Prints one line: the length, the\n"
                 "window, and how many samples the limiter touched. OUTPUT is written whole\n"
                 "or not at all.\n"
                 "\n"
                 "A sample saturates when KLANGOR's conditioning for the rate turns it into a\n"
                 "pulse that does not fit in the sample period: the speaker line then stays\n"
                 "low for the whole period.\n"
                 "\n"
                 "  --check RATE FILE  how many samples of an existing sample file saturate\n"
                 "                     at RATE, and the window that would avoid it\n"
                 "  --help             this text\n"
                 "  --version          the version\n"
                 "\n"
                 "Exit codes: 0 done; %d wrong arguments, a rate out of range, or OUTPUT (or\n"
                 "standard output sent to a file) is the input by any name; %d the input is\n"
                 "not a sound it can read or holds no sound; %d the input cannot be opened;\n"
                 "%d OUTPUT cannot be written; %d the report line could not be written (OUTPUT\n"
                 "is whole). An error is one line on standard error.\n",
                 static_cast<unsigned>(RATE_MIN_HZ), static_cast<unsigned>(RATE_MAX_HZ), PREP_EXIT_USAGE,
                 PREP_EXIT_BAD_INPUT, PREP_EXIT_NO_INPUT, PREP_EXIT_CANNOT_WRITE, PREP_EXIT_REPORT_FAILED);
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

// Writes bytes to a new file beside `path` and renames it over `path`;
// nothing is left behind on failure. False with the reason.
bool write_whole(const std::string& path, const std::vector<uint8_t>& bytes, std::string* reason)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    int fd = -1;
    std::string temp;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + "." + base + ".klangor-prep-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        *reason = std::strerror(errno);
        return false;
    }

    TempCleanup cleanup(temp);
    size_t done = 0;
    int error = 0;
    while (done < bytes.size() && error == 0) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            done += static_cast<size_t>(n);
    }
    if (error == 0 && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        unlink(temp.c_str());
        *reason = std::strerror(error);
        return false;
    }
    return true;
}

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

int check_file(const char* rate_text, const char* path, std::FILE* out, std::FILE* err)
{
    uint16_t rate;
    if (!parse_rate(rate_text, &rate))
        return fail(err, PREP_EXIT_USAGE, bad_rate_message(rate_text));
    const std::string clash = output_clash({{"the sample file", path}}, {}, out == stdout);
    if (!clash.empty())
        return fail(err, PREP_EXIT_USAGE, clash);
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return fail(err, PREP_EXIT_NO_INPUT, std::string("cannot open ") + path + ": " + std::strerror(errno));

    const prep::Window window = prep::window_for_rate(rate);
    uint64_t samples = 0, saturating = 0;
    std::vector<uint8_t> block(1 << 16);
    size_t got;
    while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) {
        samples += got;
        saturating += prep::count_saturating(std::span<const uint8_t>(block.data(), got), window);
    }
    const bool read_failed = std::ferror(file) != 0;
    std::fclose(file);
    if (read_failed)
        return fail(err, PREP_EXIT_BAD_INPUT, std::string("reading ") + path + " failed");

    std::fprintf(out, "%s: %llu of %llu samples (%.1f %%) saturate at %u Hz; window without saturation: %u to %u\n",
                 path, static_cast<unsigned long long>(saturating), static_cast<unsigned long long>(samples),
                 percent(saturating, samples), static_cast<unsigned>(rate), static_cast<unsigned>(window.low),
                 static_cast<unsigned>(window.high));
    return report_written(out, err);
}

int prepare_file(const char* rate_text, const char* input, const char* output, std::FILE* out, std::FILE* err)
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

    prep::Sound sound;
    const prep::ReadResult read = prep::read_sound(fd, rate, &sound);
    close(fd);
    if (read.status != prep::ReadStatus::ok)
        return fail(err, PREP_EXIT_BAD_INPUT, std::string(input) + ": " + read.message);
    if (sound.samples.empty())
        return fail(err, PREP_EXIT_BAD_INPUT, std::string(input) + ": holds no sound");

    const prep::Window window = prep::window_for_rate(rate);
    const prep::MapResult mapped = prep::map_into_window(sound.samples, window);

    std::string reason;
    if (!write_whole(output, mapped.samples, &reason))
        return fail(err, PREP_EXIT_CANNOT_WRITE, std::string("cannot write ") + output + ": " + reason);

    const uint64_t n = mapped.samples.size();
    std::fprintf(out,
                 "%s: %llu samples (%.2f s at %u Hz), window %u to %u (pulses of %u to %u of %u timer clocks), "
                 "limiter touched %llu samples (%.2f %%)\n",
                 output, static_cast<unsigned long long>(n), static_cast<double>(n) / rate, static_cast<unsigned>(rate),
                 static_cast<unsigned>(window.low), static_cast<unsigned>(window.high),
                 static_cast<unsigned>(prep::low_clocks(window.low, window)),
                 static_cast<unsigned>(prep::low_clocks(window.high, window)),
                 static_cast<unsigned>(window.period_clocks), static_cast<unsigned long long>(mapped.limited),
                 percent(mapped.limited, n));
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
    if (argc == 4 && std::strcmp(argv[1], "--check") == 0)
        return check_file(argv[2], argv[3], out, err);
    if (argc > 1 && std::strncmp(argv[1], "--", 2) == 0 && std::strcmp(argv[1], "--check") != 0)
        return fail(err, PREP_EXIT_USAGE, std::string("unknown option ") + argv[1] + " (see --help)");
    if (argc != 4 || std::strcmp(argv[1], "--check") == 0)
        return fail(err, PREP_EXIT_USAGE,
                    "usage: klangor-prep RATE INPUT OUTPUT, or klangor-prep --check RATE FILE (see --help)");
    return prepare_file(argv[1], argv[2], argv[3], out, err);
}
