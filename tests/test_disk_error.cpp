// A disk error while the sound is read (a floppy taken out before the next
// block), as a real DOS meets it: DOS calls INT 24h and the user answers
// its prompt. Whatever the answer, a read that did not deliver its bytes
// ends as a read error, the machine given back; a Retry with the disk put
// back plays on. The simulated DOS's critical-error path is tested first.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/host_machine.h"
#include "host/program_run.h"
#include "io/exit_codes.h"
#include "machine/pc_services.h"
#include "player/klangor.h"
#include "sim/end_of_run.h"
#include "tests/com_fixture.h"
#include "tests/machine_fixture.h"
#include "tests/temp_dir.h"

namespace {

bool is_int24(const sim::Event& e)
{
    return e.kind == sim::EventKind::int_call && e.number == INT_CRITICAL_ERROR;
}

// ---- The simulated DOS ------------------------------------------------------------

struct AnswerCase {
    const char* name;
    uint8_t answer;
    int32_t got;         // what the read returns
    uint16_t error;      // and DOS's error code when it fails
};

// DOS's own handler in vector 24h (the user at the prompt): the read that
// meets the error calls INT 24h once with what DOS passes, and DOS acts on
// the answer; Abort ends the program.
TEST(CriticalErrorTest, DosActsOnTheUsersAnswer)
{
    const std::filesystem::path path = test_temp_dir("critical") / "ten.raw";
    std::ofstream(path, std::ios::binary) << "0123456789";
    for (const AnswerCase c : {AnswerCase{"retry", CRITICAL_RETRY, 10, 0}, AnswerCase{"ignore", CRITICAL_IGNORE, 10, 0},
                               AnswerCase{"fail", CRITICAL_FAIL, sim::READ_FAILED, sim::DOS_ERROR_FAIL_ON_INT24},
                               AnswerCase{"abort", CRITICAL_ABORT, 0, 0}}) {
        SCOPED_TRACE(c.name);
        sim::PcConfig config;
        config.read_error_at = 4;
        config.read_error_answer = c.answer;
        sim::Pc pc(config);
        pc.record_events(true);
        EXPECT_TRUE(far_equal(pc.get_vector(INT_CRITICAL_ERROR), sim::DOS_CRITICAL_ERROR_HANDLER));
        const int handle = pc.file_open(path.string().c_str());
        ASSERT_GE(handle, 0);
        uint16_t error = 0;
        int32_t got = 0;
        bool ended = false;
        try {
            got = pc.file_read(handle, FarPtr{0, 0x2000}, 10, &error);
        } catch (const sim::ProgramTerminated& t) {
            ended = true;
            EXPECT_EQ(t.message().rfind("ended by DOS at a disk error answered Abort (INT 24h)", 0), 0u) << t.message();
        }
        EXPECT_EQ(ended, c.answer == CRITICAL_ABORT);
        EXPECT_EQ(std::count_if(pc.events().begin(), pc.events().end(), is_int24), 1);
        const sim::CriticalError& e = pc.critical_error();
        EXPECT_EQ(e.ah, CRITICAL_DATA_AREA | CRITICAL_FAIL_ALLOWED | CRITICAL_RETRY_ALLOWED | CRITICAL_IGNORE_ALLOWED);
        EXPECT_EQ(e.al, 0);
        EXPECT_EQ(e.di, CRITICAL_DRIVE_NOT_READY);
        if (ended)
            continue;
        EXPECT_EQ(got, c.got);
        EXPECT_EQ(error, c.error);
        if (got > 0) {
            EXPECT_EQ(pc.memory().read8(0x20000 + 9), '9');
        }
    }
}

// Without an answer the error is a plain one, as DOSBox's DOS returns it:
// no INT 24h.
TEST(CriticalErrorTest, PlainErrorWithoutAnAnswer)
{
    const std::filesystem::path path = test_temp_dir("critical") / "plain.raw";
    std::ofstream(path, std::ios::binary) << "0123456789";
    sim::PcConfig config;
    config.read_error_at = 4;
    sim::Pc pc(config);
    pc.record_events(true);
    const int handle = pc.file_open(path.string().c_str());
    uint16_t error = 0;
    EXPECT_EQ(pc.file_read(handle, FarPtr{0, 0x2000}, 10, &error), sim::READ_FAILED);
    EXPECT_EQ(error, sim::DOS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(std::count_if(pc.events().begin(), pc.events().end(), is_int24), 0);
}

// ---- KLANGOR ----------------------------------------------------------------------

// KLANGOR.COM with its start-up's Set Vector for INT 24h ("mov ax, 2524h /
// int 21h") turned into NOPs: DOS's handler stays, as in the program
// before it had its own. Empty when not found.
std::string com_without_handler(const std::filesystem::path& dir)
{
    std::ifstream in(klangor_com_path(), std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<char> set_24 = {'\xB8', '\x24', '\x25', '\xCD', '\x21'};
    const auto at = std::search(image.begin(), image.end(), set_24.begin(), set_24.end());
    if (at == image.end())
        return {};
    at[3] = at[4] = '\x90';
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "KLANGOR.COM", std::ios::binary)
        .write(image.data(), static_cast<std::streamsize>(image.size()));
    return (dir / "KLANGOR.COM").string();
}

struct DiskCase {
    const char* name;
    uint8_t answer;
    bool com;
    bool own_handler;
};

class DiskErrorTest : public MachineTest, public testing::WithParamInterface<DiskCase> {};

// Two blocks; the second block's first read fails. The program's own
// handler: exit 5 and its line for every answer but Retry, which plays the
// whole file; the machine given back either way. Without it (DOS's handler
// left in vector 24h), Abort has DOS end the program with no word and
// Ignore plays on as if nothing had failed: the faults it mends.
TEST_P(DiskErrorTest, EndsAsAReadErrorUnlessRetried)
{
    const DiskCase& c = GetParam();
    if (c.com && !std::filesystem::exists(klangor_com_path()))
        GTEST_SKIP() << "no " << klangor_com_path();
    const std::vector<uint8_t> bytes = random_bytes(CHUNK_BYTES + 3000, 24);
    const std::string path = temp_file("two.raw", bytes);
    sim::PcConfig config;
    config.read_error_at = CHUNK_BYTES;
    config.read_error_answer = c.answer;
    sim::Pc run_pc(config);
    run_pc.record_events(true);

    CheckedRun run;
    if (c.com) {
        const std::string com = c.own_handler ? klangor_com_path() : com_without_handler(test_temp_dir("no-int24"));
        ASSERT_FALSE(com.empty()) << "KLANGOR.COM's Set Vector for INT 24h not found";
        run = run_com_program(run_pc, com, sim::CpuConfig(), {"22050", path});
        if (run.problems.empty() && !run.error.empty())
            run.problems.push_back(run.error);
    } else {
        reset_driver();
        host_machine_attach(&run_pc);
        std::vector<std::string> args = {"KLANGOR", "22050", path};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        run = run_checked(run_pc, c.own_handler ? host_program_start : player::main, 3, argv.data());
        host_machine_attach(&pc);
    }
    const std::string problems = sim::join_problems(run.problems);
    std::string console = run_pc.dos().console();
    std::erase(console, '\r');
    const std::vector<uint8_t> played = channel2_sample_writes(run_pc.events());
    EXPECT_EQ(std::count_if(run_pc.events().begin(), run_pc.events().end(), is_int24), 1);

    const std::string conditioning_line = "scaling SV to 50%, offset: -12\n";
    if (!c.own_handler && c.answer == CRITICAL_ABORT) {
        EXPECT_EQ(problems.rfind("ended by DOS at a disk error answered Abort (INT 24h)", 0), 0u) << problems;
        EXPECT_EQ(console, conditioning_line);
        return;
    }
    EXPECT_EQ(problems, "");
    if (c.answer == CRITICAL_RETRY || (!c.own_handler && c.answer == CRITICAL_IGNORE)) {
        EXPECT_EQ(run.exit_code, EXIT_PLAYED);
        EXPECT_EQ(console, conditioning_line);
        EXPECT_EQ(played.size(), bytes.size());
        return;
    }
    EXPECT_EQ(run.exit_code, EXIT_READ_FAILED);
    EXPECT_EQ(console, conditioning_line + "?Error reading " + path + "\n");
    EXPECT_EQ(played.size(), CHUNK_BYTES);
}

std::vector<DiskCase> disk_cases()
{
    std::vector<DiskCase> cases;
    static const struct {
        const char* name;
        uint8_t answer;
    } answers[] = {{"Abort", CRITICAL_ABORT}, {"Retry", CRITICAL_RETRY}, {"Ignore", CRITICAL_IGNORE}, {"Fail", CRITICAL_FAIL}};
    for (const bool com : {false, true})
        for (const bool own : {true, false})
            for (const auto& a : answers)
                cases.push_back(DiskCase{a.name, a.answer, com, own});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Answers, DiskErrorTest, testing::ValuesIn(disk_cases()),
                         [](const testing::TestParamInfo<DiskCase>& info) {
                             return std::string(info.param.com ? "com_" : "host_") +
                                    (info.param.own_handler ? "" : "DosHandler_") + info.param.name;
                         });

}  // namespace
