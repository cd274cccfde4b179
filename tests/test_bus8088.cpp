// The 8088's bus unit stepped from decision to decision (sim/bus_unit.h)
// and its execution unit's instruction scripts (sim/eu_scripts.h), on their
// own, against the loop rows of the 8088 reference table without refresh:
// each source is assembled with NASM and its loop run on the bus unit by a
// small interpreter that knows only where each instruction goes next. One
// iteration is the clocks between two starts of the loop's first
// instruction. Without refresh every iteration takes the same time, so
// every row must come out exactly.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/bus_unit.h"
#include "sim/eu_scripts.h"
#include "bus_harness.h"
#include "reference_8088.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using reference_8088::Row;

// The table's loop rows (the IRQ 0 rows are timed apart).
std::vector<Row> loop_rows()
{
    std::string error;
    std::vector<Row> rows;
    for (const Row& row : reference_8088::rows(&error))
        if (!row.irq())
            rows.push_back(row);
    return rows;
}

using bus_harness::loop_clocks;
using bus_harness::ORIGIN;
using bus_harness::REFRESH_PERIOD_CLOCKS;

double median_of(std::vector<uint64_t> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? double(v[n / 2]) : (double(v[n / 2 - 1]) + double(v[n / 2])) / 2;
}

// Without refresh every iteration takes the same time: the rows must come
// out exactly. With it, the loop is started at 12 points across the
// refresh period and the iterations pooled, as the table's were: within
// 2 % of the median or inside the table's range.
TEST(Bus8088, LoopRowsOfTheReferenceTable)
{
    const std::vector<Row> rows = loop_rows();
    ASSERT_GE(rows.size(), 100u) << "no reference table at " << KLANGOR_8088_REFERENCE_DIR;
    const fs::path dir = test_temp_dir("bus8088");
    int wrong = 0;
    int exact = 0;
    for (const Row& row : rows) {
        std::string error;
        const fs::path source = reference_8088::sources_dir() / (row.id + ".asm");
        std::vector<uint64_t> pool;
        for (uint32_t phase = 0; phase < (row.refresh ? 12u : 1u); ++phase) {
            const std::vector<uint64_t> c =
                loop_clocks(row.id, source, dir, row.refresh, phase * 6, row.refresh ? 147 : 8, &error);
            ASSERT_TRUE(error.empty()) << row.id << ": " << error;
            pool.insert(pool.end(), c.begin(), c.end());
        }
        const double median = median_of(pool);
        const uint64_t lo = *std::min_element(pool.begin(), pool.end());
        const uint64_t hi = *std::max_element(pool.begin(), pool.end());
        const bool in = row.refresh ? (std::fabs(median - row.median) <= 0.02 * row.median ||
                                       (median >= row.min && median <= row.max))
                                    : median == row.median;
        exact += median == row.median ? 1 : 0;
        wrong += in ? 0 : 1;
        if (!in || median != row.median)
            std::printf("  %-24s %-11s %6.1f [%llu-%llu]  table %g [%g-%g]%s\n", row.id.c_str(),
                        row.refresh ? "refresh_on" : "refresh_off", median, static_cast<unsigned long long>(lo),
                        static_cast<unsigned long long>(hi), row.median, row.min, row.max, in ? "" : "  OUT");
    }
    std::printf("%d of %zu loop rows out of bounds, %d medians exact\n", wrong, rows.size(), exact);
    EXPECT_EQ(wrong, 0);
}

