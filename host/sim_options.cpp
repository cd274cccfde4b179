#include "host/sim_options.h"

#include "host/exit_codes.h"
#include "sim/com_loader.h"

#include <cstring>
#include <vector>

std::string quoted(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::string bad_value(const char* option, const char* value, const std::string& what)
{
    return std::string(option) + ": '" + quoted(value) + "' is not " + what;
}

namespace {

// Digits of `base` (10 or 16, either case) and nothing else, at most `max`.
bool parse_digits(const char* text, unsigned base, uint64_t max, uint64_t* value)
{
    if (*text == '\0')
        return false;
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = static_cast<char>(*p | 0x20);
        const unsigned digit = *p >= '0' && *p <= '9' ? unsigned(*p - '0')
                               : base == 16 && c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                                                                    : base;
        if (digit >= base || digit > max || v > (max - digit) / base)
            return false;
        v = v * base + digit;
    }
    *value = v;
    return true;
}

}  // namespace

bool parse_decimal(const char* text, uint64_t max, uint64_t* value)
{
    return parse_digits(text, 10, max, value);
}

bool parse_hex_byte(const char* text, uint8_t* value)
{
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits.erase(0, 2);
    else if (digits.size() > 1 && (digits.back() == 'h' || digits.back() == 'H'))
        digits.pop_back();
    uint64_t v;
    if (digits.size() > 2 || !parse_digits(digits.c_str(), 16, 0xFF, &v))
        return false;
    *value = static_cast<uint8_t>(v);
    return true;
}

bool parse_time(const char* text, uint32_t* seconds)
{
    // Exactly HH:MM:SS, two digits each.
    static const char shape[] = "dd:dd:dd";
    if (std::strlen(text) != sizeof shape - 1)
        return false;
    for (size_t i = 0; i < sizeof shape - 1; ++i)
        if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i])
            return false;
    const auto field = [text](int at) { return static_cast<uint32_t>((text[at] - '0') * 10 + (text[at + 1] - '0')); };
    const uint32_t h = field(0), m = field(3), s = field(6);
    if (h > 23 || m > 59 || s > 59)
        return false;
    *seconds = (h * 60 + m) * 60 + s;
    return true;
}

