// The speaker sample driver on the simulated PC: block lengths, the sample
// path, the timer and speaker sequences, the time of day after a block, the
// control operations' state table and the races with the block's own end.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/machine_fixture.h"

namespace {

constexpr FarPtr SAMPLES = {0x0000, 0x2000};

class DriverTest : public MachineTest {
protected:
    // Distinct, non-trivial sample bytes.
    static std::vector<uint8_t> pattern(size_t n)
    {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + 3);
        return bytes;
    }

    FarPtr timer_vector() const { return pc.memory().read_far(vector_linear(TIMER_VECTOR)); }

    // Runs the foreground until the driver has taken `n` samples of a
    // block that starts at SAMPLES.
    void wait_for_samples(size_t n)
    {
        while (far_linear(sv.sample_ptr) - far_linear(SAMPLES) < n && sv_status() != SV_NO)
            cpu_idle();
    }
};

// A block of n samples takes exactly n ticks and the stop sequence runs on
// the last of them; the count encoding's word boundaries are the risk.
class BlockLengthTest : public DriverTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(BlockLengthTest, ExactlyCountTicks)
{
    const uint32_t n = GetParam();
    const std::vector<uint8_t> bytes = pattern(n);
    place(SAMPLES, bytes);
    const FarPtr bios_handler = timer_vector();

    ASSERT_EQ(sv_play(0, 0, RATE_MAX_HZ, n, SAMPLES), SV_YES);
    sv_wait();

    const std::vector<uint8_t> out = sample_writes();
    ASSERT_EQ(out.size(), n);
    EXPECT_TRUE(out == bytes);
    EXPECT_EQ(sv_status(), SV_NO);
    EXPECT_TRUE(far_equal(timer_vector(), bios_handler));
    EXPECT_EQ(pc.port61() & 0x03, 0);

    // The stop sequence follows the last sample's write within that tick,
    // before its end of interrupt.
    const std::vector<std::string> tail = event_words(pc.events().size() - 7);
    EXPECT_EQ(tail.front().substr(0, 6), "out 42");
    EXPECT_EQ(tail.back(), "out 20 20");
    EXPECT_EQ(tail[1], "out 61 30");
}

INSTANTIATE_TEST_SUITE_P(Counts, BlockLengthTest, testing::Values(1u, 65535u, 65536u, 65537u, 131072u),
                         [](const testing::TestParamInfo<uint32_t>& info) { return std::to_string(info.param); });

// The sample pointer's offset wraps into the next segment (one linear run
// of memory) in the middle of a block and on its last tick, and blocks
// start and end anywhere in a paragraph: the pages up to the last paragraph
// boundary, the tail after it (0 to 15 samples), a block that is all tail,
// a first page that starts in its middle: the rarer parts of the tick and
// every way they meet.
struct WrapCase {
    uint16_t start_offset;
    uint32_t count;
};

class SampleAddressWrapTest : public DriverTest, public testing::WithParamInterface<WrapCase> {};

TEST_P(SampleAddressWrapTest, WalksIntoTheNextSegment)
{
    const WrapCase& c = GetParam();
    const FarPtr start = {c.start_offset, 0x3000};
    const std::vector<uint8_t> bytes = pattern(c.count);
    pc.memory().write8(0x30000, 0xEE);  // 3000:0000, where a lost carry would read
    place(start, bytes);
    const FarPtr bios_handler = timer_vector();

    ASSERT_EQ(sv_play(0, 0, RATE_MAX_HZ, c.count, start), SV_YES);
    sv_wait();
    EXPECT_TRUE(sample_writes() == bytes);
    EXPECT_TRUE(far_equal(timer_vector(), bios_handler));
    EXPECT_EQ(far_linear(sv.sample_ptr), far_linear(far_add(start, c.count)));
}

