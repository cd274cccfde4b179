// klangor-sim's options: values, bad values, and where the program's own
// arguments begin.
#include <gtest/gtest.h>

#include <fstream>
#include <utility>
#include <string>
#include <vector>

#include "host/sim_options.h"
#include "machine/pc_hardware.h"
#include "machine/pc_services.h"
#include "tests/temp_dir.h"

namespace {

struct Parsed {
    ParseResult result;
    SimOptions options;
};

// Takes the words by value because it puts the program name in front and then hands out writable
// pointers into these strings. The pointers are taken only after the insert, so growing the vector
// cannot move them, and they stay valid through the call.
Parsed parse(std::vector<std::string> args)
{
    // The name at index 0 makes `first_program_arg` an index into the full argv. For example,
    // {"8000", "x.raw"} becomes argv[1] = "8000" and gives 1.
    args.insert(args.begin(), "klangor-sim");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // argv ends in a null pointer as main's does, but argc comes from args.size() and does not
    // count it.
    argv.push_back(nullptr);
    Parsed p{{}, {}};
    // The parser fills the options through the pointer and reports status, message and the first
    // program argument in the result.
    p.result = parse_sim_options(static_cast<int>(args.size()), argv.data(), &p.options);
    return p;
}

TEST(SimOptionsTest, ValuesReachTheSimulatedPc)
{
    // With the name prepended, "8000" lands at index 12. "23:59:58" is 23*3600 + 59*60 + 58 =
    // 86398 seconds.
    const Parsed p = parse({"--fast", "--trace", "t.txt", "--model-byte", "fe", "--rtc", "23:59:58",
                            "--rtc-stopped", "--free-kib=255", "--read-error-at", "40000", "8000", "x.raw"});
    ASSERT_EQ(p.result.status, ParseStatus::run);
    EXPECT_EQ(p.result.first_program_arg, 12);
    EXPECT_TRUE(p.options.fast);
    EXPECT_EQ(p.options.trace_path, "t.txt");
    EXPECT_EQ(p.options.pc.model_byte, 0xFE);
    EXPECT_EQ(p.options.pc.rtc_start_seconds, 86398u);
    EXPECT_TRUE(p.options.pc.rtc_stopped);
    EXPECT_EQ(p.options.pc.free_bytes, 255u * 1024);
    EXPECT_EQ(p.options.pc.read_error_at, 40000);

    // Neither case here gives --read-error-answer, so it is expected to keep its -1 default.
    const Parsed q = parse({"--rtc-date", "2000-02-29", "--break-at=1193180", "8000", "x.raw"});
    ASSERT_EQ(q.result.status, ParseStatus::run);
    EXPECT_EQ(q.options.pc.rtc_start_date, (sim::DosDate{2000, 2, 29}));
    EXPECT_EQ(q.options.pc.read_error_answer, -1);

    // Each lowercase word maps to its CRITICAL_ constant. Other spellings such as "Abort", "a" or
    // "2" are refused further down.
    for (const auto& [word, answer] : {std::pair{"abort", CRITICAL_ABORT}, std::pair{"retry", CRITICAL_RETRY},
                                       std::pair{"ignore", CRITICAL_IGNORE}, std::pair{"fail", CRITICAL_FAIL}})
        EXPECT_EQ(parse({"--read-error-answer", word, "8000", "x.raw"}).options.pc.read_error_answer, answer) << word;
    EXPECT_EQ(q.options.pc.break_at, 1193180u);

    // Keys: a list, and the option again; the default key; BREAK=OFF.
    const Parsed k = parse({"--key-at", "100:ctrl-c,200", "--key-at=300:comma", "--break-off", "8000", "x.raw"});
    ASSERT_EQ(k.result.status, ParseStatus::run) << k.result.message;
    // The comma list gives two keys and the repeated option appends a third, in the order given.
    ASSERT_EQ(k.options.pc.keys.size(), 3u);
    sim::Key ctrl_c;
    ASSERT_TRUE(sim::parse_key("ctrl-c", &ctrl_c));
    EXPECT_EQ(k.options.pc.keys[0].clock, 100u);
    EXPECT_EQ(k.options.pc.keys[0].key, ctrl_c);
    EXPECT_EQ(k.options.pc.keys[1].clock, 200u);
    // A clock with no ":name" takes DEFAULT_KEY.
    EXPECT_EQ(k.options.pc.keys[1].key, sim::DEFAULT_KEY);
    EXPECT_EQ(k.options.pc.keys[2].clock, 300u);
    EXPECT_TRUE(k.options.pc.break_off);
}

TEST(SimOptionsTest, DefaultsAreTheStandardAt)
{
    const Parsed p = parse({"8000", "x.raw"});
    ASSERT_EQ(p.result.status, ParseStatus::run);
    // With no options, the first word is already the program's.
    EXPECT_EQ(p.result.first_program_arg, 1);
    EXPECT_FALSE(p.options.fast);
    EXPECT_EQ(p.options.pc.model_byte, 0xFC);
    // 12 * 3600 = 43200 seconds, midday, when --rtc is not given.
    EXPECT_EQ(p.options.pc.rtc_start_seconds, 12u * 3600);
    EXPECT_EQ(p.options.pc.read_error_at, -1);
    EXPECT_EQ(p.options.pc.rtc_start_date, (sim::DosDate{1994, 6, 30}));
    EXPECT_EQ(p.options.pc.break_at, sim::NEVER);
}

// The program's arguments pass unchanged whatever they look like, and in
// any number, so that the program itself judges them.
TEST(SimOptionsTest, ProgramArgumentsStartAtTheFirstNonOption)
{
    // "-1" looks like an option but comes after the last one, so it starts the program's arguments
    // at index 2.
    EXPECT_EQ(parse({"--fast", "-1", "x.raw"}).result.first_program_arg, 2);
    // With no program arguments the index is 2, which equals argc: one past the last word.
    EXPECT_EQ(parse({"--fast"}).result.first_program_arg, 2);
    // Once the program's arguments begin, a later "--fast" is theirs and is not parsed.
    EXPECT_EQ(parse({"--fast", "8000", "x", "--fast"}).result.first_program_arg, 2);
    // "--" ends the options and is itself skipped, so "--fast" after it is passed on and `fast`
    // stays false.
    const Parsed p = parse({"--", "--fast", "x.raw"});
    EXPECT_EQ(p.result.first_program_arg, 2);
    EXPECT_FALSE(p.options.fast);
}

TEST(SimOptionsTest, HelpAndVersionAreAskedFor)
{
    EXPECT_EQ(parse({"--help"}).result.status, ParseStatus::help);
    // --version is still honoured after another option.
    EXPECT_EQ(parse({"--fast", "--version"}).result.status, ParseStatus::version);
    // After the options they are the program's arguments.
    EXPECT_EQ(parse({"8000", "--version"}).result.status, ParseStatus::run);
}

// The model byte in each written form; the time at both ends of the day.
TEST(SimOptionsTest, ValueFormsThatAreTaken)
{
    // Hex is taken bare, with a 0x prefix or with an h suffix, in either case; using both 0x and h
    // is refused.
    for (const char* text : {"fe", "FE", "0xfe", "0XFE", "FEh", "feH"})
        EXPECT_EQ(parse({"--model-byte", text}).options.pc.model_byte, 0xFE) << text;
    EXPECT_EQ(parse({"--model-byte=0"}).options.pc.model_byte, 0x00);
    EXPECT_EQ(parse({"--rtc=00:00:00"}).options.pc.rtc_start_seconds, 0u);
    EXPECT_EQ(parse({"--rtc=23:59:59"}).options.pc.rtc_start_seconds, 86399u);
    // A leading zero does not make the number octal: "0543" is 543 KiB.
    EXPECT_EQ(parse({"--free-kib", "0543"}).options.pc.free_bytes, 543u * 1024);
    // The largest int64 is taken; one more is in the refused list.
    EXPECT_EQ(parse({"--read-error-at", "9223372036854775807"}).options.pc.read_error_at, INT64_MAX);
}

// The limit in virtual time: given in seconds to the thousandth, or by
// default a minute and ten times the sample file's playing time (at the
// lowest rate when the rate given is none).
TEST(SimOptionsTest, TimeLimit)
{
    // Seconds are converted to milliseconds: 2.5 gives 2500.
    EXPECT_EQ(parse({"--time-limit", "2.5", "8000", "x.raw"}).options.time_limit_ms, 2500u);
    EXPECT_EQ(parse({"--time-limit=0.001"}).options.time_limit_ms, 1u);
    // 0 means no limit was given; the default is worked out separately by default_time_limit_ms.
    EXPECT_EQ(parse({"8000", "x.raw"}).options.time_limit_ms, 0u);
    // 1000 ms converts to exactly PIT_CLOCK_HZ clocks.
    EXPECT_EQ(time_limit_clocks(1000), uint64_t{PIT_CLOCK_HZ});

    const std::string file = (test_temp_dir("TimeLimit") / "8000.raw").string();
    // 8000 bytes of 0x80 make the sample file whose playing time sets the default.
    std::ofstream(file, std::ios::binary) << std::string(8000, '\x80');
    struct Case {
        const char* rate;
        const char* path;
        uint64_t ms;
    };
    // The default is 60000 ms plus ten times the playing time. 8000 bytes at 8000 Hz play for one
    // second, giving 70000. At 22050 Hz the file gives 60000 + 80000000 / 22050 = 63628 ms. A
    // missing file or no rate leaves just the 60000.
    for (const Case& c : {Case{"8000", file.c_str(), 70000}, Case{"4000", file.c_str(), 60000 + 80000000 / 4679},
                          Case{"22050", file.c_str(), 60000 + 80000000 / 22050}, Case{"fast", file.c_str(), 77097},
                          Case{"8000", "/nonexistent.raw", 60000}, Case{nullptr, nullptr, 60000}})
        EXPECT_EQ(default_time_limit_ms(c.rate, c.path), c.ms) << (c.rate == nullptr ? "none" : c.rate);
}

// Each bad value is a one-line message naming the option.
TEST(SimOptionsTest, BadValuesAreRefused)
{
    // The first word of each case is the option under test; the rest, if any, is its value.
    const std::vector<std::vector<std::string>> cases = {
        {"--model-byte", "FG"}, {"--model-byte", "100"}, {"--model-byte", ""},  {"--model-byte", "-1"},
        {"--rtc", "24:00:00"},  {"--rtc", "12:60:00"},   {"--rtc", "1:2:3"},    {"--rtc", "12:00:00x"},
        {"--free-kib", "544"},  {"--free-kib", "ten"},   {"--free-kib", "-5"},  {"--read-error-at", "1e3"},
        {"--trace", ""},        {"--nope"},              {"--fast=yes"},        {"--trace"},
        {"--model-byte", "\tFC"}, {"--model-byte", " FC"}, {"--model-byte", "FC "}, {"--model-byte", "+FC"},
        {"--model-byte", "0x"},  {"--model-byte", "h"},   {"--model-byte", "0x1FF"}, {"--model-byte", "0xFCh"},
        {"--model-byte", "0FCh"}, {"--rtc", "+1:+2:+3"}, {"--rtc", "-0:-0:-0"}, {"--rtc", " 1:02:03"},
        {"--rtc", "12:00:0\n"}, {"--free-kib", "+5"},   {"--free-kib", " 5"},  {"--free-kib", "5\t"},
        {"--read-error-at", "-0"}, {"--read-error-at", "9223372036854775808"}, {"--help=x"},
        {"--read-error-answer", "Abort"}, {"--read-error-answer", "a"}, {"--read-error-answer", "2"},
        {"--rtc-date", "2001-02-29"}, {"--rtc-date", "1979-12-31"}, {"--rtc-date", "2100-01-01"},
        {"--rtc-date", "2000-1-01"},  {"--rtc-date", "2000-01-01x"}, {"--rtc-date", "+200-01-01"},
        {"--break-at", "-1"},         {"--break-at", "12 "},         {"--break-at", "18446744073709551615"},
        {"--time-limit", "0"},        {"--time-limit", "0.0001"},    {"--time-limit", "1000000000.001"},
        {"--time-limit", "-1"},       {"--time-limit", "1e3"},
        {"--key-at", ""},             {"--key-at", "x"},             {"--key-at", "100:"},
        {"--key-at", "100:ctrl-1"},   {"--key-at", "100,"},          {"--key-at", "100:ab"},
        {"--key-at", "-5:a"},         {"--break-off=1"},
    };
    for (const std::vector<std::string>& c : cases) {
        const Parsed p = parse(c);
        EXPECT_EQ(p.result.status, ParseStatus::bad_option) << c[0];
        // The message must name the option without any "=value": "--fast=yes" is looked for as
        // "--fast". When there is no '=', find gives npos and substr keeps the whole word.
        EXPECT_NE(p.result.message.find(c[0].substr(0, c[0].find('='))), std::string::npos) << p.result.message;
        EXPECT_EQ(p.result.message.find('\n'), std::string::npos);
    }
}

// The processor and its clock: each model at its usual clock unless
// --cpu-mhz says otherwise, in whole or decimal MHz.
TEST(SimOptionsTest, ProcessorAndClock)
{
    const struct {
        std::vector<std::string> args;
        sim::CpuModel model;
        uint32_t hz;
    } cases[] = {
        {{}, sim::CpuModel::i386dx, 25000000},
        {{"--cpu", "8088"}, sim::CpuModel::i8088, 4772720},
        {{"--cpu", "80286"}, sim::CpuModel::i80286, 8000000},
        {{"--cpu=486"}, sim::CpuModel::i486, 33000000},
        {{"--cpu", "8088", "--cpu-mhz", "4.77"}, sim::CpuModel::i8088, 4770000},
        {{"--cpu-mhz", "12", "--cpu", "80286"}, sim::CpuModel::i80286, 12000000},
        {{"--cpu-mhz", "200.000"}, sim::CpuModel::i386dx, 200000000},
        {{"--cpu-mhz", "1"}, sim::CpuModel::i386dx, 1000000},
    };
    for (const auto& c : cases) {
        // Every case carries --com, since the processor options are refused without it.
        std::vector<std::string> args = {"--com", "X.COM"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Parsed p = parse(args);
        ASSERT_EQ(p.result.status, ParseStatus::run) << p.result.message;
        EXPECT_EQ(p.options.cpu.model, c.model) << args.back();
        // The clock is the model's usual one unless --cpu-mhz gives another, whichever order the
        // two options come in.
        EXPECT_EQ(p.options.cpu.hz(), c.hz) << args.back();
    }
    // Refused here: values outside 1 to 200 MHz, more than three decimals, a point without digits
    // on both sides, a comma, and a model name given as a clock.
    for (const char* bad : {"0", "0.999", "200.001", "4.", ".5", "4.7700", "4,77", "8086"})
        EXPECT_EQ(parse({"--com", "X.COM", "--cpu-mhz", bad}).result.status, ParseStatus::bad_option) << bad;
    // Model names must match exactly: no prefix, no trailing blank, no shortened or unknown form.
    for (const char* bad : {"386", "i486", "8088 ", "286", "386SX", ""})
        EXPECT_EQ(parse({"--com", "X.COM", "--cpu", bad}).result.status, ParseStatus::bad_option) << bad;
}

// The emulated processor's options mean nothing without --com: refused,
// all three alike, naming the option.
TEST(SimOptionsTest, ProcessorOptionsNeedCom)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--cpu", "486", "8000", "x.raw"},
        {"--cpu-mhz", "5", "8000", "x.raw"},
        {"--fast", "--cpu-stats", "--", "8000", "x.raw"},
    };
    for (const std::vector<std::string>& c : cases) {
        const Parsed p = parse(c);
        EXPECT_EQ(p.result.status, ParseStatus::bad_option) << c[0];
        // The message names the option that needs --com. In the third case that is "--cpu-stats"
        // at index 1, after "--fast".
        EXPECT_EQ(p.result.message, c[c[0] == "--fast" ? 1 : 0] + ": needs --com");
    }
}

