#include "host/pacing.h"

#include <thread>

RealTimePacer::RealTimePacer(sim::Pc& pc)
    : pc_(pc), start_clock_(pc.clock()), start_(std::chrono::steady_clock::now())
{
    pc_.set_periodic(INTERVAL_CLOCKS, &RealTimePacer::on_interval, this);
}

RealTimePacer::~RealTimePacer()
{
    pc_.set_periodic(0, nullptr, nullptr);
}

void RealTimePacer::on_interval(void* context, uint64_t clock)
{
    auto* self = static_cast<RealTimePacer*>(context);
    const uint64_t elapsed_clocks = clock - self->start_clock_;
    const auto due = self->start_ + std::chrono::nanoseconds(
                                        static_cast<int64_t>(static_cast<double>(elapsed_clocks) * 1e9 / PIT_CLOCK_HZ));
    std::this_thread::sleep_until(due);
}