// An IRQ 0 row: the timer interrupts `cmp byte [FLAG],0 / jne` every 4004
// clocks (from clock 1000), the handler's branches fall through; the
// clocks from the interrupt's acceptance at an instruction's end to the
// handler's first instruction (`entry_only`) or to the interrupted code's
// next one, for the interrupts after the first few.
std::vector<uint64_t> irq_clocks(const std::string& id, const fs::path& dir, bool refresh, bool entry_only,
                                 std::string* error, sim::ScriptCache* cache = nullptr,
                                 const fs::path& other_source = {})
{
    const fs::path source = other_source.empty() ? reference_8088::sources_dir() / (id + ".asm") : other_source;
    std::vector<uint8_t> image = reference_8088::assemble(source, dir / (id + ".COM"), "", error);
    if (image.empty())
        return {};
    image.resize(image.size() + 16, 0x90);
    auto word_at = [&](uint32_t offset) { return uint16_t(image[offset] | (image[offset + 1] << 8)); };
    const uint16_t handler = word_at(3);
    const uint16_t fg = word_at(7);
    constexpr uint64_t FIRST_IRQ_CLOCK = 1000;
    constexpr uint64_t IRQ_PERIOD_CLOCKS = 4004;
    constexpr size_t INTERRUPTS = 60;

    sim::BusUnit bus;
    if (refresh)
        sim::set_refresh(bus, 5, REFRESH_PERIOD_CLOCKS);
    uint16_t ip = fg;
    uint16_t return_to = fg;
    bool interrupts_on = true;
    bool returning = false;
    uint64_t irq_at = FIRST_IRQ_CLOCK;
    uint64_t last_irq = FIRST_IRQ_CLOCK;
    std::vector<uint64_t> accepted, ended;
    for (uint32_t steps = 0; ended.size() < INTERRUPTS && steps < 100000; ++steps) {
        const uint8_t* b = &image[ip - ORIGIN];
        sim::EuInstruction insn;
        insn.bytes = b;
        const uint8_t op = b[0] == 0x2e ? b[1] : b[0];
        insn.taken = op != 0x74;
        const sim::EuTimed t = cache != nullptr ? sim::run_instruction(*cache, bus, insn)
                                                  : sim::run_instruction(bus, insn);
        if (t.length == 0) {
            *error = "no script for an opcode of the handler";
            return {};
        }
        if ((entry_only && ip == handler) || (!entry_only && returning))
            ended.push_back(t.first_clock);
        returning = false;
        uint16_t next = uint16_t(ip + t.length);
        if (op == 0x75 || op == 0xeb)
            next = uint16_t(next + int8_t(b[t.length - 1]));
        else if (op == 0xcf)
            next = return_to, interrupts_on = true, returning = true;
        else if (op == 0xfa)
            interrupts_on = false;
        else if (op == 0xfb)
            interrupts_on = true;
        ip = next;
        if (irq_at != sim::NEVER_CLOCK && irq_at < bus.eu_clock && interrupts_on) {
            accepted.push_back(bus.eu_clock);
            return_to = ip;
            if (cache != nullptr)
                sim::run_interrupt(*cache, bus);
            else
                sim::run_interrupt(bus);
            interrupts_on = false;
            ip = handler;
            irq_at = sim::NEVER_CLOCK;
        }
        if (irq_at == sim::NEVER_CLOCK && interrupts_on && ended.size() == accepted.size())
            irq_at = last_irq += IRQ_PERIOD_CLOCKS;
    }
    if (ended.size() < INTERRUPTS) {
        *error = "the interrupts did not come round: " + std::to_string(accepted.size()) + " accepted, " + std::to_string(ended.size()) + " ended";
        return {};
    }
    std::vector<uint64_t> clocks;
    for (size_t i = 4; i + 1 < INTERRUPTS; ++i)
        clocks.push_back(ended[i] - accepted[i]);
    return clocks;
}

TEST(Bus8088, InterruptRowsOfTheReferenceTable)
{
    const fs::path dir = test_temp_dir("bus8088_irq");
    std::string error;
    int rows = 0;
    int wrong = 0;
    for (const Row& row : reference_8088::rows(&error)) {
        if (!row.irq())
            continue;
        ++rows;
        const std::vector<uint64_t> c = irq_clocks(row.id, dir, row.refresh, row.instructions == 0, &error);
        ASSERT_TRUE(error.empty()) << row.id << ": " << error;
        const double median = median_of(c);
        const double tolerance = row.id == "irq0_tick" ? 0.01 : 0.02;
        const bool ok = std::fabs(median - row.median) <= tolerance * row.median ||
                        (row.refresh && median >= row.min && median <= row.max);
        wrong += ok ? 0 : 1;
        std::printf("  %-12s %-11s %6.1f [%llu-%llu]  table %g [%g-%g]%s\n", row.id.c_str(),
                    row.refresh ? "refresh_on" : "refresh_off", median,
                    static_cast<unsigned long long>(*std::min_element(c.begin(), c.end())),
                    static_cast<unsigned long long>(*std::max_element(c.begin(), c.end())), row.median, row.min,
                    row.max, ok ? "" : "  OUT");
    }
    EXPECT_EQ(rows, 8);
    EXPECT_EQ(wrong, 0);
}

