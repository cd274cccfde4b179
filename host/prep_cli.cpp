#include "host/prep_cli.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/checked_output.h"
#include "io/exit_codes.h"
#include "io/file_io.h"
#include "io/output_clash.h"
#include "io/output_file.h"
#include "prep/line_measure.h"
#include "prep/messages.h"
#include "prep/prep.h"
#include "prep/sound_input.h"
#include "player/klangor.h"

namespace {

const char* const PROGRAM = "klangor-prep";

void print_help(std::FILE* out)
{
    const unsigned long long spool_gib = prep::SPOOL_MAX_BYTES >> 30;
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
                 "pauses stay silent. The sound is read twice, in blocks (an input from a\n"
                 "pipe is first copied to a temporary file, of at most %llu GiB), so memory\n"
                 "stays a few MB whatever it says of its length, rate and channels. Refused:\n"
                 "a sample rate below %d Hz, a sample that is NaN, infinite or beyond %g.\n"
                 "A sound within %g of its middle (denormals) is silence. Prints one line:\n"
                 "the length, the window, the level and how many samples it held at the peak\n"
                 "level. OUTPUT is written whole or not at all.\n"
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
                 "  --                 ends the options: RATE INPUT OUTPUT follow, whatever\n"
                 "                     they look like\n"
                 "\n"
                 "Exit codes: 0 done; %d wrong arguments, a rate or level out of range, or\n"
                 "OUTPUT (or standard output sent to a file) is an input by any name; %d an\n"
                 "input is not a sound it can read, holds no sound or is refused as above, or\n"
                 "an ORIGINAL of --check is silent in the voice band (for --check: FILE is a\n"
                 "sound file, not headerless samples); %d an input cannot be opened or is a\n"
                 "directory; %d OUTPUT cannot be written; %d standard output could not be\n"
                 "written (OUTPUT is whole), or an input from a pipe could not be copied to a\n"
                 "temporary file or goes on beyond %llu GiB. An error is one line on standard\n"
                 "error.\n",
                 static_cast<unsigned>(RATE_MIN_HZ), static_cast<unsigned>(RATE_MAX_HZ), spool_gib,
                 prep::SOURCE_RATE_MIN_HZ, prep::SAMPLE_MAGNITUDE_MAX, prep::SILENT_SPREAD, prep::LEVEL_MIN_DB,
                 prep::LEVEL_MAX_DB, EXIT_BAD_ARGUMENTS, EXIT_BAD_INPUT, EXIT_NO_INPUT,
                 EXIT_CANNOT_WRITE, EXIT_OUTPUT_FAILED, spool_gib);
}

int fail(std::FILE* err, int code, const std::string& message)
{
    return report_failure(PROGRAM, code, message, err);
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
           std::to_string(RATE_MAX_HZ) + ", not \"" + escaped(text, '"') + "\"";
}

std::string bad_level_message(const char* text)
{
    return "--level: \"" + escaped(text, '"') + "\" is not a number of dB from " +
           std::to_string(static_cast<int>(prep::LEVEL_MIN_DB)) + " to " +
           std::to_string(static_cast<int>(prep::LEVEL_MAX_DB));
}

// ---- Inputs ---------------------------------------------------------------

// Opens an input: -1 after telling why, with *code the exit code.
int open_input(const char* path, std::FILE* err, int* code)
{
    int error = 0;
    const int fd = open_input_file(path, &error);
    if (fd < 0)
        *code = fail(err, EXIT_NO_INPUT, "cannot open " + escaped(path) + ": " + error_text(error));
    return fd;
}

// The input made one that can be read twice (see prep::rereadable_input):
// -1 after telling why, with *code the exit code.
int rereadable(int fd, const char* path, std::FILE* err, int* code)
{
    std::string reason;
    const int input = prep::rereadable_input(fd, &reason);
    if (input < 0)
        *code = fail(err, EXIT_OUTPUT_FAILED, "cannot keep a copy of " + escaped(path) + ": " + reason);
    return input;
}

// An input opened and made one that can be read twice: -1 after telling
// why, with *code the exit code.
int open_rereadable(const char* path, std::FILE* err, int* code)
{
    const int opened = open_input(path, err, code);
    return opened < 0 ? -1 : rereadable(opened, path, err, code);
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
        *reason = prep::sndfile_error(nullptr);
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
    return error.empty() ? EXIT_SUCCESS : fail(err, EXIT_OUTPUT_FAILED, error);
}

// ---- The two jobs ----------------------------------------------------------

