#include "host/sim_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct OptionRule {
    const char* name;
    const char* value_name;  // nullptr: the option takes no value
    const char* help;
    // Applies the value; false with `error` set when it is not acceptable.
    bool (*apply)(const char* value, SimOptions* options, std::string* error);
};

bool parse_unsigned(const char* text, int base, uint64_t max, uint64_t* value)
{
    if (*text == '\0' || *text == '-' || *text == '+' || *text == ' ')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, base);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *value = v;
    return true;
}

bool parse_time(const char* text, uint32_t* seconds)
{
    unsigned h, m, s;
    char extra;
    if (std::strlen(text) != 8 || std::sscanf(text, "%2u:%2u:%2u%c", &h, &m, &s, &extra) != 3)
        return false;
    if (h > 23 || m > 59 || s > 59)
        return false;
    *seconds = (h * 60 + m) * 60 + s;
    return true;
}

const OptionRule kOptions[] = {
    {"--fast", nullptr, "run as fast as the host can, not at the real pace",
     [](const char*, SimOptions* o, std::string*) {
         o->fast = true;
         return true;
     }},
    {"--trace", "FILE", "write every port write, IRQ 0 and BIOS/DOS call to FILE",
     [](const char* v, SimOptions* o, std::string* error) {
         if (*v == '\0') {
             *error = "--trace needs a file name";
             return false;
         }
         o->trace_path = v;
         return true;
     }},
    {"--wav", "FILE", "write the speaker's sound, the whole run, to FILE (mono 16-bit WAV)",
     [](const char* v, SimOptions* o, std::string* error) {
         if (*v == '\0') {
             *error = "--wav needs a file name";
             return false;
         }
         o->wav_path = v;
         return true;
     }},
    {"--play", nullptr, "play the speaker through the sound card, paced by it",
     [](const char*, SimOptions* o, std::string*) {
         o->play = true;
         return true;
     }},
    {"--no-filter", nullptr, "sound without the speaker model: the line itself",
     [](const char*, SimOptions* o, std::string*) {
         o->no_filter = true;
         return true;
     }},
    {"--model-byte", "HEX", "BIOS model byte at F000:FFFE (default FC, an AT)",
     [](const char* v, SimOptions* o, std::string* error) {
         uint64_t value;
         if (!parse_unsigned(v, 16, 0xFF, &value)) {
             *error = std::string("--model-byte: '") + v + "' is not a hex byte (00 to FF)";
             return false;
         }
         o->pc.model_byte = static_cast<uint8_t>(value);
         return true;
     }},
    {"--rtc", "HH:MM:SS", "real-time clock time at the start (default 12:00:00)",
     [](const char* v, SimOptions* o, std::string* error) {
         uint32_t seconds;
         if (!parse_time(v, &seconds)) {
             *error = std::string("--rtc: '") + v + "' is not a time HH:MM:SS";
             return false;
         }
         o->pc.rtc_start_seconds = seconds;
         return true;
     }},
    {"--rtc-stopped", nullptr, "the real-time clock reports carry (not running)",
     [](const char*, SimOptions* o, std::string*) {
         o->pc.rtc_stopped = true;
         return true;
     }},
    {"--free-kib", "N", "the largest memory block DOS grants, in KiB (0 to 543)",
     [](const char* v, SimOptions* o, std::string* error) {
         uint64_t kib;
         if (!parse_unsigned(v, 10, sim::ARENA_MAX_FREE_BYTES / 1024, &kib)) {
             *error = std::string("--free-kib: '") + v + "' is not a number of KiB from 0 to " +
                      std::to_string(sim::ARENA_MAX_FREE_BYTES / 1024);
             return false;
         }
         o->pc.free_bytes = static_cast<uint32_t>(kib * 1024);
         return true;
     }},
    {"--read-error-at", "BYTE", "the file read that would reach this offset fails",
     [](const char* v, SimOptions* o, std::string* error) {
         uint64_t offset;
         if (!parse_unsigned(v, 10, INT64_MAX, &offset)) {
             *error = std::string("--read-error-at: '") + v + "' is not a file offset";
             return false;
         }
         o->pc.read_error_at = static_cast<int64_t>(offset);
         return true;
     }},
    {"--com", "FILE", "run this DOS .COM program (KLANGOR.COM) on an emulated processor",
     [](const char* v, SimOptions* o, std::string* error) {
         if (*v == '\0') {
             *error = "--com needs a file name";
             return false;
         }
         o->com_path = v;
         return true;
     }},
    {"--cpu", "MODEL", "with --com: the processor, 386sx, 386dx (default) or 486",
     [](const char* v, SimOptions* o, std::string* error) {
         for (sim::CpuModel m : {sim::CpuModel::i386sx, sim::CpuModel::i386dx, sim::CpuModel::i486}) {
             if (std::strcmp(v, sim::cpu_model_name(m)) == 0) {
                 o->cpu.model = m;
                 return true;
             }
         }
         *error = std::string("--cpu: '") + v + "' is not 386sx, 386dx or 486";
         return false;
     }},
    {"--cpu-mhz", "N", "with --com: the processor's clock in MHz (1 to 200, default 25)",
     [](const char* v, SimOptions* o, std::string* error) {
         uint64_t mhz;
         if (!parse_unsigned(v, 10, 200, &mhz) || mhz == 0) {
             *error = std::string("--cpu-mhz: '") + v + "' is not a clock rate from 1 to 200 MHz";
             return false;
         }
         o->cpu.clock_hz = static_cast<uint32_t>(mhz * 1000000);
         return true;
     }},
    {"--cpu-stats", nullptr, "with --com: the processor's figures on standard error at the end",
     [](const char*, SimOptions* o, std::string*) {
         o->cpu_stats = true;
         return true;
     }},
};

}  // namespace

