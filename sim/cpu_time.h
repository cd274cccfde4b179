// Virtual time for an emulated processor: the clocks its instructions take
// become timer clocks at the processor's clock rate, owed to the PC and
// handed over when something there falls due (an IRQ 0 edge) or the
// program touches the bus, so that the PC is not stepped per instruction.
//
// The PC/XT's memory refresh: timer channel 1 asks DMA channel 0 for a
// refresh every 18 timer clocks (15 µs), and the DMA controller holds the
// bus for a 4-clock cycle each time, in which the 8088 (nearly always
// waiting for the bus) stands still. Counted for the 8088 and the 8086 as 4
// processor clocks every 18 timer clocks, whatever the processor does. (The
// AT's refresh, with its own logic and much less cost, is not counted.)
#pragma once

#include <cstdint>

#include "sim/cpu_model.h"
#include "sim/pc.h"

namespace sim {

constexpr uint64_t REFRESH_PERIOD_CLOCKS = 18;  // timer clocks
constexpr uint64_t REFRESH_CYCLE_CLOCKS = 4;    // processor clocks

constexpr bool has_xt_refresh(CpuModel model)
{
    return model == CpuModel::i8088 || model == CpuModel::i8086;
}

class CpuTime {
public:
    CpuTime(uint32_t clock_hz, bool refresh) : clock_hz_(clock_hz), refresh_(refresh) {}

    // The processor spent `clocks` of its own. True when the PC's next
    // event has fallen due (then sync()).
    bool spend(const Pc& pc, uint64_t clocks)
    {
        add(clocks);
        if (refresh_)
            add_refresh(pc.clock());
        return pc.clock() + owed_ >= pc.next_event_clock();
    }
    // Hands what is owed to the PC.
    void sync(Pc& pc)
    {
        if (owed_ == 0)
            return;
        const uint64_t clocks = owed_;
        owed_ = 0;
        pc.advance(clocks);
    }
    // Time runs on to `clock` at once (the program waits for the timer).
    void jump_to(Pc& pc, uint64_t clock);

private:
    void add(uint64_t clocks)
    {
        fraction_ += clocks * PIT_CLOCK_HZ;
        if (fraction_ < clock_hz_)
            return;
        const uint64_t timer_clocks = fraction_ / clock_hz_;
        fraction_ -= timer_clocks * clock_hz_;
        owed_ += timer_clocks;
    }
    void add_refresh(uint64_t pc_clock);

    uint32_t clock_hz_;
    bool refresh_;
    // Processor clocks not yet a whole timer clock, in units of 1 / clock_hz
    // of a timer clock.
    uint64_t fraction_ = 0;
    uint64_t owed_ = 0;
    uint64_t refresh_next_ = REFRESH_PERIOD_CLOCKS;
};

}  // namespace sim
