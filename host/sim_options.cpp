#include "host/sim_options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/sv.h"

#include "io/exit_codes.h"
#include "machine/pc_services.h"
#include "sim/com_loader.h"

namespace {

// ---- Values ------------------------------------------------------------------
// Strict: the whole text, nothing before or after it, no signs, no blanks.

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

uint64_t power_of_ten(unsigned exponent)
{
    uint64_t p = 1;
    while (exponent-- > 0)
        p *= 10;
    return p;
}

// Decimal digits, and with `decimals` not 0 up to that many more after a
// point (4.77), as a count of tenths, hundredths or thousandths; at most
// `max` of them.
bool parse_number(const char* text, unsigned decimals, uint64_t max, uint64_t* value)
{
    const uint64_t scale = power_of_ten(decimals);
    const char* point = decimals != 0 ? std::strchr(text, '.') : nullptr;
    uint64_t whole = 0;
    uint64_t fraction = 0;
    if (!parse_digits(point != nullptr ? std::string(text, point).c_str() : text, 10, max / scale, &whole))
        return false;
    if (point != nullptr) {
        const size_t digits = std::strlen(point + 1);
        if (digits == 0 || digits > decimals || !parse_digits(point + 1, 10, scale - 1, &fraction))
            return false;
        fraction *= power_of_ten(decimals - static_cast<unsigned>(digits));
    }
    if (fraction > max - whole * scale)
        return false;
    *value = whole * scale + fraction;
    return true;
}

// A number counted in units of 10^-decimals, as it is written: "4.77", "200".
std::string number_text(uint64_t value, unsigned decimals)
{
    const uint64_t scale = power_of_ten(decimals);
    std::string text = std::to_string(value / scale);
    if (value % scale != 0) {
        std::string fraction = std::to_string(scale + value % scale).substr(1);
        while (fraction.back() == '0')
            fraction.pop_back();
        text += "." + fraction;
    }
    return text;
}

// One or two hex digits, either case, with "0x" before or "h" after or neither.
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

// HH:MM:SS, two digits each, 00:00:00 to 23:59:59; seconds since midnight.
bool parse_time(const char* text, uint32_t* seconds)
{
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

// CLOCK or CLOCK:KEY, or a list of them separated by commas: keys typed at
// the keyboard, added to those of earlier --key-at options.
bool parse_keys(const char* text, sim::PcConfig* pc)
{
    std::vector<sim::TypedKey> keys;
    const std::string all = text;
    size_t start = 0;
    for (;;) {
        const size_t comma = all.find(',', start);
        const std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t colon = item.find(':');
        uint64_t clock = 0;
        sim::Key key = sim::DEFAULT_KEY;
        if (!parse_digits(item.substr(0, colon).c_str(), 10, sim::NEVER - 1, &clock) ||
            (colon != std::string::npos && !sim::parse_key(item.c_str() + colon + 1, &key)))
            return false;
        keys.push_back(sim::TypedKey{clock, key});
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    pc->keys.insert(pc->keys.end(), keys.begin(), keys.end());
    return true;
}

// An answer to DOS's "Abort, Retry, Ignore, Fail?", by its word.
bool parse_critical_answer(const char* text, int* answer)
{
    static const struct {
        const char* word;
        uint8_t answer;
    } answers[] = {{"abort", CRITICAL_ABORT}, {"retry", CRITICAL_RETRY}, {"ignore", CRITICAL_IGNORE},
                   {"fail", CRITICAL_FAIL}};
    for (const auto& a : answers) {
        if (std::strcmp(text, a.word) == 0) {
            *answer = a.answer;
            return true;
        }
    }
    return false;
}

// The processors --cpu takes, "8088, ..., 386dx or 486", the default marked
// for the help text.
std::string cpu_models_text(bool mark_default)
{
    std::string text;
    for (size_t i = 0; i < sim::CPU_MODELS.size(); ++i) {
        const sim::CpuModel m = sim::CPU_MODELS[i];
        text += i == 0 ? "" : i + 1 == sim::CPU_MODELS.size() ? " or " : ", ";
        text += sim::cpu_model_name(m);
        if (mark_default && m == sim::CpuConfig().model)
            text += " (default)";
    }
    return text;
}

// The longest --time-limit: a billion seconds, in thousandths.
constexpr uint64_t TIME_LIMIT_MAX_MS = 1000000000000;

// ---- The rules ----------------------------------------------------------------

// Every option is one of a few kinds: on or off, a file name, a number within
// limits, or a value of a form of its own (a hex byte, a time, a date, a
// processor). The message for a value it does not take names the option
// and what it takes; its help line shows the same limits.
enum class Kind : uint8_t { on_off, path, number, form };

struct NumberRule {
    // Limits, both inclusive, in units of 10^-decimals.
    uint64_t min;
    uint64_t max;
    unsigned decimals;
    const char* what;  // "number of KiB": the message says "a number of KiB ..."
    const char* unit;  // after the limits in the message, or null
    bool limits_in_message;
    void (*set)(SimOptions* options, uint64_t value);
};

struct FormRule {
    // Takes the value; false when it is not of the form.
    bool (*take)(const char* text, SimOptions* options);
    const char* what;  // "a time HH:MM:SS"; null when the choices say it
    // The values there are to choose from, null for none.
    std::string (*choices)(bool mark_default);
};

struct OptionRule {
    const char* name;
    const char* value_name;  // null for an on/off option, which takes no value
    // The help line; "%s" stands for the limits or the choices.
    const char* help;
    Kind kind;
    bool& (*on)(SimOptions& options) = nullptr;
    std::string& (*path)(SimOptions& options) = nullptr;
    NumberRule number = {};
    FormRule form = {};
    // An option of the emulated processor, which means nothing without --com.
    bool needs_com = false;
};

using Flag = bool& (*)(SimOptions& options);
using Field = std::string& (*)(SimOptions& options);

constexpr OptionRule on_off(const char* name, const char* help, Flag on, bool needs_com = false)
{
    return {.name = name, .value_name = nullptr, .help = help, .kind = Kind::on_off, .on = on, .needs_com = needs_com};
}

// A file name: anything but empty.
constexpr OptionRule path(const char* name, const char* help, Field path)
{
    return {.name = name, .value_name = "FILE", .help = help, .kind = Kind::path, .path = path};
}

constexpr OptionRule number(const char* name, const char* value_name, const char* help, NumberRule number,
                            bool needs_com = false)
{
    return {.name = name, .value_name = value_name, .help = help, .kind = Kind::number, .number = number,
            .needs_com = needs_com};
}

constexpr OptionRule form(const char* name, const char* value_name, const char* help, FormRule form,
                          bool needs_com = false)
{
    return {.name = name, .value_name = value_name, .help = help, .kind = Kind::form, .form = form,
            .needs_com = needs_com};
}

const OptionRule OPTIONS[] = {
    on_off("--fast", "run as fast as the host can, not at the real pace",
           [](SimOptions& o) -> bool& { return o.fast; }),
    path("--trace", "write every port write, IRQ 0 and BIOS/DOS call to FILE",
         [](SimOptions& o) -> std::string& { return o.trace_path; }),
    path("--wav", "write the speaker's sound, the whole run, to FILE (mono 16-bit WAV)",
         [](SimOptions& o) -> std::string& { return o.wav_path; }),
    on_off("--play", "play the speaker through the sound card, paced by it",
           [](SimOptions& o) -> bool& { return o.play; }),
    on_off("--no-filter", "sound without the speaker model: the line itself",
           [](SimOptions& o) -> bool& { return o.no_filter; }),
    form("--model-byte", "HEX", "BIOS model byte at F000:FFFE: FC, 0xFC or FCh (default FC, an AT)",
         {[](const char* v, SimOptions* o) { return parse_hex_byte(v, &o->pc.model_byte); },
          "a hex byte from 00 to FF", nullptr}),
    form("--rtc", "HH:MM:SS", "real-time clock time at the start (default 12:00:00)",
         {[](const char* v, SimOptions* o) { return parse_time(v, &o->pc.rtc_start_seconds); }, "a time HH:MM:SS",
          nullptr}),
    on_off("--rtc-stopped", "the real-time clock reports carry (not running)",
           [](SimOptions& o) -> bool& { return o.pc.rtc_stopped; }),
    form("--rtc-date", "YYYY-MM-DD", "real-time clock date at the start, and DOS's (default 1994-06-30)",
         {[](const char* v, SimOptions* o) { return parse_date(v, &o->pc.rtc_start_date); },
          "a date YYYY-MM-DD from 1980 to 2099", nullptr}),
    number("--break-at", "CLOCK", "a Ctrl-C handed to DOS at this timer clock (not typed at the keyboard)",
           {0, sim::NEVER - 1, 0, "clock count", nullptr, false,
            [](SimOptions* o, uint64_t v) { o->pc.break_at = v; }}),
    form("--key-at", "CLOCK[:KEY]",
         "a key typed at the keyboard at this timer clock (KEY: %s; default a); a list with commas, "
         "or again",
         {[](const char* v, SimOptions* o) { return parse_keys(v, &o->pc); },
          "CLOCK or CLOCK:KEY with KEY %s, or a list of them with commas",
          [](bool) { return std::string(sim::key_names_text()); }}),
    on_off("--dos-sets-rtc",
           "DOS's Set Time and Set Date write the real-time clock too, as FreeDOS and MS-DOS do on an AT",
           [](SimOptions& o) -> bool& { return o.pc.dos_sets_rtc; }),
    on_off("--floppy", "the sound file is on a floppy: each read runs drive A:'s motor, which the BIOS stops 2 s later",
           [](SimOptions& o) -> bool& { return o.pc.floppy; }),
    on_off("--no-motor-bits",
           "with --floppy: the BIOS keeps no motor bits at 0040:003F, only the countdown at 0040:0040 (as SeaBIOS)",
           [](SimOptions& o) -> bool& { return o.pc.motor_bits_elsewhere; }),
    on_off("--break-off", "DOS's BREAK=OFF: only console calls look for a Ctrl-C (default BREAK=ON)",
           [](SimOptions& o) -> bool& { return o.pc.break_off; }),
    number("--free-kib", "N", "the largest memory block DOS grants, in KiB (%s)",
           {0, sim::ARENA_MAX_FREE_BYTES / 1024, 0, "number of KiB", nullptr, true,
            [](SimOptions* o, uint64_t v) { o->pc.free_bytes = static_cast<uint32_t>(v * 1024); }}),
    number("--read-error-at", "BYTE", "the file read that would reach this offset fails",
           {0, INT64_MAX, 0, "file offset in bytes", nullptr, false,
            [](SimOptions* o, uint64_t v) { o->pc.read_error_at = static_cast<int64_t>(v); }}),
    form("--read-error-answer", "ANSWER",
         "with --read-error-at: that read fails as a disk taken out does on a real DOS, which calls "
         "INT 24h, and the user answers DOS's prompt with ANSWER: %s (retry with the disk put back; "
         "default: a plain error, no INT 24h)",
         {[](const char* v, SimOptions* o) { return parse_critical_answer(v, &o->pc.read_error_answer); }, nullptr,
          [](bool) { return std::string("abort, retry, ignore or fail"); }}),
    path("--com", "run this DOS .COM program (KLANGOR.COM) on an emulated processor",
         [](SimOptions& o) -> std::string& { return o.com_path; }),
    form("--cpu", "MODEL", "with --com: the processor, %s",
         {[](const char* v, SimOptions* o) { return sim::parse_cpu_model(v, &o->cpu.model); }, nullptr,
          cpu_models_text},
         true),
    // Counted in thousandths of a MHz.
    number("--cpu-mhz", "N",
           "with --com: the processor's clock in MHz, %s, such as 4.77 (default: the model's usual clock)",
           {1000, 200000, 3, "clock rate", "MHz", true,
            [](SimOptions* o, uint64_t v) { o->cpu.clock_hz = static_cast<uint32_t>(v * 1000); }},
           true),
    on_off("--cpu-stats", "with --com: the processor's figures on standard error at the end",
           [](SimOptions& o) -> bool& { return o.cpu_stats; }, true),
    // Counted in thousandths of a second.
    number("--time-limit", "SECONDS",
           "stop the run (exit code 70) after this much virtual time, %s s (default: 60 s and ten "
           "times the sample file's playing time at the rate given)",
           {1, TIME_LIMIT_MAX_MS, 3, "number of seconds", nullptr, true,
            [](SimOptions* o, uint64_t v) { o->time_limit_ms = v; }}),
};

std::string limits_text(const NumberRule& n)
{
    return number_text(n.min, n.decimals) + " to " + number_text(n.max, n.decimals);
}

// Applies the rule to its value; false when the rule does not take it.
bool take(const OptionRule& rule, const char* value, SimOptions* options)
{
    switch (rule.kind) {
    case Kind::on_off:
        rule.on(*options) = true;
        return true;
    case Kind::path:
        if (*value == '\0')
            return false;
        rule.path(*options) = value;
        return true;
    case Kind::number: {
        uint64_t v;
        if (!parse_number(value, rule.number.decimals, rule.number.max, &v) || v < rule.number.min)
            return false;
        rule.number.set(options, v);
        return true;
    }
    case Kind::form:
        return rule.form.take(value, options);
    }
    return false;
}

// What the rule takes, for the message: "a file name", "a clock rate from 1
// to 200 MHz".
std::string wanted(const OptionRule& rule)
{
    switch (rule.kind) {
    case Kind::number: {
        std::string text = std::string("a ") + rule.number.what;
        if (rule.number.limits_in_message)
            text += " from " + limits_text(rule.number);
        if (rule.number.unit != nullptr)
            text = text + " " + rule.number.unit;
        return text;
    }
    case Kind::form: {
        if (rule.form.what == nullptr)
            return rule.form.choices(false);
        std::string text = rule.form.what;
        const size_t at = text.find("%s");
        return at == std::string::npos ? text : text.replace(at, 2, rule.form.choices(false));
    }
    case Kind::on_off:
    case Kind::path:
        break;
    }
    return "a file name";
}

// The help line's text, its "%s" filled in.
std::string help_text(const OptionRule& rule)
{
    std::string text = rule.help;
    const size_t at = text.find("%s");
    if (at == std::string::npos)
        return text;
    const std::string fill = rule.kind == Kind::number ? limits_text(rule.number) : rule.form.choices(true);
    return text.replace(at, 2, fill);
}

// What the options given say together: the emulated processor's options
// only with --com, the 8088's bus unit only on the 8088, and a --com program's arguments only as DOS can pass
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

uint64_t default_time_limit_ms(const char* rate_text, const char* path)
{
    uint64_t rate = 0;
    if (rate_text == nullptr || !parse_digits(rate_text, 10, RATE_MAX_HZ, &rate) || rate < RATE_MIN_HZ)
        rate = RATE_MIN_HZ;
    struct stat st{};
    const uint64_t bytes =
        path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    return std::min(TIME_LIMIT_MAX_MS, 60000 + bytes * 10000 / rate);
}

uint64_t time_limit_clocks(uint64_t ms)
{
    return ms * PIT_CLOCK_HZ / 1000;
}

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
        for (const OptionRule& s : OPTIONS)
            if (name == s.name)
                rule = &s;
        if (rule == nullptr)
            return ParseResult{ParseStatus::bad_option, i, escaped(name, '\'') + ": unknown option (see --help)"};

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
        if (!take(*rule, value, options))
            return ParseResult{ParseStatus::bad_option, i,
                               name + ": '" + escaped(value, '\'') + "' is not " + wanted(*rule)};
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
    for (const OptionRule& rule : OPTIONS) {
        std::string left = rule.name;
        if (rule.value_name != nullptr)
            left = left + " " + rule.value_name;
        std::fprintf(out, "  %-22s %s\n", left.c_str(), help_text(rule).c_str());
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
                 "found the program at fault, or the run reached --time-limit. Each with a\n"
                 "one-line message on standard error.\n",
                 "--help", "this text", "--version", "the version", EXIT_BAD_ARGUMENTS, EXIT_OUTPUT_FAILED,
                 EXIT_CHECK_FAILED);
}
