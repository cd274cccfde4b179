// The 8088's and 8086's execution unit (the same microcode) instruction by
// instruction: for each instruction form, the clocks its microcode works,
// when it takes each of its bytes from the queue, and the transfers it asks
// the bus for (with their request types), run on the bus unit of
// sim/bus_unit.h. The bus decides the rest: the same instruction costs a
// different time after a jump, after a long instruction that let the queue
// fill, or beside a refresh. The forms of the 8088 reference table follow
// it; the others follow the waits of the cycle-exact XT emulator it was
// measured on (XTCE).
#pragma once

#include <cstdint>

#include "sim/bus_unit.h"

namespace sim {

// What the emulator knows of an instruction it has run that its time
// depends on.
enum class RepStep : uint8_t { whole, first_element, next_element };

// Which of an instruction's addresses are odd, for the 8086, whose bus
// moves a word at an even address in one cycle and fetches a byte alone at
// an odd one (the 8088 moves a byte at a time and ignores them).
enum OddAddress : uint8_t {
    ODD_OPERAND = 1,      // the ModRM operand's offset
    ODD_STACK = 2,        // SP
    ODD_SOURCE = 4,       // SI, of a string instruction
    ODD_DESTINATION = 8,  // DI
    ODD_PORT = 16,        // DX, of IN and OUT through it
    ODD_TARGET = 32,      // where a jump, call, return or interrupt goes
};

struct EuInstruction {
    const uint8_t* bytes = nullptr;  // from its first prefix; 6 bytes or more readable
    bool taken = true;               // a conditional jump or LOOP went to its target
    uint16_t count = 0;              // CX before a REP string instruction; CL before a shift by CL
    // What else an instruction's microcode branches on: CWD, AX is
    // negative; AAA and AAS, they adjust (AF, or AL's low digit over 9);
    // INTO, OF is set; an element of REPE or REPNE CMPS or SCAS, its
    // comparison ends the repeat.
    bool condition = false;
    // A REP string instruction whole (the unit's own tests), or one element
    // at a time as an emulator that stops between elements sees it: the
    // instruction's start and its first element (the repeat test after it
    // too, when that was the last), then each later element from its
    // repeat test on. The 8088 takes an interrupt between elements.
    RepStep rep_step = RepStep::whole;
    // MUL and DIV: the accumulator (AX, or AL for a byte), DX (word DIV)
    // and the source operand, before the instruction.
    uint16_t accumulator = 0;
    uint16_t high = 0;
    uint16_t source = 0;
    uint8_t odd = 0;  // OddAddress bits
};

struct EuTimed {
    uint32_t length = 0;        // bytes, prefixes included; 0: a form with no script
    uint64_t first_clock = 0;   // the clock its first byte left the queue
    uint32_t taken = 0;         // of its bytes, those the script took from the queue
};

// The prefixes a script reads: with these, the longest form (opcode, ModRM,
// a 16-bit displacement and a 16-bit immediate) still lies within the 8
// bytes it is given. The 8088 takes any number; more than this is a form
// with no script.
constexpr uint32_t SCRIPTED_PREFIXES = 2;

// A segment override or a repeat prefix.
constexpr bool is_prefix(uint8_t b)
{
    return b == 0x26 || b == 0x2e || b == 0x36 || b == 0x3e || b == 0xf2 || b == 0xf3;
}

// The opcodes a ModRM byte follows.
constexpr bool has_modrm(uint8_t op)
{
    return (op < 0x40 && (op & 0xc4) == 0) || (op >= 0x80 && op <= 0x8f) || (op >= 0xc4 && op <= 0xc7) ||
           (op >= 0xd0 && op <= 0xd3) || (op >= 0xd8 && op <= 0xdf) || op == 0xf6 || op == 0xf7 || op == 0xfe ||
           op == 0xff;
}

// Runs one instruction's script from the EU's present clock.
EuTimed run_instruction(BusUnit& bus, const EuInstruction& instruction);

// The processor accepts a hardware interrupt at an instruction's end: two
// INTA cycles, the vector read, FLAGS, CS and IP pushed, the jump.
void run_interrupt(BusUnit& bus, uint8_t odd = 0);

// Instructions remembered by what decides their time: their bytes and
// inputs and the bus unit's state at their start, taken relative to their
// first clock (with what can no longer matter left out), the refresh
// request's distance too when it is near. A program that plays runs the
// same few instructions into the same few bus states over and over; each
// of those then costs a lookup instead of its script. An instruction that
// runs while LOCK is held runs its script. A hardware interrupt's entry
// is remembered the same way.
struct CachedRun;
struct ScriptCache {
    static constexpr uint32_t ENTRIES = 8192;
    CachedRun* entries = nullptr;  // ENTRIES of them
    uint64_t hits = 0;
    uint64_t misses = 0;
    ScriptCache();
    ~ScriptCache();
    ScriptCache(const ScriptCache&) = delete;
    ScriptCache& operator=(const ScriptCache&) = delete;
};

// run_instruction, through the cache: the same clocks and end state.
EuTimed run_instruction(ScriptCache& cache, BusUnit& bus, const EuInstruction& instruction);
// run_interrupt, through the cache.
void run_interrupt(ScriptCache& cache, BusUnit& bus, uint8_t odd = 0);

}  // namespace sim
