// The emulated 8088's timing against the reference table of a 4.77 MHz
// 8088 in an IBM PC/XT (../shared/8088-reference: short loops and IRQ 0
// handlers, with the memory refresh on and off). Each source is assembled
// with NASM and run on the emulated PC; one loop iteration is the clocks
// between two starts of the loop's first instruction, an interrupt the
// clocks from its acceptance to the handler's first instruction or to the
// interrupted code's next one. Every row must come within 2 % of the
// table's median (or within its range, for the refresh rows whose range is
// wider), and the program's own tick within 1 %. The worst rows are
// printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/bus_unit.h"
#include "sim/clock_table.h"
#include "sim/com_loader.h"
#include "sim/cpu.h"
#include "sim/pc.h"
#include "bus_harness.h"
#include "reference_8088.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using reference_8088::Row;

double median_of(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Measured {
    double median = 0, min = 0, max = 0;
    std::string error;
};

// Loop rows: the iterations after the first; IRQ rows: the interrupts
// after the first few (the timer's first period is not a whole one).
constexpr uint32_t LOOP_COUNT = 1000;
constexpr uint32_t IRQ_COUNT = 120;

// `source`: the row's own in the table's sources when empty.
Measured measure(const Row& row, const fs::path& dir, fs::path source = {},
                 sim::CpuModel model = sim::CpuModel::i8088)
{
    Measured m;
    if (source.empty())
        source = reference_8088::sources_dir() / (row.id + ".asm");
    const fs::path com = dir / (row.id + (row.refresh ? "_R" : "") + ".COM");
    const bool irq = row.irq();
    std::string defines = row.refresh ? "-DREFRESH" : "";
    if (!irq)
        defines += " -DCOUNT=" + std::to_string(LOOP_COUNT + 2);
    const std::vector<uint8_t> image = reference_8088::assemble(source, com, defines, &m.error);
    if (image.empty())
        return m;
    // The frame's header after its near jump: the loop's top, or the handler.
    const uint16_t first = static_cast<uint16_t>(image[3] | (image[4] << 8));
    sim::PcConfig pc_config;
    pc_config.refresh_timer = false;  // the sources program it for the refresh rows
    sim::Pc pc(pc_config);
    sim::CpuConfig config;
    config.model = model;
    config.probe_address = uint32_t{sim::PSP_SEGMENT} * sim::PARAGRAPH_BYTES + first;
    config.probe_starts = irq ? IRQ_COUNT : LOOP_COUNT;
    config.probe_irqs = irq;
    sim::Cpu cpu(pc, config);
    if (!cpu.load_com(image, row.id, {}, &m.error))
        return m;
    const sim::RunResult result = cpu.run();
    if (result.end != sim::RunEnd::probed) {
        m.error = "the run ended early: " + result.message;
        return m;
    }
    std::vector<double> clocks;
    if (irq) {
        const std::vector<sim::IrqTiming>& t = cpu.irq_timings();
        for (size_t i = 4; i < t.size(); ++i) {
            const uint64_t end = row.instructions == 0 ? t[i].entered : t[i].returned;
            if (end != 0)
                clocks.push_back(double(end - t[i].accepted));
        }
    } else {
        const std::vector<uint64_t>& s = cpu.probe_starts();
        for (size_t i = 2; i < s.size(); ++i)
            clocks.push_back(double(s[i] - s[i - 1]));
    }
    if (clocks.empty()) {
        m.error = "nothing measured";
        return m;
    }
    m.median = median_of(clocks);
    m.min = *std::min_element(clocks.begin(), clocks.end());
    m.max = *std::max_element(clocks.begin(), clocks.end());
    return m;
}

TEST(BusTiming, MatchesThe8088ReferenceTable)
{
    std::string error;
    const std::vector<Row> rows = reference_8088::rows(&error);
    ASSERT_FALSE(rows.empty()) << error;
    const fs::path dir = test_temp_dir("bus_timing");
    struct Result {
        const Row* row;
        Measured m;
        double off;  // relative to the median
        bool ok;
    };
    std::vector<Result> results;
    for (const Row& row : rows) {
        const Measured m = measure(row, dir);
        ASSERT_TRUE(m.error.empty()) << row.id << ": " << m.error;
        const double off = (m.median - row.median) / row.median;
        const double tolerance = row.id == "irq0_tick" ? 0.01 : 0.02;
        const bool in_range = row.refresh && m.median >= row.min && m.median <= row.max;
        results.push_back({&row, m, off, std::fabs(off) <= tolerance || in_range});
    }
    std::stable_sort(results.begin(), results.end(),
                     [](const Result& a, const Result& b) { return std::fabs(a.off) > std::fabs(b.off); });
    std::printf("8088 reference rows, worst first (emulated median [min-max] against the table's):\n");
    int out = 0;
    for (const Result& r : results) {
        out += r.ok ? 0 : 1;
        if (&r - results.data() < 15 || !r.ok)
            std::printf("  %-24s %-11s %7.1f [%g-%g]  table %g [%g-%g]  %+6.1f %%%s\n", r.row->id.c_str(),
                        r.row->refresh ? "refresh_on" : "refresh_off", r.m.median, r.m.min, r.m.max, r.row->median,
                        r.row->min, r.row->max, 100 * r.off, r.ok ? "" : "  OUT");
    }
    std::printf("%d of %zu rows out of bounds\n", out, results.size());
    EXPECT_EQ(out, 0);
}

// The emulated 8086 reads the address of a word operand before it runs:
// four word loads through [bx] a loop take the 8088 the same time at an
// even and at an odd address, and the 8086 a bus cycle a load more at the
// odd one.
TEST(BusTiming, The8086MovesAWordAtAnOddAddressInTwoCycles)
{
    const fs::path dir = test_temp_dir("bus_timing_odd");
    auto clocks = [&](bool odd, sim::CpuModel model) {
        Row row;
        row.id = odd ? "four_loads_odd" : "four_loads";
        row.instructions = 5;
        const fs::path source = dir / (row.id + ".asm");
        // The same bytes either way but the address: the loop's top where it was.
        std::ofstream(source) << "%macro SETUP 0\n" << (odd ? "        mov bx, DATA+1\n" : "        mov bx, DATA\n")
                              << "%endmacro\n%macro BODY 0\n"
                              << "        mov ax, [bx]\n        mov ax, [bx]\n        mov ax, [bx]\n        mov ax, [bx]\n"
                              << "%endmacro\n%macro OOL 0\n%endmacro\n%include \"frame.inc\"\n";
        const Measured m = measure(row, dir, source, model);
        EXPECT_TRUE(m.error.empty()) << row.id << ": " << m.error;
        return m.median;
    };
    const double even88 = clocks(false, sim::CpuModel::i8088), odd88 = clocks(true, sim::CpuModel::i8088);
    const double even86 = clocks(false, sim::CpuModel::i8086), odd86 = clocks(true, sim::CpuModel::i8086);
    std::printf("four loads through [bx] and loop: 8088 %g / %g, 8086 %g / %g clocks (even / odd)\n", even88, odd88,
                even86, odd86);
    EXPECT_EQ(even88, odd88);
    EXPECT_LT(odd86, odd88);
    EXPECT_EQ(odd86, even86 + 4 * sim::BUS_CYCLE_CLOCKS);
}

// There are no figures of an 8086 to check the emulated one against; what
// can be checked is that the emulator gives the bus unit what the
// instructions do: on the emulated 8086 every loop of the 8088's table
// (without refresh) takes the clocks the unit gives it run on its own by a
// harness that knows each address the loop uses (tests/bus_harness.h): the
// parities of operands, the stack, the jumps' targets.
TEST(BusTiming, The8086OnThePcTakesItsBusUnitsClocks)
{
    std::string error;
    const std::vector<Row> rows = reference_8088::rows(&error);
    ASSERT_FALSE(rows.empty()) << error;
    const fs::path dir = test_temp_dir("bus_timing_8086");
    int compared = 0, wrong = 0;
    for (const Row& row : rows) {
        if (row.refresh || row.irq())
            continue;
        const Measured m = measure(row, dir, {}, sim::CpuModel::i8086);
        ASSERT_TRUE(m.error.empty()) << row.id << ": " << m.error;
        const std::vector<uint64_t> unit = bus_harness::loop_clocks(
            row.id, reference_8088::sources_dir() / (row.id + ".asm"), dir, false, 0, 8, &error, nullptr, true);
        ASSERT_TRUE(error.empty()) << row.id << ": " << error;
        ++compared;
        if (m.median != double(unit.back())) {
            ++wrong;
            std::printf("  %-24s emulated %g, the unit %llu\n", row.id.c_str(), m.median,
                        static_cast<unsigned long long>(unit.back()));
        }
    }
    std::printf("%d loops on the emulated 8086, %d off the bus unit's clocks\n", compared, wrong);
    EXPECT_EQ(wrong, 0);
}

// Loop bodies the table does not hold, drawn at random from its
// instruction forms, against the clocks of the clock-by-clock model of the
// 8088's bus the table was checked against (without refresh): a model fitted
// to the rows alone would miss these.
TEST(BusTiming, LoopsNotInTheTableWithinTwoPercent)
{
    std::string error;
    const std::vector<reference_8088::LoopBody> bodies = reference_8088::loop_bodies(&error);
    ASSERT_TRUE(error.empty()) << error;
    const fs::path dir = test_temp_dir("bus_timing_loops");
    int out = 0;
    for (const reference_8088::LoopBody& body : bodies) {
        Row row;
        row.id = "loop" + std::to_string(&body - bodies.data());
        const fs::path source = dir / (row.id + ".asm");
        reference_8088::write_loop_source(body, source);
        const Measured m = measure(row, dir, source);
        ASSERT_TRUE(m.error.empty()) << body.text << ": " << m.error;
        const double off = (m.median - double(body.clocks)) / double(body.clocks);
        if (std::fabs(off) > 0.02) {
            ++out;
            std::printf("  %-60s %7.1f  model %llu  %+6.1f %%  OUT\n", body.text.c_str(), m.median,
                        static_cast<unsigned long long>(body.clocks), 100 * off);
        }
    }
    std::printf("%d of %zu loops more than 2 %% off the clock model\n", out, bodies.size());
    EXPECT_GE(bodies.size(), 40u);
    EXPECT_EQ(out, 0);
}

}  // namespace