// What a DOS command line cannot carry is refused rather than changed: an
// empty argument, a blank, tab or carriage return inside one, a tail over
// 126 characters (each argument after a blank).
TEST(SimOptionsTest, ComArgumentsDosCannotPassAreRefused)
{
    const struct {
        std::vector<std::string> args;
        const char* message;  // "" for accepted
    } cases[] = {
        {{"8000", "x.raw"}, ""},
        {{}, ""},
        {{"8", std::string(123, 'x')}, ""},
        {{"8", std::string(124, 'x')},
         "--com: the arguments make a DOS command tail of 127 characters; DOS passes at most 126"},
        {{"", "x.raw"}, "--com: argument 1 is empty, which a DOS command line cannot pass"},
        {{"8000", "my file.raw"}, "--com: argument 2 holds a blank, which a DOS command line cannot pass in one argument"},
        {{"8000", "a\tb"}, "--com: argument 2 holds a tab, which a DOS command line cannot pass in one argument"},
        {{"8000\r"},
         "--com: argument 1 holds a carriage return, which a DOS command line cannot pass in one argument"},
    };
    for (const auto& c : cases) {
        // "--" marks the rest as program arguments, so the empty argument and the ones with blanks
        // or control characters reach the --com checks.
        std::vector<std::string> args = {"--com", "X.COM", "--"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Parsed p = parse(args);
        // An empty message marks a case that must be accepted.
        if (*c.message == '\0') {
            EXPECT_EQ(p.result.status, ParseStatus::run) << p.result.message;
        } else {
            EXPECT_EQ(p.result.status, ParseStatus::bad_option);
            EXPECT_EQ(p.result.message, c.message);
        }
    }
    // Without --com the host build takes the arguments as they are.
    EXPECT_EQ(parse({"", "my file.raw"}).result.status, ParseStatus::run);
}

}  // namespace
