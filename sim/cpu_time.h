// Virtual time for an emulated processor: the clocks its instructions take
// become timer clocks at the processor's clock rate, owed to the PC and
// handed over when something there falls due (an IRQ 0 edge) or the
// program touches the bus, so that the PC is not stepped per instruction.
// It also counts the processor's own clocks, time the PC ran without it (a
// wait jumped over, a service's time) included.
#pragma once

#include <cstdint>

#include "sim/cpu_model.h"
#include "sim/pc.h"

namespace sim {

class CpuTime {
public:
    CpuTime(uint32_t clock_hz, uint64_t pc_clock) : clock_hz_(clock_hz), seen_(pc_clock) {}

    // The processor spent `clocks` of its own. True when the PC's next
    // event has fallen due (then sync()).
    bool spend(const Pc& pc, uint64_t clocks)
    {
        cpu_clock_ += clocks;
        add(clocks);
        return pc.clock() + owed_ >= pc.next_event_clock();
    }
    // Hands what is owed to the PC.
    void sync(Pc& pc)
    {
        catch_up(pc);
        if (owed_ != 0) {
            const uint64_t clocks = owed_;
            owed_ = 0;
            pc.advance(clocks);
        }
        seen_ = pc.clock();
    }
    // Time runs on to `clock` at once (the program waits for the timer).
    void jump_to(Pc& pc, uint64_t clock);
    // Counts the time the PC ran on its own since the last sync (a
    // service, the BIOS's own timer handler) as the processor's.
    void catch_up(const Pc& pc);

    // The processor's clocks so far.
    uint64_t cpu_clock() const { return cpu_clock_; }
    // The processor's clock at the PC's clock `pc_clock` (not before the
    // PC's present one), in units of 1/PIT_CLOCK_HZ of a processor clock.
    uint64_t scaled_cpu_clock_at(const Pc& pc, uint64_t pc_clock) const;
    uint32_t clock_hz() const { return clock_hz_; }

private:
    void add(uint64_t clocks)
    {
        fraction_ += clocks * PIT_CLOCK_HZ;
        if (fraction_ < clock_hz_)
            return;
        // At every instruction: a few timer clocks at most are subtracted
        // quicker than divided.
        if (fraction_ < FEW_TIMER_CLOCKS * uint64_t{clock_hz_}) {
            do {
                fraction_ -= clock_hz_;
                ++owed_;
            } while (fraction_ >= clock_hz_);
            return;
        }
        const uint64_t timer_clocks = fraction_ / clock_hz_;
        fraction_ -= timer_clocks * clock_hz_;
        owed_ += timer_clocks;
    }

    static constexpr uint64_t FEW_TIMER_CLOCKS = 4;
    uint32_t clock_hz_;
    // Processor clocks not yet a whole timer clock, in units of 1 / clock_hz
    // of a timer clock.
    uint64_t fraction_ = 0;
    uint64_t owed_ = 0;
    uint64_t seen_;  // the PC's clock at the last sync
    uint64_t cpu_clock_ = 0;
};

}  // namespace sim
