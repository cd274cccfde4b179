// The 8254 model: channel 2's mode 0 pulses (width, saturation, access
// modes, gate) and channel 0's interrupt pacing, in input clocks.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sim/pit.h"

namespace {

using sim::Pit;

// Every change of channel 2's output, in the order reported.
struct Changes {
    std::vector<std::pair<uint64_t, bool>> list;
    static void hear(void* self, uint64_t clock, bool high)
    {
        static_cast<Changes*>(self)->list.emplace_back(clock, high);
    }
};

// Channel 2 gated and in low-byte-only mode 0, as the driver runs it.
class Channel2Test : public testing::Test {
protected:
    Pit pit;
    Changes changes;

    Channel2Test()
    {
        pit.set_gate2(0, true);
        EXPECT_TRUE(pit.write_control(0, PIT_CH2_LOBYTE_ONE_SHOT));
        pit.set_out2_listener(&Changes::hear, &changes);
    }
};

// The output goes high count + 1 clocks after the write: the count is loaded
// on the first clock, then counts down. A count of 0 counts 65536.
TEST_F(Channel2Test, PulseWidthIsCountPlusTheLoadClock)
{
    const struct {
        uint8_t written;
        uint64_t low_clocks;
    } cases[] = {{1, 2}, {54, 55}, {200, 201}, {255, 256}, {0, 65537}};
    uint64_t t = 1000;
    for (const auto& c : cases) {
        pit.write_counter(t, 2, c.written);
        EXPECT_FALSE(pit.out2(t + c.low_clocks - 1)) << int(c.written);
        EXPECT_TRUE(pit.out2(t + c.low_clocks)) << int(c.written);
        t += 100000;
    }
}

// Written once per period, a count whose pulse (count + 1) fills the period
// holds the line low throughout; a shorter one leaves a high pulse in each.
TEST_F(Channel2Test, CountThatFillsThePeriodSaturates)
{
    const uint64_t period = 54;
    const struct {
        uint8_t count;
        size_t rises;
    } cases[] = {{52, 4}, {53, 0}, {54, 0}, {200, 0}, {0, 0}};
    uint64_t start = 1000;
    for (const auto& c : cases) {
        pit.settle(start);
        changes.list.clear();
        for (uint64_t i = 0; i < 4; ++i)
            pit.write_counter(start + i * period, 2, c.count);
        pit.settle(start + 4 * period - 1);
        size_t rises = 0;
        for (const auto& change : changes.list)
            rises += change.second ? 1 : 0;
        EXPECT_EQ(rises, c.rises) << int(c.count);
        start += 1000000;
    }
}

// A new count before the old one has run out starts over from the new one.
TEST_F(Channel2Test, NewCountRestarts)
{
    pit.write_counter(100, 2, 50);
    pit.write_counter(130, 2, 10);
    EXPECT_FALSE(pit.out2(140));
    EXPECT_TRUE(pit.out2(141));
    EXPECT_EQ(pit.channel2_count(), 10u);
}

// Low-then-high access: the first byte stops the count and pulls the line
// low; only the second makes a count. Low-only: every byte is a count.
TEST_F(Channel2Test, AccessModes)
{
    ASSERT_TRUE(pit.write_control(0, PIT_CH2_LOHI_ONE_SHOT));
    EXPECT_FALSE(pit.out2(0));  // a mode 0 control word pulls OUT low
    pit.write_counter(10, 2, 0x05);
    EXPECT_FALSE(pit.out2(10000));  // waiting for the high byte
    pit.write_counter(20, 2, 0x01);  // 0105h
    EXPECT_FALSE(pit.out2(20 + 0x105));
    EXPECT_TRUE(pit.out2(20 + 0x106));

    pit.write_counter(1000, 2, 0x00);  // first byte of the next count
    EXPECT_FALSE(pit.out2(1001));
    pit.write_counter(1002, 2, 0x00);  // 0000h counts 65536
    EXPECT_FALSE(pit.out2(1002 + 65536));
    EXPECT_TRUE(pit.out2(1002 + 65537));

    ASSERT_TRUE(pit.write_control(200000, PIT_CH2_LOBYTE_ONE_SHOT));
    pit.write_counter(200010, 2, 0x05);  // complete at once
    EXPECT_TRUE(pit.out2(200010 + 6));
}

// The gate stops the count without losing it; a count written with the
// gate low starts counting when the gate goes high.
TEST_F(Channel2Test, CountsOnlyWhileGateHigh)
{
    pit.write_counter(100, 2, 20);  // high at 121 if undisturbed
    pit.set_gate2(110, false);      // 11 clocks left
    EXPECT_FALSE(pit.out2(500));
    pit.set_gate2(500, true);
    EXPECT_FALSE(pit.out2(510));
    EXPECT_TRUE(pit.out2(511));

    pit.set_gate2(1000, false);
    pit.write_counter(1000, 2, 5);
    EXPECT_FALSE(pit.out2(2000));
    pit.set_gate2(3000, true);
    EXPECT_TRUE(pit.out2(3006));
    EXPECT_TRUE(pit.gate2());
}

// The listener hears every change once, in time order, even when the rise
// is only noticed at the next write.
TEST_F(Channel2Test, ListenerHearsChangesInOrder)
{
    pit.write_counter(0, 2, 1);    // low since the control word
    pit.write_counter(100, 2, 3);  // rose at 2, low at 100
    pit.write_counter(200, 2, 1);  // rose at 104, low at 200
    pit.write_counter(202, 2, 3);  // the count of 1 runs out at 202: the write wins
    pit.write_counter(206, 2, 3);  // likewise at 206
    pit.settle(300);
    const std::vector<std::pair<uint64_t, bool>> expected = {
        {2, true}, {100, false}, {104, true}, {200, false}, {210, true}};
    EXPECT_EQ(changes.list, expected);
}

// Channel 0 raises an edge once per period, the first count + 1 clocks
// after the count is complete; 0 counts 65536.
TEST(Channel0Test, EdgeOncePerPeriod)
{
    Pit pit;
    EXPECT_EQ(pit.next_irq0_clocks(), 65536u);  // the BIOS's 18.2 Hz
    for (uint32_t divisor : {54u, 108u, 255u}) {
        ASSERT_TRUE(pit.write_control(1000, PIT_CH0_LOHI_SQUARE_WAVE));
        EXPECT_EQ(pit.next_irq0_clocks(), sim::NEVER);  // stopped until the count
        pit.write_counter(1002, 0, static_cast<uint8_t>(divisor));
        EXPECT_EQ(pit.next_irq0_clocks(), sim::NEVER);
        pit.write_counter(1004, 0, 0);
        uint64_t expected = 1004 + 1 + divisor;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(pit.next_irq0_clocks(), expected) << divisor;
            pit.irq0_edge_passed();
            expected += divisor;
        }
    }
    ASSERT_TRUE(pit.write_control(5000, PIT_CH0_LOHI_SQUARE_WAVE));
    pit.write_counter(5000, 0, 0);
    pit.write_counter(5000, 0, 0);
    EXPECT_EQ(pit.channel0_period_clocks(), 65536u);
}

// A count written without a control word takes over at the next edge.
TEST(Channel0Test, CountWithoutControlWordTakesOverAtNextEdge)
{
    Pit pit;
    pit.write_counter(100, 0, 100);
    pit.write_counter(100, 0, 0);
    EXPECT_EQ(pit.next_irq0_clocks(), 65536u);
    pit.irq0_edge_passed();
    EXPECT_EQ(pit.next_irq0_clocks(), 65536u + 100);
}

TEST(PitControlTest, ModesNotModelledAreReported)
{
    Pit pit;
    EXPECT_FALSE(pit.write_control(0, 0xB6));  // channel 2 square wave (the BIOS beep)
    EXPECT_FALSE(pit.write_control(0, 0x37));  // BCD
    EXPECT_FALSE(pit.write_control(0, 0x30));  // channel 0 mode 0
    EXPECT_TRUE(pit.write_control(0, 0x34));   // channel 0 rate generator
    EXPECT_TRUE(pit.write_control(0, 0x00));   // counter latch
    EXPECT_TRUE(pit.write_control(0, 0x54));   // channel 1
}

}  // namespace
