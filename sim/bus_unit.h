// The 8088's and 8086's bus interface unit clock by clock, as the execution
// unit sees it, stepped from one decision of the bus to the next.
//
// How the 8088's bus moves (these are the rules the code follows; they are
// checked against clock counts of a real XT's 8088):
// - A bus cycle is T1 T2 T3 T4, with wait states between T2 and T3 (one on
//   every I/O cycle on the XT board). Afterwards the bus is idle: a first
//   and a second idle clock, then idle clocks until something is chosen.
// - The bus chooses its next cycle only on a decision clock: the T3 of the
//   running cycle, or an idle clock. The clock after a decision carries the
//   new cycle's status (the old cycle's T4, or an idle status clock), so T1
//   always comes 2 clocks after the choice. A request that arrives during
//   T4 therefore waits for the first idle clock.
// - The choice: the execution unit's (EU's) request if one is posted, else
//   a code fetch when prefetching is on, the EU is not setting a transfer
//   up, and the queue (with the byte on the bus at T3) has room; on the
//   first idle clock after a fetch the bus does not start the fetch that
//   would take the queue's last place (it waits for the second).
// - A fetched byte enters the queue at T4 and the EU can take it the clock
//   after; a place the EU empties is free for a decision two clocks later
//   (the clock after the take).
// - From the moment the EU starts setting a transfer up, no fetch is
//   chosen; how long it then waits depends on its microcode's request type
//   and on the bus phase (EuRequest). It goes on at T3 of its (last) cycle,
//   two clocks before that cycle ends. A word's second byte is requested
//   at the first's T1, so the two run back to back.
// - A jump stops prefetching, waits for the bus to go idle, then flushes
//   the queue; the fetch from the target starts 2 clocks after it restarts.
//
// Between decisions nothing changes that a later decision could see but the
// EU's own moves (a take, a request, prefetching switched) and the two-clock
// removal of a taken byte, so the unit never steps clock by clock: it finds
// the next clock on which a choice can fall and jumps there.
//
// - DRAM refresh: timer 1 asks DMA channel 0 for a cycle every 72 clocks
//   (DREQ). Two clocks later the 8237 can take the bus, but only while the
//   processor's bus is passive (from a cycle's T3 to the status clock of
//   the next one, or idle) and not locked; it then holds READY low for 6
//   clocks from 2 clocks after that, which stretches the T2 of the next
//   cycle into wait states (an I/O cycle needs two T2 clocks with READY).
//   A fetch stretched so that it will fill the queue gives up its T3
//   decision if a place has been freed meanwhile.
//
// The 8086 runs the same microcode on the same bus cycles; its unit differs
// in width alone (set_geometry_8086): a 6-byte queue, and a 16-bit bus that
// fetches the word at an even address (the byte alone at an odd one, after
// a jump there) once two places are free, and moves a word operand at an
// even address in one cycle, at an odd one in two. There are no measured
// figures of an 8086 to check it against.
#pragma once

#include <cstdint>

