// What the emulated processor checks of every interrupt handler the guest
// runs, and the figures it keeps of the IRQ 0 handler: a handler's frame
// from its acceptance to its IRET, the registers it must give back, the
// stacks it uses and the clocks it takes on every processor model.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sim/cpu_model.h"
#include "sim/cpu_unicorn.h"

namespace sim {

// One kind of IRQ 0 handler run, by its length.
struct TickPath {
    uint64_t count = 0;         // runs of this length
    // Over all its runs, interrupt acceptance and IRET included: on the
    // 8088 and 8086 a run's time depends on the bus as the interrupt found
    // it (the queue, the refresh's phase), so one run is no measure.
    PerModel<uint64_t> clock_sums = {};
    // The mean, to the nearest clock.
    uint32_t clocks_on(CpuModel model) const
    {
        return count == 0 ? 0 : static_cast<uint32_t>((clock_sums[model_index(model)] + count / 2) / count);
    }
};

struct CpuStats {
    uint64_t instructions = 0;
    uint64_t clocks = 0;  // the processor's, over the whole run
    uint64_t ticks = 0;   // IRQ 0 handler runs in the guest
    uint32_t stack_bytes_max = 0;
    uint32_t channel0_period_clocks = 0;  // at the last tick
    // When the first and the last IRQ 0 handler were entered (timer clocks).
    uint64_t first_tick_clock = 0;
    uint64_t last_tick_clock = 0;
    // Handler runs by instructions, from the acceptance to the IRET.
    std::map<uint32_t, TickPath> tick_paths;

    // The most frequent length (the usual path), 0 when there were none.
    uint32_t usual_instructions() const;
    const TickPath* usual_path() const;
    uint32_t max_instructions() const;
};

// An interrupt handler (IRQ 0, or INT 23h issued by DOS) while it runs.
struct HandlerFrame {
    RegisterFile interrupted;   // as the handler must give them back
    uint32_t return_linear = 0;
    uint16_t return_ip = 0;
    bool in_dos = false;        // it interrupted a DOS call
    bool irq = false;
    uint64_t instructions = 0;
    PerModel<uint64_t> clocks = {};

    // Starts the frame on the interrupted stack SS:SP, from which the
    // processor has pushed FLAGS, CS and IP.
    void begin(uint16_t ss, uint16_t sp_before_entry);
    template <typename T>
    void add_clocks(const PerModel<T>& more)
    {
        // At every instruction of a handler: unrolled, as -O2 leaves it a loop.
#pragma GCC unroll 7
        for (size_t i = 0; i < CPU_MODEL_COUNT; ++i)
            clocks[i] += more[i];
    }
    // Stack use: the interrupted stack from its SP at the interrupt, and the
    // stacks the handler switches to, each from the first SP seen on it. A
    // switch shows as SS changing or SP jumping further than any push, pop
    // or frame of locals moves it.
    void sample_stack(uint16_t ss, uint16_t sp);
    // SS at the last sample, and whether the handler may have written SS
    // since (then its present value is to be sampled).
    uint16_t last_ss() const { return last_ss_; }
    bool ss_unknown() const { return ss_unknown_; }
    void ss_moved() { ss_unknown_ = true; }
    uint32_t stack_bytes() const;
    // SP worked out from the pushes and pops of words since it was last
    // read (while sp_tracked()), so that a sample need not read it.
    bool sp_tracked() const { return sp_tracked_; }
    uint16_t tracked_sp() const { return tracked_sp_; }
    void track_sp(uint16_t sp)
    {
        tracked_sp_ = sp;
        sp_tracked_ = true;
    }
    void move_sp(int delta) { tracked_sp_ = static_cast<uint16_t>(tracked_sp_ + delta); }
    void forget_sp() { sp_tracked_ = false; }

    // The handler gave back `now`: whether every register is as it found
    // it, and if not, the first one it changed, as one line (empty when it
    // changed none).
    bool gave_back(const RegisterFile& now) const
    {
        bool same = true;
        for (int i = 0; i < RegisterFile::COUNT; ++i)
            same &= now.value[i] == interrupted.value[i];
        return same;
    }
    std::string changed_register(const RegisterFile& now) const;

private:
    struct Stack {
        uint16_t ss;
        uint16_t top;
        uint16_t low;
    };
    static constexpr int MAX_STACKS = 4;
    Stack stacks_[MAX_STACKS] = {};
    int stack_count_ = 0;
    int current_stack_ = 0;
    uint16_t last_ss_ = 0;
    uint16_t last_sp_ = 0;
    bool ss_unknown_ = false;
    uint16_t tracked_sp_ = 0;
    bool sp_tracked_ = false;
};

// A finished IRQ 0 handler's figures.
void record_tick(CpuStats* stats, const HandlerFrame& frame);

}  // namespace sim
