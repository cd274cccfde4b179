// Rate conditioning: the three bands, their edges and the report line.
#include <gtest/gtest.h>

#include "player/klangor.h"
#include "tests/machine_fixture.h"

namespace {

struct BandCase {
    uint16_t rate;
    uint8_t shift;
    int8_t offset;
    const char* report;
};

const BandCase BANDS[] = {
    {4679, 0, 0, "offset: 0\n"},  // lowest rate
    {4805, 0, 0, "offset: 0\n"},  // the low band's first step comes after 127 Hz
    {4806, 0, -1, "offset: -1\n"},
    {8000, 0, -26, "offset: -26\n"},
    {9394, 0, -37, "offset: -37\n"},
    {9395, 2, -4, "scaling SV to 75%, offset: -4\n"},  // middle band: 75 percent
    {11025, 2, -9, "scaling SV to 75%, offset: -9\n"},
    {13546, 2, -18, "scaling SV to 75%, offset: -18\n"},
    {13547, 1, 0, "scaling SV to 50%, offset: 0\n"},  // high band: 50 percent, offset from 0
    {22050, 1, -12, "scaling SV to 50%, offset: -12\n"},
};

class ConditioningTest : public MachineTest, public testing::WithParamInterface<BandCase> {};

TEST_P(ConditioningTest, BandShiftOffsetAndReport)
{
    const BandCase& c = GetParam();
    const Conditioning got = conditioning_for_rate(c.rate);
    EXPECT_EQ(got.shift, c.shift);
    EXPECT_EQ(got.offset, c.offset);
    report_conditioning(got);
    EXPECT_EQ(console(), c.report);
}

INSTANTIATE_TEST_SUITE_P(Bands, ConditioningTest, testing::ValuesIn(BANDS),
                         [](const testing::TestParamInfo<BandCase>& info) {
                             return std::to_string(info.param.rate) + "Hz";
                         });

// Every rate lands in a band whose offset stays within what the player
// promises the driver: -37 to 0.
TEST(ConditioningRange, EveryRateWithinOffsetBounds)
{
    for (uint32_t rate = RATE_MIN_HZ; rate <= RATE_MAX_HZ; ++rate) {
        const Conditioning c = conditioning_for_rate(static_cast<uint16_t>(rate));
        ASSERT_LE(c.shift, 2) << rate;
        ASSERT_GE(c.offset, -37) << rate;
        ASSERT_LE(c.offset, 0) << rate;
    }
}

}  // namespace
