// The bus unit and its scripts run on their own over a loop of the 8088
// reference's frame, by a small interpreter that knows only where each
// instruction goes next and the registers the scripts' times depend on:
// what tests/test_bus8088.cpp checks the unit by, and what the emulated PC
// is checked against where no table holds the figures (the 8086).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/bus_unit.h"
#include "sim/eu_scripts.h"
#include "reference_8088.h"

namespace bus_harness {

constexpr uint16_t ORIGIN = 0x100;
constexpr uint16_t DATA = 0x2000;  // the frame's BX at the loop's entry

constexpr uint32_t REFRESH_PERIOD_CLOCKS = 72;

// Runs the loop of `source` (in the reference's frame) on the bus unit,
// with a refresh request every 72 clocks from `refresh_first` if `refresh`;
// returns the clocks of `iterations` iterations after the first two, or
// none with `error` set.
// With `cache`, every instruction runs through it; with `i8086`, on the
// 8086's unit (its operands at even addresses, its jumps' targets where
// they lie).
inline std::vector<uint64_t> loop_clocks(const std::string& id, const std::filesystem::path& source, const std::filesystem::path& dir, bool refresh,
                                  uint64_t refresh_first, uint32_t iterations, std::string* error,
                                  sim::ScriptCache* cache = nullptr, bool i8086 = false)
{
    namespace fs = std::filesystem;
    std::vector<uint8_t> image = reference_8088::assemble(source, dir / (id + ".COM"), "", error);
    if (image.empty())
        return {};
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
    else if (id == "mov_ax_bx_odd")
        bx = DATA + 1;
    uint16_t stack[8];
    uint32_t depth = 0;

    sim::BusUnit bus;
    if (i8086)
        sim::set_geometry_8086(bus);
    if (refresh)
        sim::set_refresh(bus, refresh_first, REFRESH_PERIOD_CLOCKS);
    uint16_t ip = top;
    std::vector<uint64_t> starts;
    const uint32_t wanted = iterations + 3;
    for (uint32_t steps = 0; starts.size() < wanted && steps < 200 * wanted; ++steps) {
        const uint8_t* b = &image[ip - ORIGIN];
        sim::EuInstruction insn;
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
        const bool word_modrm = (op < 0x40 && (op & 0xc5) == 1) || op == 0x81 || op == 0x83 || op == 0x87 ||
                                op == 0x89 || op == 0x8b || op == 0x8c || op == 0x8e || op == 0xc4 || op == 0xc5 ||
                                op == 0xc7 || op == 0xd1 || op == 0xd3 || op == 0xf7 || op == 0xff;
        if (i8086 && word_modrm && modrm < 0xc0) {
            // A word operand through ModRM: its offset from the frame's
            // registers (SI and DI at the frame's string buffers).
            static constexpr uint16_t SI = 0x3000, DI = 0x6000;
            const uint8_t* disp = &b[(b[0] == 0xf3 || b[0] == 0x2e ? 2 : 1) + 1];
            const uint16_t bases[8] = {uint16_t(bx + SI), uint16_t(bx + DI), SI, DI, SI, DI, 0, bx};
            uint16_t offset = (modrm & 0xc7) == 0x06 ? uint16_t(disp[0] | disp[1] << 8) : bases[modrm & 7];
            if ((modrm >> 6) == 1)
                offset = uint16_t(offset + int8_t(disp[0]));
            else if ((modrm >> 6) == 2)
                offset = uint16_t(offset + (disp[0] | disp[1] << 8));
            if ((offset & 1) != 0)
                insn.odd = sim::ODD_OPERAND;
        }
        const sim::BusUnit before = bus;
        auto run = [&] {
            return cache != nullptr ? sim::run_instruction(*cache, bus, insn) : sim::run_instruction(bus, insn);
        };
        sim::EuTimed t = run();
        if (t.length == 0) {
            char text[64];
            std::snprintf(text, sizeof text, "no script for opcode %02X at %04X", op, ip);
            *error = text;
            return {};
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
        if (i8086 && next != uint16_t(ip + t.length) && (next & 1) != 0) {
            // The 8086 fetches a byte alone from an odd target: the
            // instruction again, knowing where it goes.
            bus = before;
            insn.odd = static_cast<uint8_t>(insn.odd | sim::ODD_TARGET);
            t = run();
        }
        ip = next;
    }
    if (starts.size() < wanted) {
        *error = "the loop did not come round";
        return {};
    }
    std::vector<uint64_t> clocks;
    for (size_t i = 3; i < starts.size(); ++i)
        clocks.push_back(starts[i] - starts[i - 1]);
    return clocks;
}

}  // namespace bus_harness
