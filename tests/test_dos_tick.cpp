// KLANGOR.COM's timer tick on the emulated PC. Its assembly entry does the
// usual tick itself and calls the compiled rest only at a segment wrap or
// when the count's low word runs out; sv_tick, the host build's tick, is
// the same in one piece. Here the binary must write channel 2 the same
// samples as the host build, across those boundaries, and its usual path
// must stay within what a 386 can afford at 54 timer clocks a sample.
//
// Needs build/dos/KLANGOR.COM (cmake --preset dos && cmake --build --preset
// dos; scripts/test.sh builds it first); skipped without it.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/com_program.h"
#include "tests/machine_fixture.h"

namespace {

// The usual tick's limits, interrupt acceptance and IRET included.
constexpr uint32_t TICK_USUAL_MAX_INSTRUCTIONS = 20;
constexpr uint32_t TICK_USUAL_MAX_CLOCKS_386DX = 150;

class DosTickTest : public MachineTest {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(KLANGOR_COM_PATH))
            GTEST_SKIP() << KLANGOR_COM_PATH << " is not built";
    }

    // KLANGOR.COM with `args` on a PC of its own, recording its events.
    ComRun run_binary(sim::Pc& com_pc, const std::vector<std::string>& args)
    {
        com_pc.record_events(true);
        return run_com_program(com_pc, KLANGOR_COM_PATH, sim::CpuConfig{}, args);
    }
};

struct SameSamplesCase {
    const char* name;
    uint16_t rate;
    uint32_t bytes;
};

void PrintTo(const SameSamplesCase& c, std::ostream* os)
{
    *os << c.name;
}

class DosTickSamplesTest : public DosTickTest, public testing::WithParamInterface<SameSamplesCase> {};

// The 64 KiB wraps of the sample pointer (the buffer starts at offset 0,
// so each comes on the tick that takes the count's low word to 0), the
// block's end with the next block's read, and both conditionings.
TEST_P(DosTickSamplesTest, SameSamplesAsTheHostBuild)
{
    const SameSamplesCase& c = GetParam();
    std::vector<uint8_t> bytes(c.bytes);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + 3);
    const std::string path = temp_file("s.raw", bytes);
    const std::vector<std::string> args = {std::to_string(c.rate), path};

    ASSERT_EQ(run_main({"KLANGOR", args[0], args[1]}), 0);
    sim::Pc com_pc;
    const ComRun run = run_binary(com_pc, args);
    ASSERT_TRUE(run.loaded) << run.error;
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.exit_code, 0);
    const std::vector<uint8_t> host = ::sample_writes(pc);
    EXPECT_EQ(host.size(), bytes.size());
    EXPECT_TRUE(::sample_writes(com_pc) == host);
}

INSTANTIATE_TEST_SUITE_P(Cases, DosTickSamplesTest,
                         testing::Values(SameSamplesCase{"wrap_8000", 8000, 65537},
                                         SameSamplesCase{"two_blocks_22050", 22050, 262145}),
                         [](const testing::TestParamInfo<SameSamplesCase>& info) { return info.param.name; });

TEST_F(DosTickTest, UsualPathWithinBudget)
{
    const std::string path = temp_file("t.raw", std::vector<uint8_t>(4000, 0x80));
    sim::Pc com_pc;
    const ComRun run = run_binary(com_pc, {"22050", path});
    ASSERT_TRUE(run.loaded) << run.error;
    ASSERT_EQ(run.exit_code, 0) << run.error;
    const sim::TickPath* usual = run.stats.usual_path();
    ASSERT_NE(usual, nullptr);
    EXPECT_LE(run.stats.usual_instructions(), TICK_USUAL_MAX_INSTRUCTIONS);
    EXPECT_LE(usual->clocks_386dx, TICK_USUAL_MAX_CLOCKS_386DX);
}

}  // namespace
