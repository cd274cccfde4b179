// klangor-sim's options: values, bad values, and where the program's own
// arguments begin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/sim_options.h"

namespace {

struct Parsed {
    ParseResult result;
    SimOptions options;
};

Parsed parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "klangor-sim");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Parsed p{{}, {}};
    p.result = parse_sim_options(static_cast<int>(args.size()), argv.data(), &p.options);
    return p;
}

TEST(SimOptionsTest, ValuesReachTheSimulatedPc)
{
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
}

TEST(SimOptionsTest, DefaultsAreTheStandardAt)
{
    const Parsed p = parse({"8000", "x.raw"});
    ASSERT_EQ(p.result.status, ParseStatus::run);
    EXPECT_EQ(p.result.first_program_arg, 1);
    EXPECT_FALSE(p.options.fast);
    EXPECT_EQ(p.options.pc.model_byte, 0xFC);
    EXPECT_EQ(p.options.pc.rtc_start_seconds, 12u * 3600);
    EXPECT_EQ(p.options.pc.read_error_at, -1);
}

// The program's arguments pass unchanged whatever they look like, and in
// any number, so that the program itself judges them.
TEST(SimOptionsTest, ProgramArgumentsStartAtTheFirstNonOption)
{
    EXPECT_EQ(parse({"--fast", "-1", "x.raw"}).result.first_program_arg, 2);
    EXPECT_EQ(parse({"--fast"}).result.first_program_arg, 2);
    EXPECT_EQ(parse({"--fast", "8000", "x", "--fast"}).result.first_program_arg, 2);
    const Parsed p = parse({"--", "--fast", "x.raw"});
    EXPECT_EQ(p.result.first_program_arg, 2);
    EXPECT_FALSE(p.options.fast);
}

TEST(SimOptionsTest, HelpAndVersionAreAskedFor)
{
    EXPECT_EQ(parse({"--help"}).result.status, ParseStatus::help);
    EXPECT_EQ(parse({"--fast", "--version"}).result.status, ParseStatus::version);
    // After the options they are the program's arguments.
    EXPECT_EQ(parse({"8000", "--version"}).result.status, ParseStatus::run);
}

// The model byte in each written form; the time at both ends of the day.
TEST(SimOptionsTest, ValueFormsThatAreTaken)
{
    for (const char* text : {"fe", "FE", "0xfe", "0XFE", "FEh", "feH"})
        EXPECT_EQ(parse({"--model-byte", text}).options.pc.model_byte, 0xFE) << text;
    EXPECT_EQ(parse({"--model-byte=0"}).options.pc.model_byte, 0x00);
    EXPECT_EQ(parse({"--rtc=00:00:00"}).options.pc.rtc_start_seconds, 0u);
    EXPECT_EQ(parse({"--rtc=23:59:59"}).options.pc.rtc_start_seconds, 86399u);
    EXPECT_EQ(parse({"--free-kib", "0543"}).options.pc.free_bytes, 543u * 1024);
    EXPECT_EQ(parse({"--read-error-at", "9223372036854775807"}).options.pc.read_error_at, INT64_MAX);
}

// Each bad value is a one-line message naming the option.
TEST(SimOptionsTest, BadValuesAreRefused)
{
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
    };
    for (const std::vector<std::string>& c : cases) {
        const Parsed p = parse(c);
        EXPECT_EQ(p.result.status, ParseStatus::bad_option) << c[0];
        EXPECT_NE(p.result.message.find(c[0].substr(0, c[0].find('='))), std::string::npos) << p.result.message;
        EXPECT_EQ(p.result.message.find('\n'), std::string::npos);
    }
}

}  // namespace
