// Clock counts of x86 instructions in real mode, for an emulated processor
// that lets virtual time pass as a real one would.
//
// The counts are the base counts of the Intel 80386 Programmer's Reference
// Manual (1986), chapter 17, and of the i486 Microprocessor Programmer's
// Reference Manual (1990), chapter 26, real-address-mode column, with no
// wait states and the prefetch queue full. Where a count is a range (MUL,
// IMUL, DIV with early-out), the middle of the range is taken. A taken jump
// costs the "+m" of the tables as 2 (the components of the instruction
// jumped to, a typical opcode and ModR/M byte). The 80386 adds a clock for
// an effective address with both a base and an index register.
//
// The 80386SX runs the same microcode over a 16-bit bus: every 32-bit
// memory operand it reads or writes takes a second bus cycle of 2 clocks.
// Counted here as dword_transfers, so that an SX's count is
// i386 + 2 * dword_transfers.
#pragma once

#include <cstdint>

#include <capstone/capstone.h>

namespace sim {

struct InstructionClocks {
    uint16_t i386;
    uint16_t i486;
    uint8_t dword_transfers;  // 32-bit memory operands read or written (stack included)
    // A conditional jump is counted as not taken; when it is taken, these
    // come on top.
    uint8_t taken_i386 = 0;
    uint8_t taken_i486 = 0;
};

// Accepting a hardware interrupt in real mode: the same work as INT n
// (push FLAGS, CS and IP, read the vector, clear IF and TF).
constexpr InstructionClocks INTERRUPT_ACCEPT_CLOCKS = {37, 30, 0, 0, 0};

// `insn` must have been disassembled in 16-bit mode with details on.
InstructionClocks instruction_clocks(const cs_insn& insn);

enum class CpuModel : uint8_t { i386sx, i386dx, i486 };
const char* cpu_model_name(CpuModel model);

inline uint32_t clocks_for(const InstructionClocks& c, CpuModel model)
{
    switch (model) {
    case CpuModel::i386sx: return c.i386 + 2u * c.dword_transfers;
    case CpuModel::i386dx: return c.i386;
    case CpuModel::i486: return c.i486;
    }
    return c.i386;
}

}  // namespace sim