// The instruction cache gives every iteration and interrupt the clocks the
// scripts give, refresh on and off, on the 8088's unit and the 8086's, and
// does hit.
TEST(Bus8088, CacheGivesTheScriptsClocks)
{
    const fs::path dir = test_temp_dir("bus8088_cache");
    const fs::path sources = reference_8088::sources_dir();
    uint64_t hits = 0, misses = 0;
    int rows = 0;
    for (bool i8086 : {false, true}) {
        for (const Row& row : loop_rows()) {
            for (uint32_t phase = 0; phase < (row.refresh ? 3u : 1u); ++phase) {
                std::string error;
                sim::ScriptCache cache;
                const fs::path source = sources / (row.id + ".asm");
                const std::vector<uint64_t> plain =
                    loop_clocks(row.id, source, dir, row.refresh, phase * 24, 150, &error, nullptr, i8086);
                const std::vector<uint64_t> cached =
                    loop_clocks(row.id, source, dir, row.refresh, phase * 24, 150, &error, &cache, i8086);
                ASSERT_TRUE(error.empty()) << row.id << ": " << error;
                EXPECT_EQ(plain, cached) << row.id << (row.refresh ? " refresh_on" : " refresh_off") << " phase "
                                         << phase << (i8086 ? " 8086" : " 8088");
                hits += cache.hits, misses += cache.misses;
            }
            ++rows;
        }
    }
    for (const char* id : {"irq0_entry", "irq0_iret", "irq0_eoi", "irq0_tick"}) {
        for (bool refresh : {false, true}) {
            std::string error;
            sim::ScriptCache cache;
            const bool entry = std::string(id) == "irq0_entry";
            EXPECT_EQ(irq_clocks(id, dir, refresh, entry, &error), irq_clocks(id, dir, refresh, entry, &error, &cache))
                << id << (refresh ? " refresh_on" : " refresh_off");
            ASSERT_TRUE(error.empty()) << id << ": " << error;
            hits += cache.hits, misses += cache.misses;
        }
    }
    std::printf("%d loop rows (both units) and 8 interrupt rows through the cache: %llu hits, %llu misses\n", rows,
                static_cast<unsigned long long>(hits), static_cast<unsigned long long>(misses));
    EXPECT_GT(hits, 3 * misses);
}

// KLANGOR's ticks of the tick-floor benchmark in the reference's interrupt
// frame, against the clock model's figures (median, minimum, maximum from
// acceptance to the interrupted code's next instruction).
TEST(Bus8088, TickFloorTicksMatchTheClockModel)
{
    struct Tick {
        const char* name;
        bool refresh;
        uint64_t median, min, max;
    };
    const Tick ticks[] = {
        {"paged", false, 344, 344, 344},         {"paged", true, 367, 364, 373},
        {"own_segment", false, 312, 312, 312},   {"own_segment", true, 333, 332, 337},
        {"self_modified", false, 252, 252, 252}, {"self_modified", true, 268, 262, 274},
    };
    const fs::path dir = test_temp_dir("bus8088_ticks");
    for (const Tick& t : ticks) {
        std::string error;
        const fs::path source = fs::path(KLANGOR_TICK_FLOOR_DIR) / (std::string(t.name) + ".asm");
        const std::vector<uint64_t> c = irq_clocks(t.name, dir, t.refresh, false, &error, nullptr, source);
        ASSERT_TRUE(error.empty()) << t.name << ": " << error;
        const uint64_t median = static_cast<uint64_t>(median_of(c));
        const uint64_t lo = *std::min_element(c.begin(), c.end()), hi = *std::max_element(c.begin(), c.end());
        std::printf("  %-14s %-11s %llu [%llu-%llu]  clock model %llu [%llu-%llu]\n", t.name,
                    t.refresh ? "refresh_on" : "refresh_off", static_cast<unsigned long long>(median),
                    static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi),
                    static_cast<unsigned long long>(t.median), static_cast<unsigned long long>(t.min),
                    static_cast<unsigned long long>(t.max));
        EXPECT_EQ(median, t.median) << t.name;
        EXPECT_EQ(lo, t.min) << t.name;
        EXPECT_EQ(hi, t.max) << t.name;
    }
}

