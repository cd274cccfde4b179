// Clock counts of x86 instructions in real mode on every processor model the
// emulated PC has, and which instruction set each instruction needs, for an
// emulated processor that lets virtual time pass as a real one would and
// refuses what the chosen processor does not have.
//
// One table (clock_table.cpp) holds, for each instruction and operand form,
// the count of each instruction set's manual, or none where the set lacks
// it:
// - 8086/8088: the iAPX 86/88 User's Manual (Intel, 1981), the 8086's
//   execution times plus the effective-address time of its table (5 to 12
//   clocks by addressing mode, 2 more for a segment override);
// - 80186: the 80186/80188 data sheet's instruction set summary, where the
//   effective address is included;
// - 80286: the 80286 Programmer's Reference Manual (1987), real-address
//   mode, one clock more for an effective address of base, index and
//   displacement;
// - 386: the 80386 Programmer's Reference Manual (1986), chapter 17, one
//   clock more for an effective address with both a base and an index;
// - 486: the i486 Microprocessor Programmer's Reference Manual (1990),
//   chapter 26.
// All are base counts with no wait states and the prefetch queue full. An
// instruction the table does not list (x87 ones among them: no coprocessor
// is emulated) counts as a 386 one with an ordinary instruction's count.
// Where a count is a range (MUL, IMUL, DIV with early-out), the middle of
// the range is taken. A taken jump's "+m" (the next instruction's bytes on
// the 80286, its components on the 386) is counted as 2.
//
// The models derived from those columns:
// - 8086 and 8088: their execution unit waits for the bus, which moves a
//   byte (8088) or an aligned word (8086) per 4-clock bus cycle, and the
//   manual's times assume the instruction's bytes are already in the
//   prefetch queue. So an instruction costs at least its bus cycles: 4
//   clocks per byte (8088) or per word (8086) of the instruction fetched,
//   and 4 per byte (8088) or per word (8086) of memory it reads or writes,
//   stack and I/O included; the 8088 also pays the manual's 4 clocks for
//   each 16-bit transfer. The cost is the larger of the execution time and
//   the bus time. Approximations: the queue is taken to be neither ahead
//   (which would hide a fetch behind a slow instruction before it) nor
//   behind; every word operand is taken to be at an even address (an odd
//   one costs the 8086 a second bus cycle); and a shift by CL adds 4 clocks
//   a bit. The PC/XT's memory refresh is counted by the processor's time
//   (sim/cpu_time.h), not here.
// - 386SX: the 386's microcode over a 16-bit bus: every 32-bit memory
//   operand takes a second bus cycle of 2 clocks.
// - 386DX and 486: their columns as they are.
#pragma once

#include <cstdint>

#include <capstone/capstone.h>

#include "sim/cpu_model.h"

namespace sim {

// What the emulator needs to know of an instruction beside its clocks,
// for the 8088's and 8086's bus unit (sim/bus_unit.h): the unit's scripts
// (sim/eu_scripts.h) take the rest from its bytes.
struct BusPlan {
    uint8_t prefixes = 0;      // prefix bytes
    bool jumps = false;        // always flushes the queue (JMP, CALL, RET, INT, IRET)
    bool conditional = false;  // flushes it when taken
    bool rep = false;          // a string instruction with a REP prefix, timed element by element
};

struct InstructionClocks {
    // The instruction's count on each model; a conditional jump is counted
    // as not taken, and a shift or rotate by CL as by 0.
    PerModel<uint16_t> clocks = {};
    // On top when a conditional jump is taken.
    PerModel<uint8_t> taken = {};
    // The oldest instruction set that has this instruction in this form.
    InstructionSet needs = InstructionSet::i8086;
    // A shift or rotate by CL: CL_BIT_CLOCKS per bit of the count on top.
    bool count_in_cl = false;
    BusPlan bus;
};

// Clocks per bit of a shift count in CL: the 8086's 4 and the 80186's and
// 80286's 1; the 386 and 486 take the same time for any count.
constexpr PerModel<uint8_t> CL_BIT_CLOCKS = {4, 4, 1, 1, 0, 0, 0};

// `insn` must have been disassembled in 16-bit mode with details on.
InstructionClocks instruction_clocks(const cs_insn& insn);

// Accepting a hardware interrupt in real mode: FLAGS, CS and IP pushed, the
// vector read, IF and TF cleared (the interrupt-acknowledge cycles too, on
// the 8086).
InstructionClocks interrupt_accept_clocks();

}  // namespace sim
