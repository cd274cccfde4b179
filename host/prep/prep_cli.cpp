#include "host/prep/prep_cli.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/output_file.h"
#include "host/prep/messages.h"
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
                 "  --                 ends the options: RATE INPUT OUTPUT follow, whatever\n"
                 "                     they look like\n"
                 "\n"
                 "Exit codes: 0 done; %d wrong arguments, a rate out of range, or OUTPUT (or\n"
                 "standard output sent to a file) is the input by any name; %d the input is\n"
                 "not a sound it can read or holds no sound (for --check: it is a sound file,\n"
                 "not headerless samples); %d the input cannot be opened or is a directory;\n"
                 "%d OUTPUT cannot be written; %d standard output could not be written (OUTPUT\n"
                 "is whole), or an input from a pipe could not be copied to a temporary file.\n"
                 "An error is one line on standard error.\n",
                 static_cast<unsigned>(RATE_MIN_HZ), static_cast<unsigned>(RATE_MAX_HZ), PREP_EXIT_USAGE,
                 PREP_EXIT_BAD_INPUT, PREP_EXIT_NO_INPUT, PREP_EXIT_CANNOT_WRITE, PREP_EXIT_IO_ERROR);
}

int fail(std::FILE* err, int code, const std::string& message)
{
    return report_failure(kProgram, code, message, err);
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

// ---- Inputs ---------------------------------------------------------------

// Opens an input: -1 after telling why, with *code the exit code.
int open_input(const char* path, std::FILE* err, int* code)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int error = fd < 0 || !S_ISDIR(st.st_mode) ? errno : EISDIR;
        if (fd >= 0)
            close(fd);
        *code = fail(err, PREP_EXIT_NO_INPUT, std::string("cannot open ") + path + ": " + std::strerror(error));
        return -1;
    }
    return fd;
}

// The input made one that can be read twice (see prep::rereadable_input):
// -1 after telling why, with *code the exit code.
int rereadable(int fd, const char* path, std::FILE* err, int* code)
{
    std::string reason;
    const int input = prep::rereadable_input(fd, &reason);
    if (input < 0)
        *code = fail(err, PREP_EXIT_IO_ERROR, std::string("cannot keep a copy of ") + path + ": " + reason);
    return input;
}

// Which kind of sound file libsndfile takes `fd` for ("WAV (Microsoft)"),
// or empty with its reason when none; `fd` is back at its start after.
std::string sound_format(int fd, std::string* reason)
{
    SF_INFO info{};
    SNDFILE* file;
    {
        // libmpg123, asked whether the bytes are MPEG, prints what it thinks
        // of them. libsndfile closes a descriptor it fails on, so it gets a
        // copy.
        QuietStandardError quiet;
        file = sf_open_fd(dup(fd), SFM_READ, &info, SF_TRUE);
    }
    std::string name;
    if (file == nullptr) {
        *reason = sf_strerror(nullptr);
        while (!reason->empty() && (reason->back() == '.' || reason->back() == ' '))
            reason->pop_back();
    } else {
        SF_FORMAT_INFO format{};
        format.format = info.format & SF_FORMAT_TYPEMASK;
        name = sf_command(nullptr, SFC_GET_FORMAT_INFO, &format, sizeof format) == 0 && format.name != nullptr
                   ? format.name
                   : "sound";
        sf_close(file);
    }
    lseek(fd, 0, SEEK_SET);
    return name;
}

// The report line made it out (to a full disk, say, it may not): 74 if not,
// as the other host programs do.
int report_written(std::FILE* out, std::FILE* err)
{
    const std::string error = flush_error(out, "standard output");
    return error.empty() ? PREP_EXIT_DONE : fail(err, PREP_EXIT_IO_ERROR, error);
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
    int code;
    const int opened = open_input(path, err, &code);
    if (opened < 0)
        return code;
    const int fd = rereadable(opened, path, err, &code);
    if (fd < 0)
        return code;
    // A sound file's header would be counted as samples, and its samples
    // are not KLANGOR's: it has to be prepared first.
    std::string reason;
    const std::string format = sound_format(fd, &reason);
    if (!format.empty()) {
        close(fd);
        return fail(err, PREP_EXIT_BAD_INPUT,
                    std::string(path) + ": a " + format + " sound file, not headerless samples; make one with "
                    "klangor-prep RATE INPUT OUTPUT");
    }

    const prep::Window window = prep::window_for_rate(rate);
    uint64_t samples = 0, saturating = 0;
    std::vector<uint8_t> block(1 << 16);
    ssize_t got;
    while ((got = read(fd, block.data(), block.size())) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            close(fd);
            return fail(err, PREP_EXIT_BAD_INPUT, std::string("reading ") + path + " failed: " + std::strerror(error));
        }
        samples += static_cast<uint64_t>(got);
        saturating += prep::count_saturating(std::span<const uint8_t>(block.data(), static_cast<size_t>(got)), window);
    }
    close(fd);

    std::fprintf(out, "%s: %s\n", path, saturation_text(saturating, samples, rate, window.low, window.high).c_str());
    return report_written(out, err);
}

