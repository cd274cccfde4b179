// KLANGOR.COM's driver (driver/sv.asm) against the C++ driver: SVTEST.COM
// (tests/driver_test.asm) runs a script of driver calls on the emulated PC,
// the same script runs with the C++ driver on a simulated PC set up alike,
// and the two must give the same results and the same port writes and BIOS
// and DOS calls, in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/pc_services.h"
#include "tests/com_fixture.h"
#include "tests/machine_fixture.h"

#ifndef KLANGOR_DRIVER_TEST_COM
#error "KLANGOR_DRIVER_TEST_COM must name SVTEST.COM"
#endif

namespace {

// Where the test puts the script for SVTEST.COM to read.
constexpr uint32_t SCRIPT_LINEAR = 0x60000;
// The samples: three segments, every one different, the first 256 bytes of
// each holding every byte value once.
constexpr uint32_t SAMPLES_LINEAR = 0x20000;
constexpr uint32_t SAMPLES_BYTES = 0x30000;
constexpr FarPtr SAMPLES = {0x0000, 0x2000};

std::vector<uint8_t> sample_memory()
{
    std::vector<uint8_t> bytes(SAMPLES_BYTES);
    for (uint32_t i = 0; i < SAMPLES_BYTES; ++i) {
        const uint32_t offset = i & 0xFFFF;
        bytes[i] = static_cast<uint8_t>(offset * 7 + (offset >> 8) + (i >> 16) * 0x55 + 3);
    }
    return bytes;
}

// A script of driver calls, in SVTEST.COM's encoding.
class Script {
public:
    Script& play(uint8_t shift, int8_t offset, uint16_t rate, uint32_t count, FarPtr samples = SAMPLES)
    {
        bytes_.push_back('P');
        bytes_.push_back(shift);
        bytes_.push_back(static_cast<uint8_t>(offset));
        word(rate);
        word(static_cast<uint16_t>(count));
        word(static_cast<uint16_t>(count >> 16));
        word(samples.offset);
        word(samples.segment);
        return *this;
    }
    Script& pause() { return op('A'); }
    Script& resume() { return op('R'); }
    Script& status() { return op('S'); }
    Script& wait() { return op('W'); }
    // Until the last block played has taken n samples (or ended).
    Script& samples(uint16_t n)
    {
        op('N');
        word(n);
        return *this;
    }
    // An IRQ 0 request with interrupts disabled: the tick comes at the
    // driver's next DOS call, as it would inside DOS on a real PC.
    Script& tick() { return op('T'); }

    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> b = bytes_;
        b.push_back(0);
        return b;
    }

private:
    Script& op(char c)
    {
        bytes_.push_back(static_cast<uint8_t>(c));
        return *this;
    }
    void word(uint16_t w)
    {
        bytes_.push_back(static_cast<uint8_t>(w));
        bytes_.push_back(static_cast<uint8_t>(w >> 8));
    }
    std::vector<uint8_t> bytes_;
};

struct ScriptRun {
    std::string results;
    std::vector<std::string> events;
    uint64_t dos_reentries = 0;
    int code = -1;
    std::string error;
};

// A tick that comes inside a DOS call comes before the call takes effect.
// The host build lists the call first (the tick is taken inside the
// service: taking it is all the time between them), the emulated PC the
// tick first (taken at the INT, it returns to the INT): listed here the
// emulated PC's way.
std::vector<sim::Event> ticks_before_their_call(std::vector<sim::Event> events)
{
    auto is_out = [](const sim::Event& e, uint16_t port) { return e.kind == sim::EventKind::out && e.number == port; };
    for (size_t i = 0; i + 2 < events.size(); ++i) {
        if (events[i].kind != sim::EventKind::int_call || events[i + 1].kind != sim::EventKind::irq ||
            events[i + 1].clock - events[i].clock > sim::INTERRUPT_CLOCKS || !is_out(events[i + 2], port::PIT_CHANNEL2))
            continue;
        size_t end = i + 2;  // the tick's end of interrupt
        while (end < events.size() && !is_out(events[end], port::PIC_COMMAND))
            ++end;
        if (end == events.size())
            break;
        std::rotate(events.begin() + static_cast<long>(i), events.begin() + static_cast<long>(i) + 1,
                    events.begin() + static_cast<long>(end) + 1);
        i = end;
    }
    return events;
}