INSTANTIATE_TEST_SUITE_P(Cases, SampleAddressWrapTest,
                         testing::Values(WrapCase{0xFFFE, 4}, WrapCase{0xFFFF, 1}, WrapCase{0xFFFF, 65537},
                                         WrapCase{0x0000, 131072}, WrapCase{0x0003, 17}, WrapCase{0x0003, 13},
                                         WrapCase{0x0105, 5}, WrapCase{0x0010, 16}, WrapCase{0x0001, 15},
                                         WrapCase{0x0080, 256}, WrapCase{0xFFF7, 300}),
                         [](const testing::TestParamInfo<WrapCase>& info) {
                             return "at" + std::to_string(info.param.start_offset) + "_count" +
                                    std::to_string(info.param.count);
                         });

struct ConditionCase {
    uint8_t shift;
    int8_t offset;
    uint8_t in;
    uint8_t out;
};

TEST_F(DriverTest, ConditioningArithmetic)
{
    const ConditionCase cases[] = {
        {0, 0, 0, 0},     {0, 0, 128, 128}, {0, 0, 255, 255},
        {1, 0, 255, 128}, {1, 0, 1, 1},     {1, 0, 2, 1},
        {2, 0, 255, 192}, {2, 0, 4, 3},     {2, 0, 3, 3},
        {0, -26, 10, 240},  // wraps modulo 256, not clamped
        {2, -9, 0, 247},    {1, -12, 200, 88},
        {7, 0, 255, 254},   // the largest shift that takes anything away
        {8, 0, 255, 255},   // above 7 nothing is left to take away
        {200, -1, 100, 99},
    };
    for (const ConditionCase& c : cases) {
        pc.clear_events();
        place(SAMPLES, {c.in});
        ASSERT_EQ(sv_play(c.shift, c.offset, 8000, 1, SAMPLES), SV_YES);
        sv_wait();
        ASSERT_EQ(sample_writes().size(), 1u);
        EXPECT_EQ(sample_writes()[0], c.out) << "shift " << int(c.shift) << " offset " << int(c.offset)
                                             << " sample " << int(c.in);
    }
}

// sv_play conditions through a table of all 256 byte values: every one of
// them, through the tick, against the arithmetic, at the shifts' and the
// offsets' edges.
TEST_F(DriverTest, EveryByteValueConditioned)
{
    std::vector<uint8_t> every(256);
    for (size_t i = 0; i < every.size(); ++i)
        every[i] = static_cast<uint8_t>(i);
    place(SAMPLES, every);
    const Conditioning cases[] = {{0, 0}, {0, -128}, {1, -12}, {2, -9}, {7, 127}, {8, -1}, {255, 5}};
    for (const Conditioning& c : cases) {
        pc.clear_events();
        ASSERT_EQ(sv_play(c.shift, c.offset, RATE_MAX_HZ, 256, SAMPLES), SV_YES);
        sv_wait();
        EXPECT_TRUE(sample_writes() == conditioned(every, c)) << "shift " << int(c.shift) << " offset " << int(c.offset);
    }
}

// The whole conversation with the hardware for a one-sample block, byte for
// byte and in order.
TEST_F(DriverTest, StartTickAndStopSequences)
{
    place(SAMPLES, {0x80});
    pc.clear_events();
    ASSERT_EQ(sv_play(1, -12, RATE_MAX_HZ, 1, SAMPLES), SV_YES);
    sv_wait();
    const std::vector<std::string> expected = {
        "int 21 35",                          // save vector 8
        "out 43 36", "out 40 36", "out 40 00",  // channel 0: mode 3, divisor 54
        "out 43 b0", "out 42 00", "out 42 00",  // channel 2: mode 0, count 65536
        "out 43 90",                          // channel 2: low byte only
        "out 61 33",                          // gate and speaker on
        "int 21 25",                          // the tick handler in last
        "irq",
        "out 42 34",                          // 128 - 64 - 12
        "out 61 30",                          // speaker off at once
        "out 43 36", "out 40 00", "out 40 00",  // channel 0 back to 65536
        "int 21 25",                          // vector 8 back; no clock read or set
        "out 20 20",                          // end of interrupt, last
    };
    EXPECT_EQ(event_words(), expected);
}

