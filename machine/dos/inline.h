// The machine operations that the compiled parts of the timer tick use, as
// inline assembly: a port or a far byte costs no call.
//
// Compiled code relies on DS = ES = SS and on FS and GS being its own to
// lose: it never loads them, so far_read8 takes FS for the far byte and the
// interrupt entry saves FS for the interrupted program.
#pragma once

#include <cstdint>

#include "machine/far_ptr.h"

static inline uint8_t port_in(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

static inline void port_out(uint16_t port, uint8_t value)
{
    asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port));
}

// Both act as compiler barriers: no store may move across them.
static inline void cpu_disable_interrupts()
{
    asm volatile("cli" : : : "memory");
}

static inline void cpu_enable_interrupts()
{
    asm volatile("sti" : : : "memory");
}

// A busy-wait on the PC just spins; the loop re-reads its volatile flag.
static inline void cpu_idle()
{
}

static inline uint8_t far_read8(FarPtr p)
{
    uint8_t value;
    // The offset goes in a 32-bit register with its high half clear: the
    // compiled code addresses memory with 32-bit registers.
    asm volatile("movw %w1, %%fs\n\t"
                 "movb %%fs:(%2), %0"
                 : "=q"(value)
                 : "r"(p.segment), "r"(static_cast<uint32_t>(p.offset)));
    return value;
}