// The script with the C++ driver: the same steps as SVTEST.COM takes.
ScriptRun run_on_cpp_driver(const std::vector<uint8_t>& script)
{
    sim::Pc pc;
    pc.memory().write_block(SAMPLES_LINEAR, sample_memory().data(), SAMPLES_BYTES);
    pc.record_events(true);
    reset_driver_state();
    host_machine_attach(&pc);
    std::string results;
    auto letter = [&](uint8_t r) { results += r == SV_YES ? 'Y' : r == SV_NO ? 'N' : '?'; };
    size_t at = 0;
    auto word = [&] {
        const uint16_t w = static_cast<uint16_t>(script[at] | script[at + 1] << 8);
        at += 2;
        return w;
    };
    FarPtr block_start = {};
    for (bool done = false; !done;) {
        switch (script[at++]) {
        case 'P': {
            const uint8_t shift = script[at];
            const int8_t offset = static_cast<int8_t>(script[at + 1]);
            at += 2;
            const uint16_t rate = word();
            const uint32_t count = word();
            const uint32_t count_high = word();
            block_start.offset = word();
            block_start.segment = word();
            letter(sv_play(shift, offset, rate, count | count_high << 16, block_start));
            break;
        }
        case 'A': letter(sv_pause()); break;
        case 'R': letter(sv_resume()); break;
        case 'S': letter(sv_status()); break;
        case 'W': sv_wait(); break;
        case 'N': {
            const uint16_t n = word();
            while (static_cast<uint16_t>(far_linear(sv.sample_ptr) - far_linear(block_start)) < n && sv_status() != SV_NO)
                cpu_idle();
            break;
        }
        case 'T':
            cpu_disable_interrupts();
            pc.raise_irq0();
            break;
        default:
            done = true;
            break;
        }
    }
    con_printf("%s", results.c_str());
    host_machine_attach(nullptr);
    ScriptRun run;
    run.results = pc.dos().console();
    run.events = comparable_events(ticks_before_their_call(pc.events()));
    run.dos_reentries = pc.dos_reentries();
    run.code = 0;
    return run;
}

// The script with KLANGOR.COM's driver, in SVTEST.COM on the emulated PC.
ScriptRun run_on_asm_driver(const std::vector<uint8_t>& script)
{
    sim::Pc pc;
    pc.memory().write_block(SAMPLES_LINEAR, sample_memory().data(), SAMPLES_BYTES);
    pc.memory().write_block(SCRIPT_LINEAR, script.data(), script.size());
    pc.record_events(true);
    pc.set_seam_hook([&pc](const sim::SeamCall& call) {
        if (call.kind == sim::SeamKind::console && call.value == DOS_PRINT_STRING)
            pc.raise_irq0();
    });
    const CheckedRun r = run_com_program(pc, KLANGOR_DRIVER_TEST_COM, sim::CpuConfig(), {});
    ScriptRun run;
    run.results = pc.dos().console();
    run.events = comparable_events(pc);
    run.dos_reentries = pc.dos_reentries();
    run.code = r.loaded ? r.exit_code : -1;
    run.error = r.error;
    return run;
}

struct ScriptCase {
    const char* name;
    Script script;
    const char* results;  // what the calls returned, Y or N each
};