// How close the line of the sample file's bytes comes to `original`: the
// report line, or the exit code after telling why not.
int line_against(const prep::Window& window, const std::vector<uint8_t>& samples, const char* path,
                 const char* original, std::string* line, std::FILE* err)
{
    int code;
    const int fd = open_rereadable(original, err, &code);
    if (fd < 0)
        return code;
    prep::Sound sound;
    const prep::ReadResult read_result = prep::read_sound(fd, window.rate_hz, &sound);
    close(fd);
    if (read_result.status != prep::ReadStatus::ok)
        return fail(err, EXIT_BAD_INPUT, escaped(original) + ": " + read_result.message);
    if (sound.samples.empty())
        return fail(err, EXIT_BAD_INPUT, escaped(original) + ": " + NO_SOUND_TEXT);
    if (samples.empty())
        return fail(err, EXIT_BAD_INPUT, escaped(path) + ": holds no samples to compare");

    std::vector<uint32_t> widths(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        widths[i] = prep::low_clocks(samples[i], window);
    const prep::AnalysisGrid grid =
        prep::analysis_grid(std::max(widths.size(), sound.samples.size()), window.rate_hz);
    const prep::LineFidelity f =
        prep::compare_line(prep::line_spectrum_from_widths(widths, window.period_clocks, grid),
                           prep::sound_spectrum(sound.samples, grid), grid);
    // A silent original (or one silent in a band) has no signal to set the
    // error against: no figure, and not a success.
    if (!std::isfinite(f.voice.snr_db) || !std::isfinite(f.wide.snr_db))
        return fail(err, EXIT_BAD_INPUT,
                    escaped(original) + ": no signal-to-error to give: the original is silent in the voice band");
    char text[1024];
    std::snprintf(text, sizeof text,
                  "%s against %s: the line's signal-to-error %.1f dB in the voice band (%g-%g Hz), "
                  "%.1f dB in the wide band (%g-%g Hz)\n",
                  path, original, f.voice.snr_db, prep::VOICE_BAND.low_hz, prep::VOICE_BAND.high_hz, f.wide.snr_db,
                  prep::WIDE_BAND.low_hz, prep::WIDE_BAND.high_hz);
    *line = text;
    return EXIT_SUCCESS;
}

int check_file(const char* rate_text, const char* path, const char* original, std::FILE* out, std::FILE* err)
{
    uint16_t rate;
    if (!parse_rate(rate_text, &rate))
        return fail(err, EXIT_BAD_ARGUMENTS, bad_rate_message(rate_text));
    std::vector<NamedFile> inputs{{"the sample file", path}};
    if (original != nullptr)
        inputs.push_back({"the original", original});
    const std::string clash = output_clash(inputs, {}, out == stdout);
    if (!clash.empty())
        return fail(err, EXIT_BAD_ARGUMENTS, clash);
    int code;
    const int fd = open_rereadable(path, err, &code);
    if (fd < 0)
        return code;
    // A sound file's header would be counted as samples, and its samples
    // are not KLANGOR's: it has to be prepared first.
    std::string reason;
    const std::string format = sound_format(fd, &reason);
    if (!format.empty()) {
        close(fd);
        return fail(err, EXIT_BAD_INPUT,
                    escaped(path) + ": a " + format + " sound file, not headerless samples; make one with "
                    "klangor-prep RATE INPUT OUTPUT");
    }

    const prep::Window window = prep::window_for_rate(rate);
    uint64_t samples = 0, saturating = 0;
    std::vector<uint8_t> block(1 << 16);
    std::vector<uint8_t> all;  // for the line, against the original
    ssize_t got;
    while ((got = read(fd, block.data(), block.size())) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            close(fd);
            return fail(err, EXIT_BAD_INPUT, "reading " + escaped(path) + " failed: " + std::strerror(error));
        }
        samples += static_cast<uint64_t>(got);
        saturating += prep::count_saturating(std::span<const uint8_t>(block.data(), static_cast<size_t>(got)), window);
        if (original != nullptr)
            all.insert(all.end(), block.begin(), block.begin() + got);
    }
    close(fd);
    std::string against;
    if (original != nullptr) {
        code = line_against(window, all, path, original, &against, err);
        if (code != EXIT_SUCCESS)
            return code;
    }

    std::fprintf(out, "%s: %s\n%s", path, saturation_text(saturating, samples, rate, window.low, window.high).c_str(),
                 against.c_str());
    return report_written(out, err);
}