// The bus unit must generalise: loop bodies that are not in the table,
// against the clock-by-clock model that reproduces the table.
TEST(Bus8088, LoopsNotInTheTableMatchTheClockModel)
{
    std::string error;
    const std::vector<reference_8088::LoopBody> bodies = reference_8088::loop_bodies(&error);
    ASSERT_TRUE(error.empty()) << error;
    const fs::path dir = test_temp_dir("bus8088_loops");
    int wrong = 0;
    for (const reference_8088::LoopBody& body : bodies) {
        const std::string id = "loop" + std::to_string(&body - bodies.data());
        const fs::path source = dir / (id + ".asm");
        reference_8088::write_loop_source(body, source);
        const std::vector<uint64_t> c = loop_clocks(id, source, dir, false, 0, 4, &error);
        ASSERT_TRUE(error.empty()) << body.text << ": " << error;
        if (c.back() != body.clocks) {
            ++wrong;
            std::printf("  %-60s %4llu  model %llu\n", body.text.c_str(), static_cast<unsigned long long>(c.back()),
                        static_cast<unsigned long long>(body.clocks));
        }
    }
    std::printf("%d of %zu loops off the clock model\n", wrong, bodies.size());
    EXPECT_GE(bodies.size(), 40u);
    EXPECT_EQ(wrong, 0);
}

// Every instruction form of the 8086 has a script, and each script takes
// as many bytes from the queue as the instruction has (a wrong length would
// leave the queue out of step with the code), as Capstone decodes them:
// every opcode, and for those with a ModRM byte every operation in its reg
// field and every kind of operand (register, [bx], [bx+d8], [bx+d16], a
// direct address). Left without a script: the prefixes, HLT and WAIT (the
// emulator waits for an interrupt itself), the opcodes an 8086 decodes
// otherwise than the later processors Capstone knows (60h-6Fh, C0h, C1h,
// C8h, C9h, 0Fh, F1h, and LES and LDS with a register, which it reads as
// VEX prefixes), and FEh with an operation other than INC and DEC.
TEST(Bus8088, EveryFormHasAScriptOfItsLength)
{
    csh capstone = 0;
    ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_16, &capstone), CS_ERR_OK);
    auto left_out = [](uint8_t op, uint8_t modrm) {
        return op == 0x26 || op == 0x2e || op == 0x36 || op == 0x3e || op == 0xf0 || op == 0xf2 || op == 0xf3 ||
               op == 0xf4 || op == 0x9b || (op >= 0x60 && op <= 0x6f) || op == 0xc0 || op == 0xc1 || op == 0xc8 ||
               op == 0xc9 || op == 0x0f || op == 0xf1 || (op == 0xfe && ((modrm >> 3) & 7) >= 2) ||
               ((op == 0xc4 || op == 0xc5) && modrm >= 0xc0);
    };
    int forms = 0, wrong = 0;
    for (uint32_t op = 0; op < 0x100; ++op) {
        const bool modrm_form = sim::has_modrm(uint8_t(op));
        for (uint32_t reg = 0; reg < (modrm_form ? 8u : 1u); ++reg) {
            // Register, [bx], [bx+d8], [bx+d16], direct.
            for (uint8_t operand : {uint8_t(0xc3), uint8_t(0x07), uint8_t(0x47), uint8_t(0x87), uint8_t(0x06)}) {
                if (!modrm_form && operand != 0xc3)
                    continue;
                const uint8_t modrm = uint8_t((modrm_form ? operand : 0) | reg << 3);
                if (left_out(uint8_t(op), modrm))
                    continue;
                uint8_t bytes[8] = {uint8_t(op), modrm, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
                if (!modrm_form)
                    bytes[1] = 0x12;
                cs_insn* insn = nullptr;
                const size_t decoded = cs_disasm(capstone, bytes, sizeof bytes, 0x100, 1, &insn);
                if (decoded == 0)
                    continue;  // not an instruction at all (8086 aliases Capstone does not know)
                const uint32_t size = insn[0].size;
                cs_free(insn, decoded);
                sim::BusUnit bus;
                sim::EuInstruction in;
                in.bytes = bytes;
                in.taken = false;
                in.accumulator = 0x1234, in.source = 0x56;  // a quotient that fits
                const sim::EuTimed t = sim::run_instruction(bus, in);
                ++forms;
                if (t.length != size) {
                    ++wrong;
                    std::printf("  %02X %02X: script %u bytes, the instruction %u\n", op, modrm, t.length, size);
                }
            }
        }
    }
    cs_close(&capstone);
    std::printf("%d forms, %d without a script of their length\n", forms, wrong);
    EXPECT_GT(forms, 1500);
    EXPECT_EQ(wrong, 0);
}