std::vector<ScriptCase> script_cases()
{
    const FarPtr other = {0x0000, 0x4000};
    std::vector<ScriptCase> cases = {
        // Refused requests start and change nothing; one block and what is
        // asked while it plays.
        {"Refusals",
         Script()
             .pause().resume().status()
             .play(0, 0, 8000, 0).wait()
             .play(0, 0, 4678, 10).play(0, 0, 22051, 10).play(0, 0, 0, 10).play(0, 0, 65535, 10)
             .play(0, 0, 8000, 100).status().play(0, 0, 8000, 5, other).resume().wait()
             .status().resume(),
         "NNNNNNNNYYNNNN"},
        // The conditioning table: every byte value at the shifts' and the
        // offsets' edges; and a one-sample block.
        {"Conditioning",
         Script()
             .play(0, 0, 22050, 256).wait().play(0, -128, 22050, 256).wait()
             .play(1, -12, 22050, 256).wait().play(2, -9, 22050, 256).wait()
             .play(1, 0, 22050, 256).wait().play(1, 127, 22050, 256).wait()
             .play(7, 127, 22050, 256).wait().play(8, -1, 22050, 256).wait()
             .play(255, 5, 22050, 256).wait().play(1, -12, 22050, 1).wait(),
         "YYYYYYYYYY"},
        {"Divisors",
         Script().play(0, 0, 4679, 1).wait().play(0, 0, 8000, 1).wait().play(0, 0, 11025, 1).wait(),
         "YYY"},
        // The count's words and the sample pointer's segment: a block ends
        // on the tick that wraps the offset, and blocks cross segments.
        {"BlockLengths",
         Script()
             .play(0, 0, 22050, 65535).wait().play(0, 0, 22050, 65536).wait()
             .play(0, 0, 22050, 65537).wait().play(0, 0, 22050, 131072).wait()
             .play(0, 0, 22050, 4, FarPtr{0xFFFE, 0x3000}).wait()
             .play(0, 0, 22050, 1, FarPtr{0xFFFF, 0x3000}).wait(),
         "YYYYYY"},
        // The block laid out in pages up to its last paragraph boundary and
        // a tail after it: a tail of 4, none, a block that is all tail, one
        // page that starts at its middle, the 64 KiB step with a tail; a
        // pause in the tail.
        {"PagesAndTails",
         Script()
             .play(0, 0, 22050, 17, FarPtr{0x0003, 0x2000}).wait()
             .play(1, 3, 22050, 13, FarPtr{0x0003, 0x2000}).wait()
             .play(2, -9, 22050, 5, FarPtr{0x0105, 0x2000}).wait()
             .play(0, 0, 22050, 256, FarPtr{0x0080, 0x2000}).wait()
             .play(1, 5, 22050, 300, FarPtr{0xFFF7, 0x2000}).wait()
             .play(0, 0, 4679, 20, FarPtr{0x0005, 0x2000}).samples(15).pause().resume().wait(),
         "YYYYYYYY"},
        // Paused across the count's high-word step, refused while paused,
        // resumed to the end.
        {"PauseAndResume",
         Script()
             .play(2, -9, 11025, 70000).samples(10).pause().status().pause()
             .play(0, 0, 22051, 3, other).resume().status().wait().resume(),
         "YYNNNYYN"},
        {"NewBlockReplacesPausedOne",
         Script().play(0, 0, 8000, 50).samples(10).pause().play(0, 0, 8000, 3, other).wait().resume(),
         "YYYN"},
        // A tick inside the pause's stop sequence: the block's last (it has
        // ended, nothing to resume), or not (the pause holds).
        {"PauseMeetsTheLastTick", Script().play(0, 0, 4679, 3).samples(2).tick().pause().status().resume(),
         "YNNN"},
        {"PauseMeetsAnotherTick", Script().play(0, 0, 4679, 10).samples(2).tick().pause().resume().wait(),
         "YYY"},
        {"PauseMeetsTheOnlySample", Script().play(0, 0, 4679, 1).tick().pause().resume(), "YNN"},
    };
    return cases;
}

void PrintTo(const ScriptCase& c, std::ostream* os)
{
    *os << c.name;
}

class AsmDriver : public testing::TestWithParam<ScriptCase> {};

TEST_P(AsmDriver, SameResultsPortWritesAndCallsAsTheCppDriver)
{
    ASSERT_TRUE(std::filesystem::exists(KLANGOR_DRIVER_TEST_COM)) << KLANGOR_DRIVER_TEST_COM;
    const std::vector<uint8_t> script = GetParam().script.bytes();
    const ScriptRun cpp = run_on_cpp_driver(script);
    const ScriptRun com = run_on_asm_driver(script);
    EXPECT_EQ(cpp.results, GetParam().results);
    EXPECT_EQ(com.error, "");
    EXPECT_EQ(com.code, 0);
    EXPECT_EQ(com.results, cpp.results);
    EXPECT_EQ(com.dos_reentries, 0u);
    EXPECT_EQ(cpp.dos_reentries, 0u);
    ASSERT_EQ(com.events.size(), cpp.events.size());
    for (size_t i = 0; i < cpp.events.size(); ++i)
        ASSERT_EQ(com.events[i], cpp.events[i]) << "event " << i;
}

INSTANTIATE_TEST_SUITE_P(Scripts, AsmDriver, testing::ValuesIn(script_cases()),
                         [](const testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

}  // namespace
