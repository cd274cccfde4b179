#include "sim/bus.h"

#include <algorithm>

namespace sim {

uint64_t BusUnit::refresh_before(uint64_t start, uint64_t limit)
{
    // A request in the middle of a clock counts from the next.
    while (refresh_request_ <= start && refresh_request_ < limit) {
        const uint64_t begin = std::max(refresh_request_, bus_free_);
        bus_free_ = begin + DMA_CYCLE_CLOCKS;
        refresh_next_ += refresh_period_;
        refresh_request_ = (refresh_next_ + refresh_scale_ - 1) / refresh_scale_;
        start = std::max(start, bus_free_);
    }
    return start;
}

bool BusUnit::fetch(uint64_t limit)
{
    // A word at an even address, a byte at an odd one, and only when the
    // queue has room for a word.
    if (suspended_ || QUEUE_BYTES_8086 - count_ < 2)
        return false;
    const uint32_t bytes = (fetch_address_ & 1) == 0 ? 2 : 1;
    uint64_t start = std::max(bus_free_, room_at_);
    if (count_ + bytes >= QUEUE_BYTES_8086)
        start += FILL_DELAY;
    if (start >= limit)
        return false;
    start = refresh_before(start, limit);
    if (start >= limit)
        return false;
    bus_free_ = start + BUS_CYCLE_CLOCKS;
    for (uint32_t i = 0; i < bytes; ++i)
        arrival_[(head_ + count_ + i) % RING] = bus_free_;
    count_ += bytes;
    fetch_address_ += bytes;
    return true;
}

void BusUnit::prefetch_before(uint64_t limit)
{
    while (fetch(limit)) {
    }
}

uint64_t BusUnit::take(uint32_t address)
{
    if (flushed_) {
        flushed_ = false;
        fetch_address_ = address;
    }
    prefetch_before(t_);
    if (count_ == 0)
        fetch(UINT64_MAX);
    t_ = std::max(t_, arrival_[head_]);
    head_ = (head_ + 1) % RING;
    --count_;
    room_at_ = t_;
    return t_;
}

void BusUnit::transfer(uint32_t cycles, uint32_t wait_states, uint32_t fetch_ahead)
{
    prefetch_before(t_ + fetch_ahead);
    uint64_t start = std::max(t_, bus_free_);
    for (uint32_t i = 0; i < cycles; ++i) {
        start = refresh_before(start, start + 1);
        bus_free_ = start + BUS_CYCLE_CLOCKS + wait_states;
        start = bus_free_;
    }
    t_ = std::max(t_, bus_free_);
}

void BusUnit::flush()
{
    prefetch_before(t_);
    count_ = 0;
    head_ = 0;
    flushed_ = true;
    suspended_ = false;
    room_at_ = t_ + REFILL_DELAY;
}

void BusUnit::idle_until(uint64_t clock)
{
    if (clock <= t_)
        return;
    prefetch_before(clock);
    // Requests long past changed nothing: only their phase is kept.
    if (refresh_period_ != 0 && refresh_request_ + 1 < clock) {
        const uint64_t behind = clock * refresh_scale_ - refresh_next_;
        refresh_next_ += (behind / refresh_period_) * refresh_period_;
        refresh_request_ = (refresh_next_ + refresh_scale_ - 1) / refresh_scale_;
    }
    refresh_before(clock, clock);
    t_ = clock;
}

void BusUnit::set_refresh(uint64_t first, uint64_t period, uint64_t scale)
{
    refresh_next_ = first;
    refresh_period_ = period;
    refresh_scale_ = scale == 0 ? 1 : scale;
    refresh_request_ = period == 0 ? UINT64_MAX : (refresh_next_ + refresh_scale_ - 1) / refresh_scale_;
}

}  // namespace sim