TEST_F(DriverTest, DivisorFromRate)
{
    const struct {
        uint16_t rate;
        uint8_t divisor;
    } cases[] = {{4679, 255}, {8000, 149}, {11025, 108}, {22050, 54}};
    for (const auto& c : cases) {
        pc.clear_events();
        place(SAMPLES, {0x80});
        ASSERT_EQ(sv_play(0, 0, c.rate, 1, SAMPLES), SV_YES);
        sv_wait();
        EXPECT_EQ(sv.divisor, c.divisor);
        const std::vector<std::string> words = event_words();
        char expected[16];
        std::snprintf(expected, sizeof expected, "out 40 %02x", c.divisor);
        EXPECT_EQ(words[2], expected) << c.rate;
    }
}

// Bits other than the speaker's are the system's: kept as they were, and
// the speaker's are off afterwards whatever they were before.
TEST_F(DriverTest, PortBOtherBitsKept)
{
    for (uint8_t before : {0x00, 0x03, 0x30, 0xFC, 0xFF, 0x4D}) {
        port_out(port::SYSTEM_CONTROL_B, before);
        place(SAMPLES, {0x80, 0x81});
        ASSERT_EQ(sv_play(0, 0, 8000, 2, SAMPLES), SV_YES);
        EXPECT_EQ(pc.port61(), before | 0x03);
        sv_wait();
        EXPECT_EQ(pc.port61(), before & 0xFC) << int(before);
    }
}

// The BIOS tick count, which stands still while a block plays, as far on
// afterwards as if the BIOS had counted all along: within one tick, on
// every model (the battery clock is neither read nor written, DOS's time
// and date are not set), after blocks played through, paused and resumed,
// and short blocks one after another, whose parts of a tick add up.
TEST_F(DriverTest, TimeOfDayMovesOnByThePlayingTime)
{
    const struct {
        const char* name;
        uint32_t blocks;
        uint32_t samples;  // a block's
        bool pause;        // a second-long pause in the middle of each
    } plays[] = {
        {"one block", 1, 40000, false},
        {"paused and resumed", 1, 40000, true},
        {"200 short blocks", 200, 901, false},
    };
    place(SAMPLES, pattern(40000));
    for (uint8_t model : {0xFF, 0xFE, 0xFC}) {
        for (const auto& play : plays) {
            SCOPED_TRACE(std::string(play.name) + " on model " + std::to_string(model));
            pc.set_model_byte(model);
            pc.advance(pc.next_timer_edge_clock() - pc.clock() + 1);  // just after a BIOS tick
            const uint64_t clock_before = pc.clock();
            const uint32_t ticks_before = pc.bios_ticks();
            pc.clear_events();
            for (uint32_t b = 0; b < play.blocks; ++b) {
                ASSERT_EQ(sv_play(0, 0, 11025, play.samples, SAMPLES), SV_YES);
                if (play.pause) {
                    wait_for_samples(play.samples / 2);
                    ASSERT_EQ(sv_pause(), SV_YES);
                    pc.advance(PIT_CLOCK_HZ);
                    ASSERT_EQ(sv_resume(), SV_YES);
                }
                sv_wait();
            }
            const double true_ticks = ticks_before + double(pc.clock() - clock_before) / BIOS_TICK_PERIOD_CLOCKS;
            EXPECT_NEAR(pc.bios_ticks(), true_ticks, 1.0);
            EXPECT_EQ(pc.midnight_flag(), 0);
            const std::vector<std::string> words = event_words();
            for (const char* call : {"int 1a 02", "int 1a 04", "int 21 2d", "int 21 2b"})
                EXPECT_EQ(std::count(words.begin(), words.end(), call), 0) << call;
        }
    }
    EXPECT_TRUE(pc.dos().set_time_calls().empty());
    EXPECT_TRUE(pc.dos().set_date_calls().empty());
}

