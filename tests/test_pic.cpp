// The 8259 model for IRQ 0: in service until an end of interrupt, one
// request kept meanwhile, further ones lost.
#include <gtest/gtest.h>

#include "sim/pic.h"

namespace {

using sim::Pic;

TEST(PicTest, InServiceUntilEndOfInterrupt)
{
    Pic pic;
    EXPECT_FALSE(pic.deliverable());
    EXPECT_TRUE(pic.request());
    EXPECT_TRUE(pic.deliverable());
    pic.acknowledge();
    EXPECT_TRUE(pic.in_service());
    EXPECT_FALSE(pic.deliverable());

    // One request waits; the next is lost.
    EXPECT_TRUE(pic.request());
    EXPECT_FALSE(pic.request());
    EXPECT_EQ(pic.lost_requests(), 1u);
    EXPECT_FALSE(pic.deliverable());

    EXPECT_FALSE(pic.command(0x0B));  // read ISR: not an end of interrupt
    EXPECT_TRUE(pic.in_service());
    EXPECT_TRUE(pic.command(PIC_EOI));
    EXPECT_TRUE(pic.deliverable());
    EXPECT_FALSE(pic.command(PIC_EOI));  // nothing left in service
}

TEST(PicTest, SpecificEndOfInterruptAndMask)
{
    Pic pic;
    pic.request();
    pic.acknowledge();
    EXPECT_TRUE(pic.command(PIC_SPECIFIC_EOI_IRQ0));
    EXPECT_FALSE(pic.in_service());

    pic.set_mask(0x01);
    pic.request();
    EXPECT_FALSE(pic.deliverable());
    pic.set_mask(0x00);
    EXPECT_TRUE(pic.deliverable());
}

}  // namespace
