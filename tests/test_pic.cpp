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

// IRQ 1 waits while IRQ 0 waits or is in service; IRQ 0 gets in while
// IRQ 1 is in service; the non-specific end of interrupt ends the higher
// one, a specific one its own line.
TEST(PicTest, KeyboardBehindTheTimer)
{
    Pic pic;
    pic.set_mask(0x00);
    pic.request(1);
    pic.request(0);
    EXPECT_EQ(pic.acknowledge(), 0);
    EXPECT_FALSE(pic.deliverable());  // IRQ 1 behind IRQ 0 in service
    EXPECT_TRUE(pic.command(PIC_EOI));
    EXPECT_EQ(pic.acknowledge(), 1);
    pic.request(0);
    EXPECT_EQ(pic.acknowledge(), 0);  // nested in IRQ 1
    EXPECT_TRUE(pic.command(PIC_EOI));
    EXPECT_FALSE(pic.in_service(0));
    EXPECT_TRUE(pic.in_service(1));
    EXPECT_FALSE(pic.command(PIC_SPECIFIC_EOI_IRQ0));
    EXPECT_TRUE(pic.command(PIC_SPECIFIC_EOI_IRQ0 + 1));
    EXPECT_FALSE(pic.in_service(1));

    pic.set_mask(PIC_MASK_IRQ1);
    pic.request(1);
    EXPECT_FALSE(pic.deliverable());
    EXPECT_FALSE(pic.request(1));
    EXPECT_EQ(pic.lost_requests(), 0u);  // counted for the timer only
}

}  // namespace
