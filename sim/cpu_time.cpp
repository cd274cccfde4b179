#include "sim/cpu_time.h"

namespace sim {

void CpuTime::jump_to(Pc& pc, uint64_t clock)
{
    sync(pc);
    if (clock > pc.clock()) {
        owed_ = clock - pc.clock();
        fraction_ = 0;
        sync(pc);
    }
}

void CpuTime::add_refresh(uint64_t pc_clock)
{
    // Time that passed without the processor (a wait jumped over, a DOS
    // call's disk time) had its refreshes too, at no cost to it.
    if (refresh_next_ < pc_clock)
        refresh_next_ = (pc_clock / REFRESH_PERIOD_CLOCKS + 1) * REFRESH_PERIOD_CLOCKS;
    while (pc_clock + owed_ >= refresh_next_) {
        refresh_next_ += REFRESH_PERIOD_CLOCKS;
        add(REFRESH_CYCLE_CLOCKS);
    }
}

}  // namespace sim