int prepare_file(const char* rate_text, double level_db, const char* input, const char* output, std::FILE* out,
                 std::FILE* err)
{
    // Every check that needs no reading comes before the output is opened:
    // the rate, that the output (or the report sent to a file) is not the
    // input by any name, and that the input opens. Opening the output
    // touches nothing (io/output_file.h): until commit() its name keeps
    // what it had, whatever stops the program.
    uint16_t rate;
    if (!parse_rate(rate_text, &rate))
        return fail(err, EXIT_BAD_ARGUMENTS, bad_rate_message(rate_text));
    const std::string clash = output_clash({{"the input", input}}, {{"the output", output}}, out == stdout);
    if (!clash.empty())
        return fail(err, EXIT_BAD_ARGUMENTS, clash);
    int code;
    const int opened = open_input(input, err, &code);
    if (opened < 0)
        return code;
    OutputFile file;
    if (!file.open(output)) {
        close(opened);
        return fail(err, EXIT_CANNOT_WRITE, file.error());
    }
    const int fd = rereadable(opened, input, err, &code);
    if (fd < 0)
        return code;
    std::string reason;
    if (sound_format(fd, &reason).empty()) {
        close(fd);
        return fail(err, EXIT_BAD_INPUT, escaped(input) + ": not a sound file it can read (" + reason + ")");
    }

    // Read twice, and written a block at a time as the encoder gives it out.
    const prep::Window window = prep::window_for_rate(rate);
    int write_error = 0;
    prep::PrepareStats stats;
    const prep::ReadResult read_result = prep::prepare_sound(
        fd, window, level_db,
        [&](std::span<const uint8_t> bytes) {
            if (write_all(file.fd(), reinterpret_cast<const char*>(bytes.data()), bytes.size()))
                return true;
            write_error = errno;
            return false;
        },
        &stats);
    close(fd);
    if (read_result.status != prep::ReadStatus::ok)
        return fail(err, EXIT_BAD_INPUT, escaped(input) + ": " + read_result.message);
    if (stats.samples == 0)
        return fail(err, EXIT_BAD_INPUT, escaped(input) + ": " + NO_SOUND_TEXT);
    if (write_error != 0)
        return fail(err, EXIT_CANNOT_WRITE,
                    "error writing " + escaped(output) + ": " + std::strerror(write_error));
    if (!file.commit())
        return fail(err, EXIT_CANNOT_WRITE, file.error());
    // A file cut short is prepared as far as it goes, and said so.
    if (stats.announced_frames != 0)
        std::fprintf(err, "%s: warning: %s: %s\n", PROGRAM, escaped(input).c_str(),
                     short_file_text(stats.source_frames, stats.announced_frames, stats.source_rate_hz).c_str());

    const uint64_t n = stats.samples;
    std::fprintf(out,
                 "%s: %s (%.2f s at %u Hz), window %u to %u (pulses of %u to %u of %u timer clocks), "
                 "level %.1f dB, %s held at the peak level (%.2f %%)\n",
                 output, samples_text(n).c_str(), static_cast<double>(n) / rate, static_cast<unsigned>(rate),
                 static_cast<unsigned>(window.low), static_cast<unsigned>(window.high),
                 static_cast<unsigned>(prep::low_clocks(window.low, window)),
                 static_cast<unsigned>(prep::low_clocks(window.high, window)),
                 static_cast<unsigned>(window.period_clocks), level_db, samples_text(stats.clipped).c_str(),
                 percent(stats.clipped, n));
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
        std::fprintf(out, "%s %s\n", PROGRAM, KLANGOR_VERSION);
        return report_written(out, err);
    }
    const std::string usage = "usage: klangor-prep [--level DB] RATE INPUT OUTPUT, or klangor-prep --check RATE "
                              "FILE [ORIGINAL] (see --help)";
    if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
        if (argc != 4 && argc != 5)
            return fail(err, EXIT_BAD_ARGUMENTS, usage);
        return check_file(argv[2], argv[3], argc == 5 ? argv[4] : nullptr, out, err);
    }
    // [--level DB] [--] RATE INPUT OUTPUT: "--" ends the options, as for
    // klangor-sim, whatever follows looks like.
    int first = 1;
    double level_db = 0;
    if (first < argc && std::strcmp(argv[first], "--level") == 0) {
        if (first + 1 >= argc)
            return fail(err, EXIT_BAD_ARGUMENTS, usage);
        if (!prep::parse_level_db(argv[first + 1], &level_db))
            return fail(err, EXIT_BAD_ARGUMENTS, bad_level_message(argv[first + 1]));
        first += 2;
    }
    const bool ended = first < argc && std::strcmp(argv[first], "--") == 0;
    if (ended)
        ++first;
    else if (first < argc && std::strncmp(argv[first], "--", 2) == 0)
        return fail(err, EXIT_BAD_ARGUMENTS, "unknown option " + escaped(argv[first]) + " (see --help)");
    if (argc - first != 3)
        return fail(err, EXIT_BAD_ARGUMENTS, usage);
    return prepare_file(argv[first], level_db, argv[first + 1], argv[first + 2], out, err);
}
