// The 8254 programmable interval timer, channels 0 and 2, as a pure model
// driven by virtual time in input clocks (1193180 per second). It does no
// I/O of its own and never steps clock by clock: channel 0 is a period and
// the time of its next rising edge, channel 2 the time its output goes high.
//
// What is modelled, and the choices made where the chip leaves latitude:
// - Every count is loaded on the first input clock after it is complete
//   (the second byte in low-then-high access, the only byte in low-only or
//   high-only access), as on the 8254. So in mode 0 the output goes high
//   count + 1 clocks after the count was written, and in modes 2 and 3
//   channel 0's first rising edge comes count + 1 clocks after the write,
//   then one every count clocks. A count of 0 counts 65536.
// - Channel 0 runs in mode 2 or 3 (a rising edge, and so an IRQ 0 request,
//   once per period). A control word stops it until its new count is
//   complete; a new count without a control word takes over at the next
//   edge. The level changes of the square wave inside a period are not
//   modelled, so a control word never raises an extra edge.
// - Channel 2 runs in mode 0: a mode 0 control word, the first byte of a
//   low-then-high count and every complete count drive OUT low; OUT goes
//   high when the count runs out and stays high until the next count or
//   control word. It counts only while its gate is high; the load clock is
//   counted the same way.
// - Channel 1 (memory refresh) is accepted and ignored. Counter latch and
//   read-back commands are accepted and change nothing; counters read back
//   as 0. BCD counting and the other modes are not modelled: write_control
//   says so and the caller decides what to do.
#pragma once

#include <cstdint>

#include "machine/pc_hardware.h"

namespace sim {

constexpr uint64_t NEVER = UINT64_MAX;

// Receives channel 2's output level changes, in time order.
using LevelListener = void (*)(void* context, uint64_t clock, bool high);

class Pit {
public:
    // Power-on state as the BIOS leaves it: channel 0 in mode 3 with count
    // 65536, its first edge at clock 65536; channel 1 in mode 2 with count
    // 18 (the memory refresh), its first pulse at clock 18; channel 2 in mode 0 with its
    // count long run out (OUT high), gate low.
    Pit() = default;

    // False when the control word asks for something not modelled.
    bool write_control(uint64_t now, uint8_t value);
    // A byte to port 40h + channel.
    void write_counter(uint64_t now, unsigned channel, uint8_t value);

    // Channel 2's gate (port 61h bit 0).
    void set_gate2(uint64_t now, bool high);
    bool gate2() const { return gate2_; }
    // Channel 2's output at `now`; brings the output up to date first.
    bool out2(uint64_t now)
    {
        settle(now);
        return c2_state_ == Out2::high;
    }
    // Reports an output change that has happened by `now`. Called before
    // anything else at `now` so that the listener hears changes in order.
    void settle(uint64_t now)
    {
        if (c2_state_ == Out2::counting && gate2_ && c2_rise_at_ <= now) {
            c2_state_ = Out2::high;
            if (listener_ != nullptr)
                listener_(listener_context_, c2_rise_at_, true);
        }
    }

    // The clock of channel 0's next rising edge, or NEVER while stopped.
    uint64_t next_irq0_clocks() const { return c0_next_edge_; }
    // Moves channel 0 past the edge at next_irq0_clocks().
    void irq0_edge_passed()
    {
        if (c0_reload_pending_) {
            c0_period_ = c0_reload_;
            c0_reload_pending_ = false;
        }
        c0_next_edge_ += c0_period_;
    }
    uint32_t channel0_period_clocks() const { return c0_period_; }
    // Channel 0's mode (2 or 3), and the count it runs at from its next edge
    // on (a count written without a control word takes over there), or 0
    // while a control word waits for its count.
    unsigned channel0_mode() const { return c0_mode_; }
    uint32_t channel0_count() const
    {
        return c0_waiting_for_count_ ? 0 : c0_reload_pending_ ? c0_reload_ : c0_period_;
    }
    // Channel 1 drives the PC's memory refresh: in mode 2 or 3 its output
    // pulses every channel1_period() clocks from channel1_first() on; 0
    // while it is not counting (a control word waits for its count, or a
    // one-shot mode).
    uint32_t channel1_period() const { return c1_period_; }
    uint64_t channel1_first() const { return c1_first_; }
    // Channel 1 never programmed (a machine whose BIOS has not run).
    void stop_channel1() { c1_period_ = 0; }

    // The count channel 2 was last given (1 to 65536).
    uint32_t channel2_count() const { return c2_count_; }

    void set_out2_listener(LevelListener listener, void* context)
    {
        listener_ = listener;
        listener_context_ = context;
    }

private:
    enum class Out2 : uint8_t { waiting, counting, high };

    struct Access {
        PitAccess mode = PitAccess::low_high;
        bool high_next = false;  // low-then-high: the low byte is in
        uint8_t low = 0;
    };
    // Collects the bytes of a count; true with the count when complete.
    static bool take_byte(Access& access, uint8_t value, uint32_t* count);

    void drive_out2_low(uint64_t now);
    void start_channel2(uint64_t now, uint32_t count);

    // Channel 0.
    Access c0_access_;
    unsigned c0_mode_ = 3;
    uint32_t c0_period_ = 65536;
    uint64_t c0_next_edge_ = 65536;
    bool c0_reload_pending_ = false;
    uint32_t c0_reload_ = 0;
    bool c0_waiting_for_count_ = false;

    // Channel 1.
    Access c1_access_{PitAccess::low, false, 0};
    unsigned c1_mode_ = 2;
    uint32_t c1_period_ = 18;
    uint64_t c1_first_ = 18;

    // Channel 2.
    Access c2_access_;
    Out2 c2_state_ = Out2::high;
    bool gate2_ = false;
    uint32_t c2_count_ = 65536;
    uint64_t c2_rise_at_ = 0;   // while counting with the gate high
    uint64_t c2_left_ = 0;      // while counting with the gate low

    LevelListener listener_ = nullptr;
    void* listener_context_ = nullptr;
};

}  // namespace sim
