// Keeps the simulated PC at the real pace: every few virtual milliseconds it
// sleeps until the wall clock has caught up with virtual time.
#pragma once

#include <chrono>
#include <cstdint>

#include "sim/pc.h"

class RealTimePacer {
public:
    // About 10 ms of virtual time between checks.
    static constexpr uint64_t INTERVAL_CLOCKS = PIT_CLOCK_HZ / 100;

    explicit RealTimePacer(sim::Pc& pc);
    ~RealTimePacer();
    RealTimePacer(const RealTimePacer&) = delete;
    RealTimePacer& operator=(const RealTimePacer&) = delete;

private:
    static void on_interval(void* context, uint64_t clock);

    sim::Pc& pc_;
    uint64_t start_clock_;
    std::chrono::steady_clock::time_point start_;
};
