#include "sim/cpu_time.h"

namespace sim {

void CpuTime::jump_to(Pc& pc, uint64_t clock)
{
    sync(pc);
    if (clock > pc.clock()) {
        cpu_clock_ += ((clock - pc.clock()) * clock_hz_ - fraction_) / PIT_CLOCK_HZ;
        fraction_ = 0;
        pc.advance(clock - pc.clock());
        seen_ = pc.clock();
    }
}

void CpuTime::catch_up(const Pc& pc)
{
    if (pc.clock() > seen_) {
        cpu_clock_ += (pc.clock() - seen_) * clock_hz_ / PIT_CLOCK_HZ;
        seen_ = pc.clock();
    }
}

uint64_t CpuTime::scaled_cpu_clock_at(const Pc& pc, uint64_t pc_clock) const
{
    const uint64_t now = pc.clock() + owed_;
    const uint64_t ahead = pc_clock > now ? (pc_clock - now) * clock_hz_ : 0;
    // fraction_ / clock_hz_ timer clocks have passed since `now`.
    const uint64_t passed = fraction_ < ahead ? ahead - fraction_ : 0;
    return cpu_clock_ * PIT_CLOCK_HZ + passed;
}

}  // namespace sim