int prepare_file(const char* rate_text, const char* input, const char* output, std::FILE* out, std::FILE* err)
{
    // Every check that needs no reading comes before the output is opened:
    // the rate, that the output (or the report sent to a file) is not the
    // input by any name, and that the input opens. Opening the output
    // touches nothing (host/output_file.h): until commit() its name keeps
    // what it had, whatever stops the program.
    uint16_t rate;
    if (!parse_rate(rate_text, &rate))
        return fail(err, PREP_EXIT_USAGE, bad_rate_message(rate_text));
    const std::string clash = output_clash({{"the input", input}}, {{"the output", output}}, out == stdout);
    if (!clash.empty())
        return fail(err, PREP_EXIT_USAGE, clash);
    int code;
    const int opened = open_input(input, err, &code);
    if (opened < 0)
        return code;
    OutputFile file;
    if (!file.open(output)) {
        close(opened);
        return fail(err, PREP_EXIT_CANNOT_WRITE, file.error());
    }
    const int fd = rereadable(opened, input, err, &code);
    if (fd < 0)
        return code;
    std::string reason;
    if (sound_format(fd, &reason).empty()) {
        close(fd);
        return fail(err, PREP_EXIT_BAD_INPUT, std::string(input) + ": not a sound file it can read (" + reason + ")");
    }

    prep::Sound sound;
    const prep::ReadResult read_result = prep::read_sound(fd, rate, &sound);
    close(fd);
    if (read_result.status != prep::ReadStatus::ok)
        return fail(err, PREP_EXIT_BAD_INPUT, std::string(input) + ": " + read_result.message);
    if (sound.samples.empty())
        return fail(err, PREP_EXIT_BAD_INPUT, std::string(input) + ": " + NO_SOUND_TEXT);

    const prep::Window window = prep::window_for_rate(rate);
    const prep::MapResult mapped = prep::map_into_window(sound.samples, window);

    const auto* bytes = reinterpret_cast<const char*>(mapped.samples.data());
    for (size_t done = 0; done < mapped.samples.size();) {
        const ssize_t n = write(file.fd(), bytes + done, mapped.samples.size() - done);
        if (n < 0 && errno != EINTR) {
            const int error = errno;
            return fail(err, PREP_EXIT_CANNOT_WRITE, std::string("error writing ") + output + ": " + std::strerror(error));
        }
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (!file.commit())
        return fail(err, PREP_EXIT_CANNOT_WRITE, file.error());

    const uint64_t n = mapped.samples.size();
    std::fprintf(out,
                 "%s: %s (%.2f s at %u Hz), window %u to %u (pulses of %u to %u of %u timer clocks), "
                 "limiter touched %s (%.2f %%)\n",
                 output, samples_text(n).c_str(), static_cast<double>(n) / rate, static_cast<unsigned>(rate),
                 static_cast<unsigned>(window.low), static_cast<unsigned>(window.high),
                 static_cast<unsigned>(prep::low_clocks(window.low, window)),
                 static_cast<unsigned>(prep::low_clocks(window.high, window)),
                 static_cast<unsigned>(window.period_clocks), samples_text(mapped.limited).c_str(),
                 percent(mapped.limited, n));
    return report_written(out, err);
}

}  // namespace

int prep_main(int argc, char** argv, std::FILE* out, std::FILE* err)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_help(out);
        return report_written(out, err);
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fprintf(out, "%s %s\n", kProgram, KLANGOR_VERSION);
        return report_written(out, err);
    }
    // "--" ends the options, as for klangor-sim: what follows is RATE INPUT
    // OUTPUT, whatever it looks like.
    const bool ended = argc > 1 && std::strcmp(argv[1], "--") == 0;
    if (ended && argc == 5)
        return prepare_file(argv[2], argv[3], argv[4], out, err);
    if (argc == 4 && std::strcmp(argv[1], "--check") == 0)
        return check_file(argv[2], argv[3], out, err);
    if (!ended && argc > 1 && std::strncmp(argv[1], "--", 2) == 0 && std::strcmp(argv[1], "--check") != 0)
        return fail(err, PREP_EXIT_USAGE, std::string("unknown option ") + argv[1] + " (see --help)");
    if (ended || argc != 4 || std::strcmp(argv[1], "--check") == 0)
        return fail(err, PREP_EXIT_USAGE,
                    "usage: klangor-prep RATE INPUT OUTPUT, or klangor-prep --check RATE FILE (see --help)");
    return prepare_file(argv[1], argv[2], argv[3], out, err);
}
