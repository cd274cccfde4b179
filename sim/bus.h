// The bus interface unit of the 8086, and the memory refresh that shares
// its bus, in processor clocks. (The 8088 has its own, stepped from one
// decision of its bus to the next: sim/bus8088.h.)
//
// The processor is two units. The execution unit (EU) runs the microcode
// and takes instruction bytes out of the prefetch queue; the bus interface
// unit (BIU) owns the bus and fills the queue whenever nothing else needs
// the bus. Every bus cycle takes 4 clocks (T1 to T4), plus its wait states.
// - The 8086 has a 6-byte queue and a 16-bit bus that moves a word at an
//   even address in one cycle (a word at an odd address takes two, a fetch
//   from an odd address brings one byte). It fetches when two bytes are
//   free.
// - A data cycle the EU asks for waits for a fetch already on the bus (one
//   that began before the request) to finish; a fetch does not start while
//   the EU's request is waiting.
// - A taken branch flushes the queue: bytes on their way are thrown away,
//   the cycle on the bus finishes, and the fetch from the target starts a
//   little after the flush (REFILL_DELAY), so the first instructions after
//   a jump wait for their own bytes.
// - A PC built like the XT adds one wait state to every I/O cycle (IN and
//   OUT).
// - The fetch that would fill the queue waits FILL_DELAY clocks before it
//   starts: the BIU sits idle a little once the queue is nearly full, which
//   leaves the bus free for a data cycle the EU asks for meanwhile.
// - The interrupt acknowledge is two bus cycles of their own (INTA), after
//   which the BIU fetches nothing until the jump to the handler: what it
//   would fetch belongs to the interrupted code.
// - DRAM refresh: timer channel 1's output requests DMA channel 0 (mode 2
//   with count 18 as on the XT: every 18 timer clocks); the DMA controller
//   takes the bus for DMA_CYCLE clocks as soon as the bus cycle in progress
//   ends, and the processor's next cycle waits for it (DMA_CYCLE_CLOCKS,
//   the 8237's cycle with the hold and its acknowledge). Without timer 1
//   running there is no refresh.
//
// There are no measured figures of an 8086 to check this against: it is
// the 8088's mechanism as first modelled here (an event model, before the
// 8088's own unit), with the wider bus and queue.
//
// The execution unit's side (sim/cpu.cpp) says when it takes a byte, how
// long it works on its own and when it moves data; this unit answers with
// the time each of those is done.
//
// Approximations: the EU's microcode is not modelled step by step: an
// instruction takes its bytes one a clock from its first, works the
// manual's time less its memory transfers, and makes its data cycles
// near the end of that time (sim/clock_table.h); data available at the
// end of T4; the DMA controller's hold and acknowledge are counted into
// its cycle.
#pragma once

#include <cstdint>

namespace sim {

// Clocks of one bus cycle without wait states.
constexpr uint32_t BUS_CYCLE_CLOCKS = 4;
// The XT's wait state on every I/O cycle.
constexpr uint32_t IO_WAIT_STATES = 1;
// The 8086's prefetch queue.
constexpr uint32_t QUEUE_BYTES_8086 = 6;
// From the flush of the queue to the first fetch from the branch target.
constexpr uint32_t REFILL_DELAY = 2;
// The fetch that would fill the queue starts this much later than it could.
constexpr uint32_t FILL_DELAY = 3;
// A refresh as the processor sees it: the 8237's 4-clock transfer and the
// hold request and acknowledge that hand the bus over and back.
constexpr uint32_t DMA_CYCLE_CLOCKS = 6;
// A read's (or an I/O cycle's) request wins only over a fetch that would
// start more than this many clocks after it; a write's over any that has
// not started.
constexpr uint32_t READ_FETCH_AHEAD = 1;
constexpr uint32_t WRITE_FETCH_AHEAD = 0;

class BusUnit {
public:
    // The EU's time: when it finished what it last did.
    uint64_t now() const { return t_; }

    // The EU takes the next instruction byte (at `address` when the queue
    // was just flushed), waiting for it if it has not arrived. Returns the
    // clock it left the queue.
    uint64_t take(uint32_t address);
    // The EU works on its own.
    void work(uint32_t clocks) { t_ += clocks; }
    // The EU moves data: `cycles` bus cycles with `wait_states` each. A
    // fetch that starts up to `fetch_ahead` clocks after the request (the
    // BIU has committed to it) goes first. The EU goes on when the last
    // cycle ends.
    void transfer(uint32_t cycles, uint32_t wait_states, uint32_t fetch_ahead);
    // A taken branch or an interrupt: the queue is thrown away now.
    void flush();
    // Two interrupt-acknowledge cycles; no fetch after them until flush().
    void acknowledge()
    {
        transfer(2, 0, READ_FETCH_AHEAD);
        suspended_ = true;
    }
    // The processor stands still until `clock` (its wait for the timer was
    // jumped over, or a service of the PC ran): the queue fills meanwhile.
    void idle_until(uint64_t clock);

    // Refresh requests from the clock `first` on, every `period`, both in
    // units of 1/`scale` processor clocks; period 0: none.
    void set_refresh(uint64_t first, uint64_t period, uint64_t scale);
    bool refresh_on() const { return refresh_period_ != 0; }

private:
    static constexpr uint32_t RING = 8;

    // Starts every fetch the BIU begins before `limit`; with `one`, the
    // next one whenever it begins.
    void prefetch_before(uint64_t limit);
    bool fetch(uint64_t limit);
    // Refresh cycles requested by `start` and before `limit` take the bus
    // first; returns when the bus is free for the processor's cycle.
    uint64_t refresh_before(uint64_t start, uint64_t limit);

    uint64_t t_ = 0;
    uint64_t bus_free_ = 0;   // the end of the last bus cycle begun
    uint64_t room_at_ = 0;    // no fetch before this (the queue was full, or was flushed)
    // Queue bytes, arrived or on their way, by their arrival clocks.
    uint64_t arrival_[RING] = {};
    uint32_t head_ = 0;
    uint32_t count_ = 0;
    uint32_t fetch_address_ = 0;
    bool flushed_ = true;     // the next take gives the fetch address
    bool suspended_ = false;  // no fetch until the next flush
    // Refresh requests, in units of 1/refresh_scale_ clocks.
    uint64_t refresh_next_ = 0;
    uint64_t refresh_period_ = 0;
    uint64_t refresh_scale_ = 1;
    uint64_t refresh_request_ = UINT64_MAX;  // the next one in whole clocks; never while off
};

}  // namespace sim