// A block that plays across midnight: the tick count starts the day again
// and the BIOS's midnight flag is up, so that DOS's date moves on as after
// the BIOS's own tick at midnight; a block that ends before midnight
// leaves the flag down.
TEST_F(DriverTest, MidnightDuringABlockMovesTheDateOn)
{
    for (uint8_t model : {0xFF, 0xFC}) {
        for (const uint32_t ticks_to_midnight : {30u, 10u}) {
            SCOPED_TRACE("model " + std::to_string(model) + ", ticks to midnight " + std::to_string(ticks_to_midnight));
            pc.set_model_byte(model);
            pc.memory().write8(sim::BDA_MIDNIGHT_FLAG_LINEAR, 0);
            const sim::DosDate before = pc.dos_date();
            pc.set_bios_ticks(sim::TICKS_PER_DAY - ticks_to_midnight);
            place(SAMPLES, pattern(22050));
            ASSERT_EQ(sv_play(0, 0, 22050, 22050, SAMPLES), SV_YES);  // a second: 18.2 ticks
            sv_wait();
            if (ticks_to_midnight > 19) {
                EXPECT_NEAR(pc.bios_ticks(), sim::TICKS_PER_DAY - ticks_to_midnight + 18.2, 1.0);
                EXPECT_EQ(pc.midnight_flag(), 0);
                EXPECT_EQ(pc.dos_date(), before);
            } else {
                EXPECT_NEAR(pc.bios_ticks(), 18.2 - ticks_to_midnight, 1.0);
                EXPECT_EQ(pc.midnight_flag(), 1);
                EXPECT_EQ(sim::days_from_date(pc.dos_date()), sim::days_from_date(before) + 1);
            }
        }
    }
}

// A floppy motor the BIOS still counts down is switched off before the
// timer is taken, as the BIOS does when the count runs out: the motor
// bits of the controller's output register and of the BIOS's status off,
// the count at 0. The count says whether a motor may be on, not the status
// bits, which a BIOS that keeps them elsewhere (SeaBIOS) leaves at 0. With
// the count at 0 nothing is written.
TEST_F(DriverTest, FloppyMotorOffBeforeTheTimerIsTaken)
{
    const FarPtr status = {BDA_MOTOR_STATUS, BDA_SEGMENT};
    const FarPtr count = {BDA_MOTOR_COUNT, BDA_SEGMENT};
    struct Case {
        uint8_t motors;
        uint8_t count;
    };
    for (const Case c : {Case{0x00, 0}, Case{0x80, 0}, Case{0x81, 35}, Case{0x02, 1}, Case{0x00, 35}}) {
        SCOPED_TRACE("motors " + std::to_string(c.motors) + ", count " + std::to_string(c.count));
        pc.memory().write8(status, c.motors);
        pc.memory().write8(count, c.count);
        pc.clear_events();
        place(SAMPLES, pattern(10));
        ASSERT_EQ(sv_play(0, 0, 8000, 10, SAMPLES), SV_YES);
        sv_wait();
        const std::vector<std::string> words = event_words();
        const auto off = std::find(words.begin(), words.end(), "out 3f2 0c");
        if (c.count == 0) {
            EXPECT_EQ(off, words.end());
            EXPECT_EQ(pc.memory().read8(status), c.motors);
            continue;
        }
        ASSERT_NE(off, words.end());
        EXPECT_LT(off - words.begin(), std::find(words.begin(), words.end(), "out 43 36") - words.begin());
        EXPECT_EQ(pc.memory().read8(status), c.motors & 0xF0);
        EXPECT_EQ(pc.memory().read8(count), 0);
    }
}

TEST_F(DriverTest, RefusalsStartAndChangeNothing)
{
    place(SAMPLES, pattern(100));
    EXPECT_EQ(sv_pause(), SV_NO);
    EXPECT_EQ(sv_resume(), SV_NO);
    EXPECT_EQ(sv_status(), SV_NO);
    EXPECT_EQ(sv_play(0, 0, 8000, 0, SAMPLES), SV_NO);
    sv_wait();  // returns at once
    EXPECT_EQ(sv_play(0, 0, 4678, 10, SAMPLES), SV_NO);
    EXPECT_EQ(sv_play(0, 0, 22051, 10, SAMPLES), SV_NO);
    EXPECT_EQ(sv_play(0, 0, 0, 10, SAMPLES), SV_NO);
    EXPECT_EQ(sv_play(0, 0, 65535, 10, SAMPLES), SV_NO);
    EXPECT_TRUE(pc.events().empty());

    // A block plays; a second request is refused and the first goes on.
    ASSERT_EQ(sv_play(0, 0, 8000, 100, SAMPLES), SV_YES);
    EXPECT_EQ(sv_status(), SV_YES);
    EXPECT_EQ(sv_play(0, 0, 8000, 5, FarPtr{0, 0x5000}), SV_NO);
    EXPECT_EQ(sv_resume(), SV_NO);
    sv_wait();
    EXPECT_EQ(sv_status(), SV_NO);
    EXPECT_EQ(sample_writes(), pattern(100));
    // Ended by itself: nothing to resume.
    EXPECT_EQ(sv_resume(), SV_NO);
    EXPECT_EQ(sv.paused, SV_NO);
}

