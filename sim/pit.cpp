#include "sim/pit.h"

namespace sim {

namespace {

// The first input clock after a write loads the count.
constexpr uint64_t LOAD_CLOCKS = 1;

uint32_t full_count(uint32_t count)
{
    return count == 0 ? 65536u : count;
}

}  // namespace

bool Pit::take_byte(Access& access, uint8_t value, uint32_t* count)
{
    switch (access.mode) {
    case PitAccess::low:
        *count = full_count(value);
        return true;
    case PitAccess::high:
        *count = full_count(static_cast<uint32_t>(value) << 8);
        return true;
    case PitAccess::low_high:
        if (!access.high_next) {
            access.low = value;
            access.high_next = true;
            return false;
        }
        access.high_next = false;
        *count = full_count(access.low | (static_cast<uint32_t>(value) << 8));
        return true;
    case PitAccess::latch:
        break;
    }
    return false;
}

bool Pit::write_control(uint64_t now, uint8_t value)
{
    const unsigned select = value >> pit_control::SELECT_SHIFT;
    const auto access = static_cast<PitAccess>((value >> pit_control::ACCESS_SHIFT) & 0x03);
    unsigned mode = (value >> pit_control::MODE_SHIFT) & 0x07;
    if (mode >= 6)
        mode -= 4;

    // Read-back and counter latch commands leave the counters as they are.
    if (select == 3 || access == PitAccess::latch)
        return true;
    if ((value & pit_control::BCD) != 0)
        return select == 1;  // a BCD refresh count is still a count: not modelled, left as it was
    if (select == 1) {
        c1_access_ = Access{access, false, 0};
        c1_mode_ = mode;
        c1_period_ = 0;
        return true;
    }

    if (select == 0) {
        if (mode != 2 && mode != 3)
            return false;
        c0_access_ = Access{access, false, 0};
        c0_mode_ = mode;
        c0_next_edge_ = NEVER;
        c0_reload_pending_ = false;
        c0_waiting_for_count_ = true;
        return true;
    }

    // Channel 2.
    if (mode != 0)
        return false;
    c2_access_ = Access{access, false, 0};
    drive_out2_low(now);
    c2_state_ = Out2::waiting;
    return true;
}

void Pit::write_counter(uint64_t now, unsigned channel, uint8_t value)
{
    uint32_t count = 0;
    if (channel == 0) {
        if (!take_byte(c0_access_, value, &count))
            return;
        if (c0_waiting_for_count_) {
            c0_waiting_for_count_ = false;
            c0_period_ = count;
            c0_next_edge_ = now + LOAD_CLOCKS + count;
        } else {
            c0_reload_ = count;
            c0_reload_pending_ = true;
        }
        return;
    }
    if (channel == 1) {
        if (!take_byte(c1_access_, value, &count))
            return;
        const bool periodic = c1_mode_ == 2 || c1_mode_ == 3;
        c1_period_ = periodic ? count : 0;
        c1_first_ = now + LOAD_CLOCKS + count;
        return;
    }
    if (channel != 2)
        return;

    const bool first_of_two = c2_access_.mode == PitAccess::low_high && !c2_access_.high_next;
    if (!take_byte(c2_access_, value, &count)) {
        // Mode 0: the first byte of two stops the count and pulls OUT low.
        if (first_of_two) {
            drive_out2_low(now);
            c2_state_ = Out2::waiting;
        }
        return;
    }
    start_channel2(now, count);
}

void Pit::drive_out2_low(uint64_t now)
{
    // A count running out at the very clock of the write makes no pulse:
    // the write wins.
    if (c2_state_ == Out2::counting && gate2_ && c2_rise_at_ < now)
        settle(now);
    if (c2_state_ == Out2::high && listener_ != nullptr)
        listener_(listener_context_, now, false);
}

void Pit::start_channel2(uint64_t now, uint32_t count)
{
    drive_out2_low(now);
    c2_count_ = count;
    c2_state_ = Out2::counting;
    if (gate2_)
        c2_rise_at_ = now + LOAD_CLOCKS + count;
    else
        c2_left_ = LOAD_CLOCKS + count;
}

void Pit::set_gate2(uint64_t now, bool high)
{
    settle(now);
    if (high == gate2_)
        return;
    if (c2_state_ == Out2::counting) {
        if (high)
            c2_rise_at_ = now + c2_left_;
        else
            c2_left_ = c2_rise_at_ - now;  // settled: still ahead
    }
    gate2_ = high;
}

}  // namespace sim