// With the queue full and the bus idle, forms that move no data take the
// clocks of Intel's manual, where the bus does not come in; LAHF takes 2
// and AAA 8 or 9 on the 8088 the clock model follows, against the manual's
// 4 and 4.
TEST(Bus8088, RegisterFormsTakeTheManualsClocks)
{
    struct Case {
        std::vector<uint8_t> bytes;
        uint64_t clocks;
        uint16_t count = 0;
        bool condition = false;
        uint16_t accumulator = 0;
    };
    const Case cases[] = {
        {{0x87, 0xc3}, 4},                     // XCHG BX, AX
        {{0x93}, 3},                           // XCHG BX with AX
        {{0xc7, 0xc0, 0x34, 0x12}, 4},         // MOV AX, imm (r/m form)
        {{0xc6, 0xc0, 0x12}, 4},               // MOV AL, imm (r/m form)
        {{0x8d, 0x07}, 7},                     // LEA AX, [BX]: 2 + EA 5
        {{0x8d, 0x00}, 9},                     // LEA AX, [BX+SI]: 2 + EA 7
        {{0x98}, 2},                           // CBW
        {{0x99}, 5},                           // CWD, AX positive
        {{0x99}, 6, 0, true},                  // CWD, AX negative
        {{0x9e}, 4},                           // SAHF
        {{0x9f}, 2},                           // LAHF
        {{0x27}, 4},                           // DAA
        {{0x37}, 9},                           // AAA, no adjustment
        {{0x37}, 8, 0, true},                  // AAA, adjusting
        {{0xd3, 0xe0}, 8 + 4 * 3, 3},          // SHL AX, CL with CL 3
        {{0xd2, 0xe8}, 8, 0},                  // SHR AL, CL with CL 0
        {{0xf7, 0xd8}, 3},                     // NEG AX
        {{0xf6, 0xd0}, 3},                     // NOT AL
        {{0xf7, 0xc0, 0x34, 0x12}, 5},         // TEST AX, imm
        {{0xf6, 0xc0, 0x12}, 5},               // TEST AL, imm
        {{0xce}, 4},                           // INTO, OF clear
        {{0xf6, 0xeb}, 82, 0, false, 3},       // IMUL BL (3 by 0), inside the manual's 80 to 98
    };
    for (const Case& c : cases) {
        uint8_t bytes[8] = {};
        std::copy(c.bytes.begin(), c.bytes.end(), bytes);
        sim::BusUnit bus;
        sim::eu_flush(bus);
        sim::eu_idle_until(bus, 200);
        sim::EuInstruction in;
        in.bytes = bytes;
        in.count = c.count;
        in.condition = c.condition;
        in.accumulator = c.accumulator;
        const sim::EuTimed t = sim::run_instruction(bus, in);
        char name[32];
        std::snprintf(name, sizeof name, "%02X %02X", bytes[0], bytes[1]);
        EXPECT_EQ(t.length, c.bytes.size()) << name;
        EXPECT_EQ(bus.eu_clock - t.first_clock, c.clocks) << name;
    }
}

// The 8086's unit: the 8088's microcode on a 16-bit bus and a 6-byte queue.
// There are no measured figures of an 8086 here; these check what the
// width changes.