TEST_F(DriverTest, PauseAndResumeTakeExactlyCountTicks)
{
    const std::vector<uint8_t> bytes = pattern(70000);  // across a high-word step
    place(SAMPLES, bytes);
    ASSERT_EQ(sv_play(2, -9, 11025, 70000, SAMPLES), SV_YES);
    wait_for_samples(65530);

    ASSERT_EQ(sv_pause(), SV_YES);
    EXPECT_EQ(sv_status(), SV_NO);
    EXPECT_EQ(sv.paused, SV_YES);
    EXPECT_EQ(pc.port61() & 0x03, 0);
    const size_t at_pause = sample_writes().size();
    EXPECT_EQ(sv_pause(), SV_NO);  // already paused: stays paused

    // Time passes with the system's own tick; the block does not move, and
    // a refused request leaves it as it was.
    const uint32_t ticks = pc.bios_ticks();
    pc.advance(5 * 65536);
    EXPECT_GT(pc.bios_ticks(), ticks);
    EXPECT_EQ(sv_play(0, 0, 22051, 3, FarPtr{0, 0x6000}), SV_NO);
    EXPECT_EQ(sample_writes().size(), at_pause);

    ASSERT_EQ(sv_resume(), SV_YES);
    EXPECT_EQ(sv_status(), SV_YES);
    sv_wait();
    EXPECT_EQ(sample_writes(), conditioned(bytes, Conditioning{2, -9}));
    EXPECT_EQ(sv.paused, SV_NO);
    EXPECT_EQ(sv_resume(), SV_NO);
}