namespace sim {

enum class CycleKind : uint8_t {
    none,
    fetch,
    memory_read,
    memory_write,
    io_read,
    io_write,
    acknowledge,  // INTA
};

enum class BusPhase : uint8_t {
    t1,
    t2,  // and its wait states
    t3,
    t4,
    t4_status,    // T4 of a cycle whose successor was chosen at its T3
    idle_first,   // the clock after T4 with nothing chosen
    idle_second,
    idle,
    idle_status,  // an idle clock on which a cycle was chosen
};

// How the EU's microcode gets ready for a bus transfer: each request type
// waits a different number of clocks by the bus phase it finds (the 8088
// runs a different microcode line for a register-memory operand, a store,
// a stack word, a port at DX...).
enum class EuRequest : uint8_t {
    operand,         // a ModRM operand read, a direct store, OUT to an immediate port
    store,           // a ModRM store, PUSH, a string's first transfer
    stack,           // POP, the pushes of CALL, INT and IRET, an ALU result written back, MOVS's store
    second_pointer,  // the second word of LDS/LES, IRET's and a far CALL's second reads
    direct,          // MOV accumulator from a direct address, the interrupt vector
    short_read,      // XLAT, IN
    port_dx,         // OUT to the port in DX
    far_call,        // a far CALL's push of CS
    breakpoint,      // INT 3's vector: the bus may still choose a fetch on its first clock
};

// From which idle clock on the EU finds the bus quiet enough to jump.
enum class IdleFrom : uint8_t {
    first,   // a far CALL through memory, JMP through a register or memory
    second,  // a jump, a return, an interrupt
    third,   // a near CALL through a register or memory
};

struct BusCycle {
    uint64_t t1_clock = 0;
    uint8_t wait_clocks = 0;
    CycleKind kind = CycleKind::none;
    uint8_t bytes = 1;  // a fetch's: 2 for a word at an even address on the 8086
};

// The two processors' bus units differ in their queue and their bus: the
// 8088 fetches a byte at a time into 4 places, the 8086 a word at an even
// address (a byte at an odd one) into 6, and moves a word at an even
// address in one cycle.
constexpr uint32_t QUEUE_BYTES_8088 = 4;
constexpr uint32_t QUEUE_BYTES_8086 = 6;
constexpr uint32_t QUEUE_BYTES_MAX = QUEUE_BYTES_8086;
// The queue's ring: a power of two with room for either queue.
constexpr uint32_t QUEUE_RING = 8;
// Clocks of a bus cycle without wait states (T1 to T4).
constexpr uint32_t BUS_CYCLE_CLOCKS = 4;
// The XT board's wait state on every I/O cycle.
constexpr uint8_t XT_IO_WAIT_CLOCKS = 1;
constexpr uint64_t NEVER_CLOCK = UINT64_MAX;

struct BusUnit {
    // Which processor's unit (set_geometry_8086 for the 8086).
    uint8_t queue_bytes = QUEUE_BYTES_8088;
    uint8_t bus_bytes = 1;
    // The 8086's next fetch is from an odd address (after a jump there): a
    // byte, and words from then on.
    bool fetch_odd = false;
    // The EU's time: the clock on which it does its next thing.
    uint64_t eu_clock = 0;
    // Every decision clock before this one has been taken.
    uint64_t decided_before = 0;
    BusCycle previous;
    BusCycle current;
    bool current_t3_decided = true;  // no cycle yet: the bus is idle
    bool chained = false;            // `current` was chosen at `previous`'s T3
    // The EU's side, as the bus sees it.
    CycleKind request = CycleKind::none;
    bool prefetching = true;
    bool transfer_starting = false;
    // The cycle chosen for the EU's last request.
    BusCycle granted;
    // Queue bytes fetched and not yet taken, by the clock of their T4.
    uint64_t arrival_clock[QUEUE_RING] = {};
    uint8_t head = 0;
    uint8_t count = 0;
    // A byte taken on this clock still holds its place for a decision on
    // the same clock.
    uint64_t last_take_clock = NEVER_CLOCK;
    // The clocks of the last takes, newest first; a take holds its place
    // for a decision on its own clock. (Kept in order rather than as a ring
    // with a count, so that a copy of the state cannot leave the count
    // behind.)
    uint64_t recent_takes[QUEUE_BYTES_MAX] = {NEVER_CLOCK, NEVER_CLOCK, NEVER_CLOCK,
                                              NEVER_CLOCK, NEVER_CLOCK, NEVER_CLOCK};
    // Refresh: the next DREQ and the period (0: no refresh); the clocks
    // READY was last held low by a refresh, inclusive.
    uint64_t refresh_request_clock = NEVER_CLOCK;
    uint32_t refresh_period_clocks = 0;
    uint64_t not_ready_first = NEVER_CLOCK;
    uint64_t not_ready_last = 0;
    // The clock of the last decision that chose a cycle.
    uint64_t last_choice_clock = 0;
    // The EU holds LOCK from this clock to the one before lock_until.
    uint64_t lock_from = NEVER_CLOCK;
    uint64_t lock_until = NEVER_CLOCK;
    // The bus is idle and every later idle clock would decide as the last
    // one did (nothing), until the EU moves.
    bool idle_settled = false;
};

// Takes every decision of the bus before `clock`.
void decide_pending(BusUnit& bus, uint64_t clock);
inline void decide_before(BusUnit& bus, uint64_t clock)
{
    // Most calls find nothing to decide: a cycle before its T3, or an idle
    // bus that would choose nothing.
    if (clock <= bus.decided_before)
        return;
    if (!bus.current_t3_decided) {
        if (bus.current.t1_clock + 2 + bus.current.wait_clocks >= clock)
            return;
    } else if (bus.idle_settled) {
        bus.decided_before = clock;
        return;
    }
    decide_pending(bus, clock);
}
// The bus phase on `clock` (every decision before it taken).
BusPhase phase_at(const BusUnit& bus, uint64_t clock);

// ---- The EU's moves ---------------------------------------------------------------

// The bus phase on the EU's present clock.
BusPhase eu_bus_phase(BusUnit& bus);

// The EU works on its own.
inline void eu_work(BusUnit& bus, uint32_t clocks) { bus.eu_clock += clocks; }
// The EU takes the next byte from the queue, waiting for it; returns the
// clock it took it on.
uint64_t eu_take(BusUnit& bus);
// Prefetching stopped (a jump or return is coming) or started again.
void eu_set_prefetching(BusUnit& bus, bool on);
// The EU reads or writes `bytes` (1 or 2) through cycles of `kind`,
// getting ready as `request` does; it goes on at T3 of the last cycle. A
// word takes two cycles on the 8088 and at an `odd` address on the 8086,
// one otherwise.
void eu_read(BusUnit& bus, EuRequest request, CycleKind kind, uint32_t bytes, bool odd = false);
void eu_write(BusUnit& bus, EuRequest request, CycleKind kind, uint32_t bytes, bool odd = false);
// One cycle of `kind` posted with no set-up (the INTA cycles); the EU goes
// on at its T1.
void eu_post(BusUnit& bus, CycleKind kind);
// The EU waits until the bus is idle and nothing is chosen, from the idle
// clock `from` on.
void eu_wait_bus_quiet(BusUnit& bus, IdleFrom from = IdleFrom::second);
// The EU waits while a cycle is being started (its status, T1, T2): until
// T3 of the cycle on the bus, or at once if none is starting.
void eu_wait_address_out(BusUnit& bus);
// The EU waits for T3 of the cycle it was last granted.
void eu_wait_granted_t3(BusUnit& bus);
// The queue is thrown away and prefetching restarts a clock later, at the
// new instruction pointer (`odd`: at an odd address).
void eu_flush(BusUnit& bus, bool odd = false);
// A taken jump: prefetching stops, the bus runs down, then eu_flush.
void eu_jump(BusUnit& bus, bool odd = false);
// The unit made the 8086's: 6 places, a 16-bit bus.
void set_geometry_8086(BusUnit& bus);
// Refresh requests from `first_clock` on, every `period_clocks` (0: none),
// from the EU's present clock on.
void set_refresh(BusUnit& bus, uint64_t first_clock, uint32_t period_clocks);
// LOCK on or off from the EU's present clock (between the INTA cycles).
void eu_lock(BusUnit& bus, bool on);
// The EU stands still until `clock` (a wait jumped over): the queue fills.
void eu_idle_until(BusUnit& bus, uint64_t clock);

}  // namespace sim