// From a jump, an idle bus fills the queue: the 8088 a byte a cycle into 4
// places, the 8086 a word a cycle into 6, a byte alone first from an odd
// address, and then no word fits the one place left.
TEST(Bus8086, QueueFillsWithWordsAtEvenAddresses)
{
    struct Case {
        bool i8086, odd_target;
        uint32_t bytes, fetches;
    };
    const Case cases[] = {{false, false, 4, 4}, {false, true, 4, 4}, {true, false, 6, 3}, {true, true, 5, 3}};
    for (const Case& c : cases) {
        sim::BusUnit bus;
        if (c.i8086)
            sim::set_geometry_8086(bus);
        sim::eu_flush(bus, c.odd_target);
        sim::eu_idle_until(bus, 200);
        sim::decide_before(bus, 200);
        std::vector<uint64_t> arrivals;
        for (uint32_t i = 0; i < bus.count; ++i)
            arrivals.push_back(bus.arrival_clock[(bus.head + i) % sim::QUEUE_RING]);
        arrivals.erase(std::unique(arrivals.begin(), arrivals.end()), arrivals.end());
        EXPECT_EQ(bus.count, c.bytes) << (c.i8086 ? "8086" : "8088") << (c.odd_target ? " odd" : " even");
        EXPECT_EQ(arrivals.size(), c.fetches) << (c.i8086 ? "8086" : "8088") << (c.odd_target ? " odd" : " even");
    }
}

// A word operand takes two bus cycles on the 8088 wherever it lies, and on
// the 8086 only at an odd address: one cycle, 4 clocks, more.
TEST(Bus8086, WordAtAnOddAddressTakesTwoCycles)
{
    auto read_clocks = [](bool i8086, bool odd, sim::CycleKind kind) {
        sim::BusUnit bus;
        if (i8086)
            sim::set_geometry_8086(bus);
        sim::eu_flush(bus);
        sim::eu_idle_until(bus, 200);  // the queue full, the bus idle
        const uint64_t start = bus.eu_clock;
        if (kind == sim::CycleKind::memory_read)
            sim::eu_read(bus, sim::EuRequest::operand, kind, 2, odd);
        else
            sim::eu_write(bus, sim::EuRequest::store, kind, 2, odd);
        return bus.eu_clock - start;
    };
    for (sim::CycleKind kind : {sim::CycleKind::memory_read, sim::CycleKind::memory_write}) {
        const uint64_t even88 = read_clocks(false, false, kind), odd88 = read_clocks(false, true, kind);
        const uint64_t even86 = read_clocks(true, false, kind), odd86 = read_clocks(true, true, kind);
        EXPECT_EQ(even88, odd88);
        EXPECT_EQ(odd86, even86 + sim::BUS_CYCLE_CLOCKS);
        EXPECT_EQ(odd86, odd88);
    }
}

// Clock for clock, the 8086 runs the 8088's table faster, a word a bus
// cycle, and no loop of it more than a bus cycle slower: with more places
// to fill, its fetch can still be on the bus when a jump comes, where the
// 8088's queue is full and its bus idle (four NOPs after AAM: 2 clocks).
TEST(Bus8086, FasterThanThe8088OnTheReferenceLoops)
{
    const fs::path dir = test_temp_dir("bus8086");
    int faster = 0, same = 0, slower = 0;
    double total88 = 0, total86 = 0;
    for (const Row& row : loop_rows()) {
        if (row.refresh)
            continue;
        std::string error;
        const fs::path source = reference_8088::sources_dir() / (row.id + ".asm");
        const std::vector<uint64_t> c88 = loop_clocks(row.id, source, dir, false, 0, 8, &error);
        const std::vector<uint64_t> c86 = loop_clocks(row.id, source, dir, false, 0, 8, &error, nullptr, true);
        ASSERT_TRUE(error.empty()) << row.id << ": " << error;
        const double m88 = median_of(c88), m86 = median_of(c86);
        total88 += m88, total86 += m86;
        faster += m86 < m88 ? 1 : 0;
        same += m86 == m88 ? 1 : 0;
        slower += m86 > m88 ? 1 : 0;
        if (m86 > m88)
            std::printf("  %-24s 8088 %5.1f  8086 %5.1f\n", row.id.c_str(), m88, m86);
        EXPECT_LT(m86, m88 + sim::BUS_CYCLE_CLOCKS) << row.id;
    }
    std::printf("8086 against 8088, clocks a loop: %d faster, %d the same, %d slower; all of them %.0f against %.0f\n",
                faster, same, slower, total86, total88);
    EXPECT_LT(total86, 0.9 * total88);
}

}  // namespace