TEST_F(DriverTest, NewBlockReplacesPausedOne)
{
    place(SAMPLES, pattern(50));
    place(FarPtr{0, 0x5000}, {1, 2, 3});
    ASSERT_EQ(sv_play(0, 0, 8000, 50, SAMPLES), SV_YES);
    wait_for_samples(10);
    ASSERT_EQ(sv_pause(), SV_YES);
    pc.clear_events();
    ASSERT_EQ(sv_play(0, 0, 8000, 3, FarPtr{0, 0x5000}), SV_YES);
    sv_wait();
    EXPECT_EQ(sample_writes(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(sv_resume(), SV_NO);
}

// The block's last tick comes inside DOS while the start sequence installs
// the handler: the start must not be overtaken, and DOS must not be entered
// again from the interrupt.
TEST_F(DriverTest, StartOvertakenByItsOwnEnd)
{
    for (bool after_write : {false, true}) {
        reset_driver();
        pc.clear_events();
        place(SAMPLES, {0x42});
        const FarPtr bios_handler = timer_vector();
        pc.set_seam_hook([this, after_write](const sim::SeamCall& call) {
            if (call.kind == sim::SeamKind::set_vector && call.vector == TIMER_VECTOR &&
                far_equal(pc.memory().read_far(vector_linear(TIMER_VECTOR)), sv.saved_timer_vector) &&
                sv.playing == SV_YES) {
                if (after_write)
                    pc.memory().write_far(vector_linear(TIMER_VECTOR), tick_entry());
                pc.raise_irq0();
            }
        });
        ASSERT_EQ(sv_play(0, 0, 8000, 1, SAMPLES), SV_YES);
        sv_wait();
        pc.set_seam_hook(nullptr);

        EXPECT_EQ(sample_writes(), (std::vector<uint8_t>{0x42})) << after_write;
        EXPECT_EQ(sv_status(), SV_NO);
        EXPECT_TRUE(far_equal(timer_vector(), bios_handler)) << after_write;
        EXPECT_EQ(pc.port61() & 0x03, 0) << after_write;
        EXPECT_EQ(pc.dos_reentries(), 0u) << after_write;
        // Channel 0 was given back last: its final count is 65536.
        const std::vector<std::string> words = event_words();
        auto last_ch0 = std::find(words.rbegin(), words.rend(), "out 43 36");
        ASSERT_NE(last_ch0, words.rend());
        EXPECT_EQ(*(last_ch0 - 1), "out 40 00");
        EXPECT_EQ(*(last_ch0 - 2), "out 40 00");
    }
}

// A tick that falls inside the pause's stop sequence: if it is the block's
// last, the block has ended by itself and nothing is left to resume; if
// not, the pause holds and the block resumes with every sample once.
struct PauseRaceCase {
    uint32_t count;
    size_t before_pause;
    uint8_t result;
};

class PauseRaceTest : public DriverTest, public testing::WithParamInterface<PauseRaceCase> {};

TEST_P(PauseRaceTest, ConsistentWithTheBlocksEnd)
{
    const PauseRaceCase& c = GetParam();
    const std::vector<uint8_t> bytes = pattern(c.count);
    place(SAMPLES, bytes);
    ASSERT_EQ(sv_play(0, 0, 4679, c.count, SAMPLES), SV_YES);
    wait_for_samples(c.before_pause);
    ASSERT_EQ(sample_writes().size(), c.before_pause);

    // The tick is requested as the pause starts its stop sequence; it gets
    // in where DOS enables interrupts.
    bool armed = true;
    pc.set_seam_hook([&](const sim::SeamCall& call) {
        if (armed && call.kind == sim::SeamKind::port_in && call.port == port::SYSTEM_CONTROL_B) {
            armed = false;
            pc.raise_irq0();
        }
    });
    EXPECT_EQ(sv_pause(), c.result);
    pc.set_seam_hook(nullptr);
    EXPECT_EQ(sample_writes().size(), c.before_pause + 1);
    EXPECT_EQ(sv_status(), SV_NO);
    EXPECT_EQ(pc.dos_reentries(), 0u);
    EXPECT_EQ(pc.port61() & 0x03, 0);

    if (c.result == SV_YES) {
        EXPECT_EQ(sv.paused, SV_YES);
        ASSERT_EQ(sv_resume(), SV_YES);
        sv_wait();
    } else {
        EXPECT_EQ(sv.paused, SV_NO);
        EXPECT_EQ(sv_resume(), SV_NO);
    }
    EXPECT_EQ(sample_writes(), bytes);
}

INSTANTIATE_TEST_SUITE_P(Races, PauseRaceTest,
                         testing::Values(PauseRaceCase{3, 2, SV_NO},     // the tick is the last
                                         PauseRaceCase{10, 2, SV_YES},   // the tick is not
                                         PauseRaceCase{1, 0, SV_NO}),    // the only sample
                         [](const testing::TestParamInfo<PauseRaceCase>& info) {
                             return std::to_string(info.param.before_pause + 1) + "of" +
                                    std::to_string(info.param.count);
                         });

TEST_F(DriverTest, IdentificationTextSitsBetweenFlagsAndCount)
{
    const std::string ident(sv.ident);
    EXPECT_EQ(ident.rfind("KLANGOR speaker sample driver\r\n", 0), 0u);
    EXPECT_EQ(std::count(ident.begin(), ident.end(), '\n'), 3);
    EXPECT_EQ(ident.substr(ident.size() - 2), "\r\n");
    EXPECT_EQ(sv.ident[sizeof(sv.ident) - 1], '\0');
    EXPECT_LT(offsetof(SvState, paused), offsetof(SvState, ident));
    EXPECT_LT(offsetof(SvState, ident), offsetof(SvState, pages_lo));
}

}  // namespace