ParseResult parse_sim_options(int argc, char** argv, SimOptions* options)
{
    int i = 1;
    while (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0)
            return ParseResult{ParseStatus::run, i + 1, {}};
        if (std::strcmp(arg, "--help") == 0)
            return ParseResult{ParseStatus::help, i + 1, {}};

        // --name VALUE or --name=VALUE.
        const char* eq = std::strchr(arg, '=');
        const std::string name = eq != nullptr ? std::string(arg, eq) : std::string(arg);
        const OptionRule* rule = nullptr;
        for (const OptionRule& s : kOptions)
            if (name == s.name)
                rule = &s;
        if (rule == nullptr)
            return ParseResult{ParseStatus::bad_option, i, "unknown option " + name + " (see --help)"};

        const char* value = nullptr;
        if (rule->value_name != nullptr) {
            if (eq != nullptr) {
                value = eq + 1;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return ParseResult{ParseStatus::bad_option, i,
                                   name + " needs a value " + rule->value_name};
            }
        } else if (eq != nullptr) {
            return ParseResult{ParseStatus::bad_option, i, name + " takes no value"};
        }
        std::string error;
        if (!rule->apply(value, options, &error))
            return ParseResult{ParseStatus::bad_option, i, error};
        ++i;
    }
    return ParseResult{ParseStatus::run, i, {}};
}

void print_sim_help(std::FILE* out)
{
    std::fprintf(out,
                 "Usage: klangor-sim [options] play_frequency raw_sound_file\n"
                 "\n"
                 "Runs KLANGOR on a simulated PC. Options come first; the arguments after\n"
                 "them go to the program unchanged (\"--\" ends the options).\n"
                 "\n"
                 "Options:\n");
    for (const OptionRule& s : kOptions) {
        std::string left = s.name;
        if (s.value_name != nullptr)
            left = left + " " + s.value_name;
        std::fprintf(out, "  %-22s %s\n", left.c_str(), s.help);
    }
    std::fprintf(out,
                 "  %-22s %s\n"
                 "\n"
                 "Exit codes: the program's own (0 to 5), or %d for a bad option or option\n"
                 "value (with a one-line message on standard error).\n",
                 "--help", "this text", EXIT_BAD_OPTION);
}