namespace {

struct Counted {
    uint64_t instructions = 0;
    uint64_t clocks = 0;
    uint64_t ticks = 0;
    uint32_t tick_clocks = 0;  // the handler's usual run, acceptance to IRET
    std::string error;
};

Counted run_fixture(const std::string& name, sim::CpuModel model)
{
    Counted c;
    std::ifstream in(std::string(KLANGOR_FIXTURE_DIR) + "/" + name, std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sim::Pc pc;
    sim::CpuConfig config;
    config.model = model;
    sim::Cpu cpu(pc, config);
    if (!cpu.load_com(image, name, {}, &c.error))
        return c;
    const sim::RunResult result = cpu.run();
    if (result.end != sim::RunEnd::exited)
        c.error = result.message;
    c.instructions = cpu.stats().instructions;
    c.clocks = cpu.stats().clocks;
    c.ticks = cpu.stats().ticks;
    if (const sim::TickPath* usual = cpu.stats().usual_path())
        c.tick_clocks = usual->clocks_on(model);
    return c;
}

// Unicorn runs an instruction that wrote over code it had already
// translated a second time from its start; the processor runs it once, in
// the time it takes when it writes data.
TEST(BusTiming, SelfModifyingCodeCountsEachInstructionOnce)
{
    constexpr uint64_t INSTRUCTIONS = 1 + 100 * 3 + 2;
    for (sim::CpuModel model : {sim::CpuModel::i8088, sim::CpuModel::i8086, sim::CpuModel::i386dx}) {
        SCOPED_TRACE(sim::cpu_model_name(model));
        const Counted code = run_fixture("SMC_CODE.COM", model);
        const Counted data = run_fixture("SMC_DATA.COM", model);
        ASSERT_TRUE(code.error.empty()) << code.error;
        ASSERT_TRUE(data.error.empty()) << data.error;
        EXPECT_EQ(code.instructions, INSTRUCTIONS);
        EXPECT_EQ(data.instructions, INSTRUCTIONS);
        EXPECT_EQ(code.clocks, data.clocks);
    }
}

// MUL and DIV take as long as their microcode loop runs on the operands,
// an operand in memory as much as one in a register: the memory form
// costs its effective address and its transfer more, whatever the value
// (a DIV timed as if its operand were 0 would end at its first test).
TEST(BusTiming, MultiplyAndDivideTimeTheirOperandInMemory)
{
    struct Case {
        const char* name;
        const char* body;      // with OPERAND for the source
        const char* memory;    // the memory operand, at DATA (SI points there)
        uint16_t values[2];
    };
    const Case cases[] = {
        {"div_word", "mov ax, 5678h\nmov dx, 12h\ndiv OPERAND", "word [si]", {0x1234, 0x7fff}},
        {"mul_word", "mov ax, 0A5A5h\nmul OPERAND", "word [DATA]", {0x0001, 0xffff}},
        {"div_byte", "mov ax, 1234h\ndiv OPERAND", "byte [si+1]", {0x7f, 0xff}},
    };
    const fs::path dir = test_temp_dir("bus_timing_muldiv");
    for (const Case& c : cases) {
        double clocks[2][2] = {};  // [memory][value]
        for (int memory = 0; memory < 2; ++memory)
            for (int v = 0; v < 2; ++v) {
                Row row;
                row.id = std::string(c.name) + (memory ? "_m" : "_r") + std::to_string(v);
                const bool byte = std::string(c.memory).rfind("byte", 0) == 0;
                std::string body = c.body;
                body.replace(body.find("OPERAND"), 7, memory ? c.memory : (byte ? "bl" : "bx"));
                const fs::path source = dir / (row.id + ".asm");
                std::ofstream(source) << "%macro SETUP 0\nmov si, DATA\nmov word [si], " << c.values[v]
                                      << "\nmov byte [si+1], " << c.values[v] << "\nmov bx, " << c.values[v]
                                      << "\n%endmacro\n%macro BODY 0\n"
                                      << body << "\n%endmacro\n%macro OOL 0\n%endmacro\n%include \"frame.inc\"\n";
                const Measured m = measure(row, dir, source);
                ASSERT_TRUE(m.error.empty()) << row.id << ": " << m.error;
                clocks[memory][v] = m.median;
            }
        std::printf("  %-9s register %g / %g, memory %g / %g clocks\n", c.name, clocks[0][0], clocks[0][1],
                    clocks[1][0], clocks[1][1]);
        for (int v = 0; v < 2; ++v) {
            EXPECT_GE(clocks[1][v], clocks[0][v] + 8) << c.name << " " << c.values[v];
            EXPECT_LE(clocks[1][v], clocks[0][v] + 24) << c.name << " " << c.values[v];
        }
    }
}

// The processor takes an interrupt between two elements of a REP string
// instruction (REP STOSB, REPE SCASB) and starts it again after IRET with
// CX as far as it got:
// the interrupts cost the REP their handler's time and no more, and come as
// often as the timer asks.
TEST(BusTiming, InterruptsBetweenRepElementsCostTheirHandlerOnly)
{
    for (const char* what : {"REP", "SCAS"})
    for (sim::CpuModel model : {sim::CpuModel::i8088, sim::CpuModel::i8086, sim::CpuModel::i386dx}) {
        SCOPED_TRACE(std::string(what) + " " + sim::cpu_model_name(model));
        const Counted quiet = run_fixture(std::string(what) + "_QUIET.COM", model);
        const Counted loud = run_fixture(std::string(what) + "_IRQ.COM", model);
        ASSERT_TRUE(quiet.error.empty()) << quiet.error;
        ASSERT_TRUE(loud.error.empty()) << loud.error;
        ASSERT_GT(loud.clocks, quiet.clocks);
        ASSERT_GT(quiet.clocks, 20000u * 4);  // every element ran
        const uint64_t extra = loud.clocks - quiet.clocks;
        // A tick every 200 timer clocks while it runs.
        const double period = 200.0 * sim::cpu_default_clock_hz(model) / PIT_CLOCK_HZ;
        const double expected_ticks = double(loud.clocks) / period;
        std::printf("  %-4s %-6s alone %llu clocks, with %llu ticks of %u clocks %llu (%.1f a tick more)\n", what,
                    sim::cpu_model_name(model), static_cast<unsigned long long>(quiet.clocks),
                    static_cast<unsigned long long>(loud.ticks), loud.tick_clocks,
                    static_cast<unsigned long long>(loud.clocks), double(extra) / double(loud.ticks));
        EXPECT_GT(double(loud.ticks), 0.9 * expected_ticks);
        EXPECT_LT(double(loud.ticks), 1.1 * expected_ticks);
        // The handler's run and the REP's start again, a few clocks.
        EXPECT_LE(extra, loud.ticks * (loud.tick_clocks + 20));
    }
}

}  // namespace
