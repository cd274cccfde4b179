// The 8088's bus unit stepped from decision to decision (sim/bus8088.h)
// and its execution unit's instruction scripts (sim/timing8088.h), on their
// own, against the loop rows of the 8088 reference table without refresh:
// each source is assembled with NASM and its loop run on the bus unit by a
// small interpreter that knows only where each instruction goes next. One
// iteration is the clocks between two starts of the loop's first
// instruction. Without refresh every iteration takes the same time, so
// every row must come out exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/bus8088.h"
#include "sim/timing8088.h"
#include "temp_dir.h"

#ifndef KLANGOR_8088_REFERENCE_DIR
#error "KLANGOR_8088_REFERENCE_DIR must name the 8088 reference table's directory"
#endif
#ifndef KLANGOR_NASM_PROGRAM
#error "KLANGOR_NASM_PROGRAM must name NASM"
#endif

namespace {

namespace fs = std::filesystem;

struct LoopRow {
    std::string id;
    double median = 0;
};

std::vector<std::string> csv_fields(const std::string& line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (char c : line) {
        if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            fields.emplace_back();
        else
            fields.back().push_back(c);
    }
    return fields;
}

std::vector<LoopRow> loop_rows_without_refresh()
{
    std::ifstream in(fs::path(KLANGOR_8088_REFERENCE_DIR) / "reference.csv");
    std::vector<LoopRow> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const std::vector<std::string> f = csv_fields(line);
        if (f.size() < 9 || f[2] != "refresh_off" || f[0].rfind("irq0_", 0) == 0)
            continue;
        rows.push_back({f[0], std::atof(f[5].c_str())});
    }
    return rows;
}

constexpr uint16_t ORIGIN = 0x100;
constexpr uint16_t DATA = 0x2000;  // the frame's BX at the loop's entry

