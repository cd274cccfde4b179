// The end-of-run check: silent on a PC as it was at power-on, and each
// thing a program can leave taken over is named.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/end_of_run.h"

namespace {

struct LeftOver {
    const char* name;
    std::function<void(sim::Pc&)> leave;
    const char* problem;
};

void no_handler()
{
}

const LeftOver LEFT_OVERS[] = {
    {"Vector8", [](sim::Pc& pc) { pc.set_vector(8, pc.interrupt_entry(no_handler)); },
     "vector 8 not restored (0800:E000)"},
    {"Channel0Rate",
     [](sim::Pc& pc) {
         pc.port_out(port::PIT_CONTROL, 0x36);
         pc.port_out(port::PIT_CHANNEL0, 54);
         pc.port_out(port::PIT_CHANNEL0, 0);
     },
     "channel 0 not back at 65536 (mode 3, count 54)"},
    {"Channel0Mode",
     [](sim::Pc& pc) {
         pc.port_out(port::PIT_CONTROL, 0x34);
         pc.port_out(port::PIT_CHANNEL0, 0);
         pc.port_out(port::PIT_CHANNEL0, 0);
     },
     "channel 0 not back at 65536 (mode 2, count 65536)"},
    {"Channel0Stopped", [](sim::Pc& pc) { pc.port_out(port::PIT_CONTROL, 0x36); },
     "channel 0 stopped (a control word without its count)"},
    {"Channel0NewCountPending",  // takes over at the next edge
     [](sim::Pc& pc) {
         pc.port_out(port::PIT_CHANNEL0, 54);
         pc.port_out(port::PIT_CHANNEL0, 0);
     },
     "channel 0 not back at 65536 (mode 3, count 54)"},
    {"SpeakerGate", [](sim::Pc& pc) { pc.port_out(port::SYSTEM_CONTROL_B, 0x31); },
     "speaker left on (port 61h 31h)"},
    {"SpeakerData", [](sim::Pc& pc) { pc.port_out(port::SYSTEM_CONTROL_B, 0x32); },
     "speaker left on (port 61h 32h)"},
    {"Irq0InService",
     [](sim::Pc& pc) {
         pc.set_vector(8, sim::BIOS_DUMMY_IRET);  // no end of interrupt
         pc.advance(70000);
         pc.set_vector(8, sim::BIOS_TIMER_HANDLER);
     },
     "IRQ 0 left in service (no end of interrupt)"},
    {"MemoryBlock",
     [](sim::Pc& pc) {
         FarPtr block;
         pc.alloc(1024, &block);
     },
     "1 memory block not released"},
    {"File", [](sim::Pc& pc) { pc.file_open("/dev/null"); }, "1 file not closed"},
};

class LeftOverTest : public testing::TestWithParam<LeftOver> {};

TEST_P(LeftOverTest, IsNamed)
{
    sim::Pc pc;
    pc.advance(100000);  // BIOS ticks come and go
    EXPECT_TRUE(sim::end_of_run_problems(pc).empty()) << sim::join_problems(sim::end_of_run_problems(pc));
    GetParam().leave(pc);
    EXPECT_EQ(sim::end_of_run_problems(pc), std::vector<std::string>{GetParam().problem});
}

INSTANTIATE_TEST_SUITE_P(EndOfRun, LeftOverTest, testing::ValuesIn(LEFT_OVERS),
                         [](const testing::TestParamInfo<LeftOver>& info) { return std::string(info.param.name); });

TEST(EndOfRunTest, AllAtOnceInOneLine)
{
    sim::Pc pc;
    for (const LeftOver& l : {LEFT_OVERS[0], LEFT_OVERS[5], LEFT_OVERS[8]})
        l.leave(pc);
    EXPECT_EQ(sim::join_problems(sim::end_of_run_problems(pc)),
              "vector 8 not restored (0800:E000), speaker left on (port 61h 31h), 1 memory block not released");
}

}  // namespace