namespace {

struct OptionRule {
    const char* name;
    const char* value_name;  // nullptr: the option takes no value
    const char* help;
    // Applies the value; false with `error` set when it is not acceptable.
    bool (*apply)(const char* value, SimOptions* options, std::string* error);
    // An option of the emulated processor, which means nothing without --com.
    bool needs_com = false;
};

// A clock rate in MHz: digits, and up to three more after a point (4.77),
// from 1 to 200 MHz.
bool parse_mhz(const char* text, uint32_t* hz)
{
    constexpr uint64_t MIN_KHZ = 1000;
    constexpr uint64_t MAX_KHZ = 200000;
    const char* point = std::strchr(text, '.');
    const std::string whole = point != nullptr ? std::string(text, point) : std::string(text);
    std::string fraction = point != nullptr ? std::string(point + 1) : std::string();
    uint64_t mhz = 0;
    uint64_t thousandths = 0;
    if (!parse_digits(whole.c_str(), 10, MAX_KHZ / 1000, &mhz))
        return false;
    if (point != nullptr) {
        if (fraction.empty() || fraction.size() > 3 || !parse_digits(fraction.c_str(), 10, 999, &thousandths))
            return false;
        for (size_t i = fraction.size(); i < 3; ++i)
            thousandths *= 10;
    }
    const uint64_t khz = mhz * 1000 + thousandths;
    if (khz < MIN_KHZ || khz > MAX_KHZ)
        return false;
    *hz = static_cast<uint32_t>(khz * 1000);
    return true;
}

// The table's rules read numbers through here: base 10 or 16, digits only.
bool parse_unsigned(const char* text, int base, uint64_t max, uint64_t* value)
{
    return parse_digits(text, static_cast<unsigned>(base), max, value);
}

// YYYY-MM-DD, a date DOS accepts (1980 to 2099).
bool parse_date(const char* text, sim::DosDate* date)
{
    if (std::strlen(text) != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return false;
    const auto number = [text](int at, int digits) {
        unsigned v = 0;
        for (int i = at; i < at + digits; ++i)
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
        return v;
    };
    const sim::DosDate d{static_cast<uint16_t>(number(0, 4)), static_cast<uint8_t>(number(5, 2)),
                         static_cast<uint8_t>(number(8, 2))};
    if (!sim::valid_dos_date(d))
        return false;
    *date = d;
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
             *error = bad_value("--trace", v, "a file name");
             return false;
         }
         o->trace_path = v;
         return true;
     }},
    {"--wav", "FILE", "write the speaker's sound, the whole run, to FILE (mono 16-bit WAV)",
     [](const char* v, SimOptions* o, std::string* error) {
         if (*v == '\0') {
             *error = bad_value("--wav", v, "a file name");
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
    {"--model-byte", "HEX", "BIOS model byte at F000:FFFE: FC, 0xFC or FCh (default FC, an AT)",
     [](const char* v, SimOptions* o, std::string* error) {
         if (!parse_hex_byte(v, &o->pc.model_byte)) {
             *error = bad_value("--model-byte", v, "a hex byte from 00 to FF");
             return false;
         }
         return true;
     }},
    {"--rtc", "HH:MM:SS", "real-time clock time at the start (default 12:00:00)",
     [](const char* v, SimOptions* o, std::string* error) {
         uint32_t seconds;
         if (!parse_time(v, &seconds)) {
             *error = bad_value("--rtc", v, "a time HH:MM:SS");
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
    {"--rtc-date", "YYYY-MM-DD", "real-time clock date at the start, and DOS's (default 1994-06-30)",
     [](const char* v, SimOptions* o, std::string* error) {
         if (!parse_date(v, &o->pc.rtc_start_date)) {
             *error = bad_value("--rtc-date", v, "a date YYYY-MM-DD from 1980 to 2099");
             return false;
         }
         return true;
     }},
    {"--break-at", "CLOCK", "a Ctrl-C typed at this timer clock, with BREAK=ON",
     [](const char* v, SimOptions* o, std::string* error) {
         uint64_t clock;
         if (!parse_unsigned(v, 10, sim::NEVER - 1, &clock)) {
             *error = bad_value("--break-at", v, "a clock count");
             return false;
         }
         o->pc.break_at = clock;
         return true;
     }},
    {"--free-kib", "N", "the largest memory block DOS grants, in KiB (0 to 543)",
     [](const char* v, SimOptions* o, std::string* error) {
         uint64_t kib;
         if (!parse_unsigned(v, 10, sim::ARENA_MAX_FREE_BYTES / 1024, &kib)) {
             *error = bad_value("--free-kib", v,
                                "a number of KiB from 0 to " + std::to_string(sim::ARENA_MAX_FREE_BYTES / 1024));
             return false;
         }
         o->pc.free_bytes = static_cast<uint32_t>(kib * 1024);
         return true;
     }},
    {"--read-error-at", "BYTE", "the file read that would reach this offset fails",
     [](const char* v, SimOptions* o, std::string* error) {
         uint64_t offset;
         if (!parse_unsigned(v, 10, INT64_MAX, &offset)) {
             *error = bad_value("--read-error-at", v, "a file offset in bytes");
             return false;
         }
         o->pc.read_error_at = static_cast<int64_t>(offset);
         return true;
     }},
    {"--com", "FILE", "run this DOS .COM program (KLANGOR.COM) on an emulated processor",
     [](const char* v, SimOptions* o, std::string* error) {
         if (*v == '\0') {
             *error = bad_value("--com", v, "a file name");
             return false;
         }
         o->com_path = v;
         return true;
     }},
    {"--cpu", "MODEL",
     "with --com: the processor, 8088, 8086, 80186, 80286, 386sx, 386dx (default) or 486",
     [](const char* v, SimOptions* o, std::string* error) {
         if (!sim::parse_cpu_model(v, &o->cpu.model)) {
             *error = bad_value("--cpu", v, "8088, 8086, 80186, 80286, 386sx, 386dx or 486");
             return false;
         }
         return true;
     },
     true},
    {"--cpu-mhz", "N",
     "with --com: the processor's clock in MHz, 1 to 200, such as 4.77 (default: the model's usual clock)",
     [](const char* v, SimOptions* o, std::string* error) {
         if (!parse_mhz(v, &o->cpu.clock_hz)) {
             *error = bad_value("--cpu-mhz", v, "a clock rate from 1 to 200 MHz");
             return false;
         }
         return true;
     },
     true},
    {"--cpu-stats", nullptr, "with --com: the processor's figures on standard error at the end",
     [](const char*, SimOptions* o, std::string*) {
         o->cpu_stats = true;
         return true;
     },
     true},
};

}  // namespace

namespace {

// What the options given say together: the emulated processor's options
// only with --com, and a --com program's arguments only as DOS can pass
// them.
ParseResult check_together(int argc, char** argv, int first_program_arg, const SimOptions& options,
                           const char* needs_com)
{
    if (options.com_path.empty()) {
        if (needs_com != nullptr)
            return ParseResult{ParseStatus::bad_option, first_program_arg, std::string(needs_com) + ": needs --com"};
        return ParseResult{ParseStatus::run, first_program_arg, {}};
    }
    const std::vector<std::string> args(argv + first_program_arg, argv + argc);
    const std::string problem = sim::command_tail_problem(args);
    if (!problem.empty())
        return ParseResult{ParseStatus::bad_option, first_program_arg, "--com: " + problem};
    return ParseResult{ParseStatus::run, first_program_arg, {}};
}

}  // namespace

ParseResult parse_sim_options(int argc, char** argv, SimOptions* options)
{
    int i = 1;
    const char* needs_com = nullptr;  // the first option given that needs --com
    while (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0)
            return check_together(argc, argv, i + 1, *options, needs_com);
        // --name VALUE or --name=VALUE.
        const char* eq = std::strchr(arg, '=');
        const std::string name = eq != nullptr ? std::string(arg, eq) : std::string(arg);
        if (name == "--help" || name == "--version") {
            if (eq != nullptr)
                return ParseResult{ParseStatus::bad_option, i, name + ": takes no value"};
            return ParseResult{name == "--help" ? ParseStatus::help : ParseStatus::version, i + 1, {}};
        }
        const OptionRule* rule = nullptr;
        for (const OptionRule& s : kOptions)
            if (name == s.name)
                rule = &s;
        if (rule == nullptr)
            return ParseResult{ParseStatus::bad_option, i, quoted(name) + ": unknown option (see --help)"};

        const char* value = nullptr;
        if (rule->value_name != nullptr) {
            if (eq != nullptr) {
                value = eq + 1;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return ParseResult{ParseStatus::bad_option, i,
                                   name + ": needs a value " + rule->value_name};
            }
        } else if (eq != nullptr) {
            return ParseResult{ParseStatus::bad_option, i, name + ": takes no value"};
        }
        std::string error;
        if (!rule->apply(value, options, &error))
            return ParseResult{ParseStatus::bad_option, i, error};
        if (rule->needs_com && needs_com == nullptr)
            needs_com = rule->name;
        ++i;
    }
    return check_together(argc, argv, i, *options, needs_com);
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
                 "  %-22s %s\n"
                 "\n"
                 "Exit codes: the program's own (0 to 5); %d for a bad option or option value\n"
                 "(--cpu options without --com, --com arguments a DOS command line cannot\n"
                 "pass), a --com program that cannot be read, or an output that cannot be\n"
                 "opened or would write over the sample file or another output (nothing is\n"
                 "run then); %d when writing an output failed and the program itself gave 0;\n"
                 "%d when the end-of-run check, the simulated PC or, with --com, the emulated\n"
                 "processor's checks (an instruction the processor does not have among them)\n"
                 "found the program at fault. Each with a one-line message on standard error.\n",
                 "--help", "this text", "--version", "the version", EXIT_BAD_ARGUMENTS, EXIT_OUTPUT_FAILED,
                 EXIT_CHECK_FAILED);
}
