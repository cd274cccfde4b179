// The command line: usage, rate checking, buffer and file acquisition, exit
// codes and the exact texts the program prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "player/klangor.h"
#include "tests/machine_fixture.h"

namespace {

const char USAGE[] =
    "Usage: KLANGOR play_frequency raw_sound_file\n"
    "\n"
    "Parameters:\n"
    "play_frequency: may range from 4679Hz - 22050Hz\n"
    "raw_sound_file: should be a headerless unsigned sampled voice\n"
    "\n"
    "KLANGOR V1.1a - a sampled voice player for the PC speaker\n";

const char INVALID_RATE[] = "?Invalid play frequency\n";

// A marker the table uses for the path of a small sample file that exists.
const char GOOD_FILE[] = "<good file>";
const char MISSING_FILE[] = "/nonexistent/klangor/voice.raw";

struct ArgCase {
    const char* name;
    std::vector<const char*> args;  // after the program's name
    int code;
    const char* output;  // exact standard output; nullptr: starts with usage
};

const ArgCase ARG_CASES[] = {
    {"NoArguments", {}, EXIT_USAGE, nullptr},
    {"OneArgument", {"8000"}, EXIT_USAGE, nullptr},
    {"ThreeArguments", {"8000", GOOD_FILE, "extra"}, EXIT_USAGE, nullptr},
    {"LowestRate", {"4679", GOOD_FILE}, EXIT_PLAYED, "offset: 0\n"},
    {"HighestRate", {"22050", GOOD_FILE}, EXIT_PLAYED, "scaling SV to 50%, offset: -12\n"},
    {"TypicalRate", {"11025", GOOD_FILE}, EXIT_PLAYED, "scaling SV to 75%, offset: -9\n"},
    {"LeadingZero", {"08000", GOOD_FILE}, EXIT_PLAYED, "offset: -26\n"},
    {"ManyLeadingZeros", {"0000008000", GOOD_FILE}, EXIT_PLAYED, "offset: -26\n"},
    {"BelowLowest", {"4678", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"AboveHighest", {"22051", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"Plus", {"+8000", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"Minus", {"-1", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"Unit", {"8000Hz", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"DecimalPoint", {"8000.0", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"Blank", {"8000 ", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"Hex", {"0x1F40", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"Empty", {"", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    // Values that would wrap a 16- or 32-bit integer into the valid range.
    {"Wraps16To8000", {"73536", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"Wraps32To8000", {"4294975296", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"Huge", {"135751000000000000000000000000011025", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"Rate32768", {"32768", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"Rate65535", {"65535", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"Rate65536", {"65536", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"Rate70215", {"70215", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"Rate87586", {"87586", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"Rate100000", {"100000", GOOD_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    // The rate is checked before the file is even opened.
    {"BadRateMissingFile", {"8000Hz", MISSING_FILE}, EXIT_BAD_RATE, INVALID_RATE},
    {"MissingFile", {"8000", MISSING_FILE}, EXIT_OPEN_FAILED,
     "?Error opening /nonexistent/klangor/voice.raw\n"},
    {"Directory", {"8000", "/"}, EXIT_OPEN_FAILED, "?Error opening /\n"},
    // A path is printed as received, never used as a format.
    {"PercentPath", {"8000", "/nonexistent/%s%d%n%%.raw"}, EXIT_OPEN_FAILED,
     "?Error opening /nonexistent/%s%d%n%%.raw\n"},
};

class CommandLineTest : public MachineTest, public testing::WithParamInterface<ArgCase> {};

TEST_P(CommandLineTest, OutputAndExitCode)
{
    const ArgCase& c = GetParam();
    const std::string good = temp_file("good.raw", std::vector<uint8_t>{0x80, 0x90, 0x70});
    std::vector<std::string> args = {"KLANGOR"};
    for (const char* a : c.args)
        args.push_back(a == GOOD_FILE ? good : a);

    EXPECT_EQ(run_main(args), c.code);
    if (c.output == nullptr) {
        ASSERT_EQ(console().rfind(USAGE, 0), 0u) << console();
        // The usage text ends with exactly one credits line.
        const std::string rest = console().substr(sizeof(USAGE) - 1);
        EXPECT_FALSE(rest.empty());
        EXPECT_EQ(rest.find('\n'), rest.size() - 1) << rest;
    } else {
        EXPECT_EQ(console(), c.output);
    }
    // Whatever happened, nothing is left allocated or open.
    EXPECT_EQ(blocks_in_use(), 0u);
    EXPECT_EQ(files_open(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineTest, testing::ValuesIn(ARG_CASES),
                         [](const testing::TestParamInfo<ArgCase>& info) { return info.param.name; });

TEST(DecimalValue, DigitsOnly)
{
    EXPECT_EQ(decimal_value(""), 0);
    EXPECT_EQ(decimal_value("0"), 0);
    EXPECT_EQ(decimal_value("08000"), 8000);
    EXPECT_EQ(decimal_value("22050"), 22050);
    EXPECT_EQ(decimal_value("8000x"), -1);
    EXPECT_EQ(decimal_value("x"), -1);
    // However many digits, a value above the highest rate stays above it.
    EXPECT_GT(decimal_value("99999999999999999999"), RATE_MAX_HZ);
    EXPECT_EQ(decimal_value("99999999999999999999!"), -1);
}

// Buffer first, then the file; released buffer first on every path that
// acquired them.
class ResourceOrderTest : public MachineTest {};

TEST_F(ResourceOrderTest, PlayedFile)
{
    const std::string good = temp_file("order.raw", std::vector<uint8_t>(100, 0x80));
    EXPECT_EQ(run_main({"KLANGOR", "8000", good}), EXIT_PLAYED);
    EXPECT_EQ(resource_log(), (std::vector<std::string>{"alloc", "open", "free", "close"}));
}

TEST_F(ResourceOrderTest, MissingFileReleasesTheBuffer)
{
    EXPECT_EQ(run_main({"KLANGOR", "8000", MISSING_FILE}), EXIT_OPEN_FAILED);
    EXPECT_EQ(resource_log(), (std::vector<std::string>{"alloc", "open-failed", "free"}));
}

TEST_F(ResourceOrderTest, NoMemoryOpensNoFile)
{
    const std::string good = temp_file("nomem.raw", std::vector<uint8_t>(10, 0x80));
    set_free_kib(255);  // one KiB short of the buffer
    EXPECT_EQ(run_main({"KLANGOR", "8000", good}), EXIT_NO_MEMORY);
    EXPECT_EQ(console(), "?Insufficient memory\n");
    EXPECT_EQ(resource_log(), (std::vector<std::string>{"alloc-failed"}));
}

TEST_F(ResourceOrderTest, JustEnoughMemory)
{
    const std::string good = temp_file("enough.raw", std::vector<uint8_t>(10, 0x80));
    set_free_kib(256);
    EXPECT_EQ(run_main({"KLANGOR", "8000", good}), EXIT_PLAYED);
}

// A path longer than any line buffer is still printed whole.
TEST_F(ResourceOrderTest, LongMissingPathPrintedWhole)
{
    const std::string path = "/nonexistent/" + std::string(3000, 'k') + ".raw";
    EXPECT_EQ(run_main({"KLANGOR", "8000", path}), EXIT_OPEN_FAILED);
    EXPECT_EQ(console(), "?Error opening " + path + "\n");
}

TEST_F(ResourceOrderTest, BadRateTouchesNothing)
{
    EXPECT_EQ(run_main({"KLANGOR", "4678", MISSING_FILE}), EXIT_BAD_RATE);
    EXPECT_TRUE(resource_log().empty());
}

}  // namespace