// Runs the loop of `source` (in the reference's frame) on the bus unit;
// returns the clocks of an iteration once it has settled, or 0 with
// `error` set.
uint64_t loop_clocks(const std::string& id, const fs::path& source, const fs::path& dir, std::string* error)
{
    const fs::path sources = fs::path(KLANGOR_8088_REFERENCE_DIR) / "sources";
    const fs::path com = dir / (id + ".COM");
    const std::string command = std::string(KLANGOR_NASM_PROGRAM) + " -f bin -I " + sources.string() + "/ -o " +
                                com.string() + " " + source.string();
    if (std::system(command.c_str()) != 0) {
        *error = "nasm failed: " + command;
        return 0;
    }
    std::ifstream in(com, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    image.resize(image.size() + 16, 0x90);
    auto word_at = [&](uint32_t offset) { return uint16_t(image[offset] | (image[offset + 1] << 8)); };
    const uint16_t top = word_at(3);
    const uint16_t ool = word_at(7);

    // The registers the scripts' times depend on, as the frame and the
    // rows' set-up leave them.
    uint16_t ax = 0, bx = DATA, cx = 0, dx = 0x42;
    if (id == "mul_byte")
        bx = 0x5a;
    else if (id == "mul_word")
        bx = 0x5a5a;
    else if (id == "div_byte")
        bx = 7;
    else if (id == "div_word")
        bx = 0x1234;
    uint16_t stack[8];
    uint32_t depth = 0;

    sim::Bus8088 bus;
    uint16_t ip = top;
    std::vector<uint64_t> starts;
    for (uint32_t steps = 0; starts.size() < 12 && steps < 2000; ++steps) {
        const uint8_t* b = &image[ip - ORIGIN];
        sim::Instruction8088 insn;
        insn.bytes = b;
        insn.count = cx;
        const uint8_t op = b[0] == 0xf3 || b[0] == 0x2e ? b[1] : b[0];
        const uint8_t modrm = b[0] == 0xf3 || b[0] == 0x2e ? b[2] : b[1];
        if (op == 0xf6 || op == 0xf7) {
            insn.accumulator = ax;
            insn.high = dx;
            insn.source = op == 0xf6 ? (bx & 0xff) : bx;
        } else if (op == 0xd4) {
            insn.accumulator = ax;
        }
        const sim::Timed8088 t = sim::run_instruction_8088(bus, insn);
        if (t.length == 0) {
            char text[64];
            std::snprintf(text, sizeof text, "no script for opcode %02X at %04X", op, ip);
            *error = text;
            return 0;
        }
        if (ip == top)
            starts.push_back(t.first_clock);
        uint16_t next = uint16_t(ip + t.length);
        const auto rel8 = [&] { return uint16_t(next + int8_t(b[t.length - 1])); };
        if (op >= 0xb0 && op <= 0xbf) {  // MOV reg, imm: the registers a script needs
            const uint16_t v = op >= 0xb8 ? word_at(ip - ORIGIN + 1) : b[1];
            switch (op) {
            case 0xb0: ax = uint16_t((ax & 0xff00) | v); break;
            case 0xb3: bx = uint16_t((bx & 0xff00) | v); break;
            case 0xb8: ax = v; break;
            case 0xb9: cx = v; break;
            case 0xba: dx = v; break;
            case 0xbb: bx = v; break;
            default: break;
            }
        } else if (op == 0xf6 && ((modrm >> 3) & 7) == 4) {
            ax = uint16_t((ax & 0xff) * (bx & 0xff));
        } else if (op == 0xf7 && ((modrm >> 3) & 7) == 4) {
            const uint32_t p = uint32_t(ax) * bx;
            ax = uint16_t(p), dx = uint16_t(p >> 16);
        } else if (op == 0xf6 && ((modrm >> 3) & 7) == 6) {
            const uint8_t q = uint8_t(ax / (bx & 0xff)), r = uint8_t(ax % (bx & 0xff));
            ax = uint16_t(q | (r << 8));
        } else if (op == 0xf7 && ((modrm >> 3) & 7) == 6) {
            const uint32_t n = (uint32_t(dx) << 16) | ax;
            ax = uint16_t(n / bx), dx = uint16_t(n % bx);
        } else if (op == 0xd4) {
            const uint8_t al = uint8_t(ax), base = b[1];
            ax = uint16_t((al / base) << 8 | (al % base));
        } else if (op == 0xa4 || op == 0xa5 || op == 0xaa || op == 0xab || op == 0xac || op == 0xad) {
            if (b[0] == 0xf3)
                cx = 0;
        } else if (op == 0xe2 || (op >= 0x70 && op <= 0x7f) || op == 0xeb) {
            next = rel8();  // every branch of the rows is taken
        } else if (op == 0xe8) {
            stack[depth++] = next;
            next = uint16_t(next + word_at(ip - ORIGIN + 1));
        } else if (op == 0x9a) {
            stack[depth++] = next;
            next = word_at(ip - ORIGIN + 1);
        } else if (op == 0xcd || (op == 0xff && ((modrm >> 3) & 7) == 3)) {
            stack[depth++] = next;
            next = ool;
        } else if (op == 0xc3 || op == 0xcb || op == 0xcf) {
            next = depth > 0 ? stack[--depth] : top;
        }
        ip = next;
    }
    if (starts.size() < 12) {
        *error = "the loop did not come round";
        return 0;
    }
    return starts[11] - starts[10];
}

TEST(Bus8088, LoopRowsWithoutRefreshComeOutExactly)
{
    const std::vector<LoopRow> rows = loop_rows_without_refresh();
    ASSERT_GE(rows.size(), 50u) << "no reference table at " << KLANGOR_8088_REFERENCE_DIR;
    const fs::path dir = test_temp_dir("bus8088");
    int wrong = 0;
    for (const LoopRow& row : rows) {
        std::string error;
        const fs::path source = fs::path(KLANGOR_8088_REFERENCE_DIR) / "sources" / (row.id + ".asm");
        const uint64_t clocks = loop_clocks(row.id, source, dir, &error);
        ASSERT_TRUE(error.empty()) << row.id << ": " << error;
        const bool exact = double(clocks) == row.median;
        wrong += exact ? 0 : 1;
        if (!exact)
            std::printf("  %-24s %4llu  table %g\n", row.id.c_str(), static_cast<unsigned long long>(clocks),
                        row.median);
    }
    std::printf("%d of %zu loop rows without refresh off the table\n", wrong, rows.size());
    EXPECT_EQ(wrong, 0);
}

// The bus unit must generalise: loop bodies that are not in the table,
// against the clock-by-clock model that reproduces the table.
TEST(Bus8088, LoopsNotInTheTableMatchTheClockModel)
{
    std::ifstream in(fs::path(KLANGOR_TEST_FIXTURE_SOURCE_DIR) / "bus8088_loops.tsv");
    ASSERT_TRUE(in) << "no bus8088_loops.tsv";
    const fs::path dir = test_temp_dir("bus8088_loops");
    std::string line;
    int count = 0;
    int wrong = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const uint64_t expected = std::strtoull(line.c_str(), nullptr, 10);
        std::string body = line.substr(tab + 1);
        for (size_t at = body.find(" / "); at != std::string::npos; at = body.find(" / "))
            body.replace(at, 3, "\n");
        const std::string id = "loop" + std::to_string(count++);
        const fs::path source = dir / (id + ".asm");
        std::ofstream(source) << "%macro SETUP 0\n%endmacro\n%macro BODY 0\n"
                              << body << "\n%endmacro\n%macro OOL 0\n%endmacro\n%include \"frame.inc\"\n";
        std::string error;
        const uint64_t clocks = loop_clocks(id, source, dir, &error);
        ASSERT_TRUE(error.empty()) << line << ": " << error;
        if (clocks != expected) {
            ++wrong;
            std::printf("  %-60s %4llu  model %llu\n", line.substr(tab + 1).c_str(),
                        static_cast<unsigned long long>(clocks), static_cast<unsigned long long>(expected));
        }
    }
    std::printf("%d of %d loops off the clock model\n", wrong, count);
    EXPECT_GE(count, 40);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
