// The binding to Unicorn's x86 core: a 16-bit real-mode processor whose
// memory is the simulated PC's 1 MiB (shared byte for byte, with the 64 KiB
// above it that real mode reaches), and whose instructions, interrupts,
// IN, OUT and invalid opcodes call back into CpuHooks. Registers are read
// and written here by Unicorn's register numbers.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

#include "sim/memory.h"

namespace sim {

// Beyond 1 MiB a real-mode address reaches up to FFFF:FFFF.
constexpr uint32_t ADDRESS_LIMIT = MEMORY_BYTES + 0x10000;

// FLAGS bits: the carry that DOS and the BIOS report failures in, the two
// the processor's interrupt entry clears, and the two the timing of AAA,
// AAS and INTO depends on.
constexpr uint32_t FLAG_CARRY = 0x0001;
constexpr uint32_t FLAG_AUXILIARY = 0x0010;
constexpr uint32_t FLAG_TRAP = 0x0100;
constexpr uint32_t FLAG_INTERRUPT = 0x0200;
constexpr uint32_t FLAG_OVERFLOW = 0x0800;

class CpuHooks {
public:
    // Before the instruction at `address` (linear) of `size` bytes runs.
    virtual void on_code(uint32_t address, uint32_t size) = 0;
    // INT n (the processor has moved IP past the instruction).
    virtual void on_interrupt(uint32_t number) = 0;
    virtual uint8_t on_in(uint16_t port) = 0;
    virtual void on_out(uint16_t port, uint8_t value) = 0;
    virtual void on_invalid() = 0;

protected:
    ~CpuHooks() = default;
};

// Every register a handler must give back unchanged: the general, segment
// and flags registers, each at its full width.
struct RegisterFile {
    static constexpr int COUNT = 15;
    static constexpr int ESP = 7;
    static constexpr int CS = 8;
    static constexpr int SS = 13;
    static constexpr int EFLAGS = 14;
    static const char* const NAMES[COUNT];
    uint32_t value[COUNT] = {};
};

class UnicornCore {
public:
    UnicornCore(Memory& memory, CpuHooks& hooks);
    ~UnicornCore();
    UnicornCore(const UnicornCore&) = delete;
    UnicornCore& operator=(const UnicornCore&) = delete;

    bool ok() const { return uc_ != nullptr; }

    uint32_t reg32(int reg) const
    {
        uint64_t v = 0;
        uc_reg_read(uc_, reg, &v);
        return static_cast<uint32_t>(v);
    }
    uint16_t reg16(int reg) const { return static_cast<uint16_t>(reg32(reg)); }
    void set_reg(int reg, uint32_t value)
    {
        uint64_t v = value;
        uc_reg_write(uc_, reg, &v);
    }
    // Two registers in one call into Unicorn (an interrupt's entry).
    void set_regs(int reg_a, uint32_t a, int reg_b, uint32_t b)
    {
        int regs[2] = {reg_a, reg_b};
        uint64_t values[2] = {a, b};
        void* pointers[2] = {&values[0], &values[1]};
        uc_reg_write_batch(uc_, regs, pointers, 2);
    }
    void set_carry(bool on);
    // All of them in one call into Unicorn (twice an interrupt).
    void read(RegisterFile* registers);

    // Runs from `linear` until stop() (from a hook) or a fault.
    uc_err start(uint32_t linear);
    void stop();
    // Unicorn's translator gave up on the code it was to run (see start):
    // the engine cannot be used again, and start() fails at once.
    bool broken() const { return broken_; }

private:
    uc_engine* uc_ = nullptr;
    bool broken_ = false;
    // read()'s buffers, pointed at once: Unicorn writes each register at
    // its own width, so the values are cleared before every read.
    uint64_t file_values_[RegisterFile::COUNT] = {};
    void* file_pointers_[RegisterFile::COUNT] = {};
};

}  // namespace sim
