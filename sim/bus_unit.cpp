#include "sim/bus_unit.h"

#include <algorithm>

namespace sim {

namespace {

constexpr bool is_io(CycleKind k) { return k == CycleKind::io_read || k == CycleKind::io_write; }

// The first idle clock after `c` (the clock after its T4).
uint64_t end_of(const BusCycle& c) { return c.t1_clock + BUS_CYCLE_CLOCKS + c.wait_clocks; }

BusPhase phase_in(const BusCycle& c, uint64_t clock)
{
    const uint64_t rel = clock - c.t1_clock;
    const uint64_t w = c.wait_clocks;
    if (rel == 0)
        return BusPhase::t1;
    if (rel <= 1 + w)
        return BusPhase::t2;
    if (rel == 2 + w)
        return BusPhase::t3;
    if (rel == 3 + w)
        return BusPhase::t4;
    if (rel == 4 + w)
        return BusPhase::idle_first;
    if (rel == 5 + w)
        return BusPhase::idle_second;
    return BusPhase::idle;
}

// Queue places held as a decision on `clock` sees them: bytes arrived
// before it (only the newest, of the fetch on the bus, can be on its way),
// and a byte taken on that very clock.
inline uint32_t places_held(const BusUnit& bus, uint64_t clock)
{
    uint32_t held = bus.count;
    if (held != 0 && bus.current.kind == CycleKind::fetch &&
        bus.current.t1_clock + 3 + bus.current.wait_clocks >= clock)
        held -= std::min<uint32_t>(held, bus.current.bytes);
    // Newest first: takes come in time order.
    for (uint32_t k = 0; k < QUEUE_BYTES_MAX; ++k) {
        const uint64_t taken = bus.recent_takes[k];
        if (taken == NEVER_CLOCK || taken < clock)
            break;
        ++held;
    }
    return held;
}

// The bytes the next fetch brings: a word from an even address on the
// 8086.
inline uint8_t next_fetch_bytes(const BusUnit& bus) { return bus.bus_bytes == 2 && !bus.fetch_odd ? 2 : 1; }

// A code fetch would be chosen on `clock`.
inline bool fetch_wanted(const BusUnit& bus, uint64_t clock, bool at_t3)
{
    if (!bus.prefetching || bus.transfer_starting)
        return false;
    const bool fetching = bus.current.kind == CycleKind::fetch;
    // At T3 the bytes on the bus have their places already.
    const uint32_t held = places_held(bus, clock) + (at_t3 && fetching ? bus.current.bytes : 0);
    const uint32_t after = held + next_fetch_bytes(bus);
    if (after > bus.queue_bytes)
        return false;
    // On the first idle clock after a fetch the bus does not start the one
    // that would fill the queue.
    const bool right_after_fetch = !at_t3 && fetching && clock == end_of(bus.current);
    return !(right_after_fetch && after == bus.queue_bytes);
}

// LOCK was held on `clock`.
bool locked_on(const BusUnit& bus, uint64_t clock) { return clock >= bus.lock_from && clock < bus.lock_until; }

// The refresh DMA takes the bus for every request it can get it for by
// `last_clock`: from 2 clocks after its DREQ, in the passive stretch that
// began at `open_from`, not right after a locked clock.
void refresh_by(BusUnit& bus, uint64_t open_from, uint64_t last_clock)
{
    while (bus.refresh_period_clocks != 0 && bus.refresh_request_clock + 2 <= last_clock) {
        uint64_t granted = std::max(bus.refresh_request_clock + 2, open_from);
        if (locked_on(bus, granted - 1)) {
            if (bus.lock_until == NEVER_CLOCK)
                return;
            granted = std::max(granted, bus.lock_until + 1);
        }
        if (granted > last_clock)
            return;
        bus.not_ready_first = granted + 2;
        bus.not_ready_last = granted + 7;
        bus.refresh_request_clock += bus.refresh_period_clocks;
    }
}

// Wait clocks of a cycle whose T1 is `t1`: T2 lasts until READY has been
// seen on as many T2 clocks as the cycle needs (two on the XT's I/O).
uint8_t wait_clocks_of(const BusUnit& bus, uint64_t t1, CycleKind kind)
{
    const uint32_t needed = is_io(kind) ? 1 + XT_IO_WAIT_CLOCKS : 1;
    if (bus.not_ready_last < t1 + 1)
        return static_cast<uint8_t>(needed - 1);
    uint64_t clock = t1 + 1;
    for (uint32_t ready = 0;; ++clock) {
        if (clock >= bus.not_ready_first && clock <= bus.not_ready_last)
            clock = bus.not_ready_last + 1;
        if (++ready == needed)
            break;
    }
    return static_cast<uint8_t>(clock - (t1 + 1));
}

// The cycle chosen on `clock` starts.
void start_cycle(BusUnit& bus, uint64_t clock, bool at_t3, CycleKind kind)
{
    if (bus.refresh_request_clock != NEVER_CLOCK && bus.refresh_request_clock + 2 <= clock + 1)
        refresh_by(bus, bus.current.kind == CycleKind::none ? 0 : bus.current.t1_clock + 2 + bus.current.wait_clocks,
                   clock + 1);
    bus.last_choice_clock = clock;
    BusCycle next;
    next.t1_clock = clock + 2;
    next.wait_clocks = wait_clocks_of(bus, next.t1_clock, kind);
    next.kind = kind;
    next.bytes = kind == CycleKind::fetch ? next_fetch_bytes(bus) : 1;
    bus.previous = bus.current;
    bus.current = next;
    bus.idle_settled = false;
    bus.chained = at_t3;
    bus.current_t3_decided = false;
    bus.decided_before = clock + 1;
    if (kind == CycleKind::fetch) {
        bus.fetch_odd = false;
        for (uint32_t i = 0; i < next.bytes; ++i) {
            bus.arrival_clock[(bus.head + bus.count) % QUEUE_RING] = next.t1_clock + 3 + next.wait_clocks;
            ++bus.count;
        }
    } else {
        bus.request = CycleKind::none;
        bus.granted = next;
    }
}

// The decision on `clock`; true when it chose a cycle.
inline bool choose(BusUnit& bus, uint64_t clock, bool at_t3)
{
    if (bus.request != CycleKind::none) {
        start_cycle(bus, clock, at_t3, bus.request);
        return true;
    }
    if (!fetch_wanted(bus, clock, at_t3))
        return false;
    start_cycle(bus, clock, at_t3, CycleKind::fetch);
    return true;
}

// Takes decisions before `limit` until one chooses a cycle (true) or none
// is left (false; with no limit, only when nothing can ever be chosen).
bool next_choice(BusUnit& bus, uint64_t limit)
{
    if (!bus.current_t3_decided) {
        const uint64_t t3 = bus.current.t1_clock + 2 + bus.current.wait_clocks;
        if (t3 >= limit)
            return false;
        bus.current_t3_decided = true;
        bus.decided_before = t3 + 1;
        // A fetch held in T2 that was to fill the queue lets this decision
        // pass if a place has come free since.
        const uint32_t filled = bus.queue_bytes - bus.current.bytes;
        const bool filling = bus.current.kind == CycleKind::fetch && bus.current.wait_clocks != 0 &&
                             places_held(bus, bus.current.t1_clock + 2) == filled;
        if (!(filling && places_held(bus, t3) < filled) && choose(bus, t3, true))
            return true;
    }
    // Idle: what a decision sees changes only on the first idle clock
    // after a fetch (not the queue's last place), the next one, and the
    // clock a taken byte frees its place.
    if (bus.idle_settled) {
        if (limit != NEVER_CLOCK)
            bus.decided_before = std::max(bus.decided_before, limit);
        return false;
    }
    const uint64_t first =
        std::max(bus.decided_before, bus.current.kind == CycleKind::none ? 0 : end_of(bus.current));
    if (first >= limit)
        return false;
    if (choose(bus, first, false))
        return true;
    if (first + 1 < limit && choose(bus, first + 1, false))
        return true;
    const uint64_t freed = bus.last_take_clock == NEVER_CLOCK ? 0 : bus.last_take_clock + 1;
    // (The refresh does not change what an idle bus decides.)
    if (freed > first + 1 && freed < limit && choose(bus, freed, false))
        return true;
    bus.idle_settled = first + 1 < limit && freed < limit;
    if (limit != NEVER_CLOCK)
        bus.decided_before = std::max(bus.decided_before, limit);
    return false;
}

// The kind of the last cycle whose T4 has passed by `clock`.
CycleKind last_done(const BusUnit& bus, uint64_t clock)
{
    if (bus.current.kind != CycleKind::none && bus.current.t1_clock + 3 + bus.current.wait_clocks < clock)
        return bus.current.kind;
    return bus.previous.kind;
}

// The EU waits while a cycle is being started (status out, T1, T2): with
// the EU setting a transfer up, no other cycle can be chosen meanwhile, so
// that is until the T3 of the cycle on the bus.
void wait_out_address(BusUnit& bus)
{
    const BusPhase p = eu_bus_phase(bus);
    if (p != BusPhase::t1 && p != BusPhase::t2 && p != BusPhase::t4_status && p != BusPhase::idle_status)
        return;
    if (bus.request == CycleKind::none) {
        bus.eu_clock = bus.current.t1_clock + 2 + bus.current.wait_clocks;
        return;
    }
    for (;;) {
        const BusPhase p = eu_bus_phase(bus);
        if (p != BusPhase::t1 && p != BusPhase::t2 && p != BusPhase::t4_status && p != BusPhase::idle_status)
            return;
        ++bus.eu_clock;
    }
}

constexpr uint32_t bit(BusPhase p) { return 1u << static_cast<uint32_t>(p); }
constexpr uint32_t STARTING = bit(BusPhase::t1) | bit(BusPhase::t4_status) | bit(BusPhase::idle_status);
constexpr uint32_t RUNNING = STARTING | bit(BusPhase::t3) | bit(BusPhase::t4);

// The microcode's preparation of a transfer: from its first clock no fetch
// is chosen; it waits by the phase it finds the bus in.
void set_up(BusUnit& bus, EuRequest request)
{
    const BusPhase b = eu_bus_phase(bus);
    const uint32_t in = bit(b);
    const bool after_fetch = last_done(bus, bus.eu_clock) == CycleKind::fetch;
    bus.transfer_starting = true;
    bus.idle_settled = false;
    // Each microcode line finds the bus ready for it in some phases (and
    // still works `ready_clocks` there); elsewhere it works `before_wait`
    // clocks and waits until the address of the cycle on the bus is out.
    // Then it works `after` clocks before it posts its request.
    bool ready = false;
    uint32_t ready_clocks = 0, before_wait = 1, after = 1;
    switch (request) {
    case EuRequest::operand:
        ready = (in & (RUNNING | bit(BusPhase::idle) | bit(BusPhase::idle_first))) != 0;
        ready_clocks = b == BusPhase::t4 ? 1 : 0;
        after = 2;
        break;
    case EuRequest::store:
        ready = (in & RUNNING) != 0;
        ready_clocks = b == BusPhase::t4 ? (after_fetch ? 1 : 2) : 0;
        break;
    case EuRequest::stack:
        ready = (in & (RUNNING | bit(BusPhase::idle) | bit(BusPhase::idle_second))) != 0 ||
                (b == BusPhase::idle_first && !after_fetch);
        after = 2;
        break;
    case EuRequest::second_pointer:
        ready = (in & (RUNNING | bit(BusPhase::idle) | bit(BusPhase::idle_first))) != 0;
        ready_clocks = b == BusPhase::t4 && after_fetch ? 2 : 1;
        break;
    case EuRequest::direct:
        eu_work(bus, 1);
        ready = (in & RUNNING) != 0;
        before_wait = 0;
        break;
    case EuRequest::short_read:
        ready = (in & (STARTING | bit(BusPhase::idle_first))) != 0;
        ready_clocks = b == BusPhase::t1 || (b == BusPhase::idle_first && !after_fetch) ? 0 : 1;
        before_wait = 0;
        after = 2;
        break;
    case EuRequest::port_dx:
        ready = (in & (STARTING | bit(BusPhase::idle_first) | bit(BusPhase::idle_second))) != 0;
        ready_clocks = b == BusPhase::idle_first ? 2 : 1;
        before_wait = 0;
        break;
    case EuRequest::far_call:
        ready = (in & (STARTING | bit(BusPhase::t3))) != 0;
        after = 5;
        break;
    case EuRequest::breakpoint:
        ready = (in & (bit(BusPhase::t3) | bit(BusPhase::t4) | bit(BusPhase::t4_status) | bit(BusPhase::idle_status) |
                       bit(BusPhase::idle_first))) != 0;
        if (ready) {
            // Fetches are held back only from the clock after.
            bus.transfer_starting = false;
            eu_work(bus, 1);
            decide_before(bus, bus.eu_clock);
            bus.transfer_starting = true;
        }
        before_wait = 0;
        after = 2;
        break;
    }
    if (ready) {
        eu_work(bus, ready_clocks);
    } else {
        eu_work(bus, before_wait);
        wait_out_address(bus);
    }
    eu_work(bus, after);
}

// The EU's request is posted on its clock; it waits until the bus has
// chosen it, and for any earlier request of its own first.
void post_and_wait(BusUnit& bus, CycleKind kind)
{
    decide_before(bus, bus.eu_clock);
    if (bus.request != CycleKind::none) {
        while (bus.request != CycleKind::none && next_choice(bus, NEVER_CLOCK)) {
        }
        bus.eu_clock = std::max(bus.eu_clock, bus.granted.t1_clock);
        decide_before(bus, bus.eu_clock);
    }
    bus.transfer_starting = false;
    bus.request = kind;
    bus.idle_settled = false;
    while (bus.request != CycleKind::none && next_choice(bus, NEVER_CLOCK)) {
    }
    bus.eu_clock = std::max(bus.eu_clock, bus.granted.t1_clock);
}

uint64_t t3_of(const BusCycle& c) { return c.t1_clock + 2 + c.wait_clocks; }

}  // namespace

void decide_pending(BusUnit& bus, uint64_t clock)
{
    while (next_choice(bus, clock)) {
    }
}

BusPhase phase_at(const BusUnit& bus, uint64_t clock)
{
    const BusCycle& c = bus.current;
    if (c.kind == CycleKind::none)
        return BusPhase::idle;
    if (clock >= c.t1_clock)
        return phase_in(c, clock);
    if (clock + 1 == c.t1_clock)
        return bus.chained ? BusPhase::t4_status : BusPhase::idle_status;
    if (bus.previous.kind == CycleKind::none)
        return BusPhase::idle;
    return phase_in(bus.previous, clock);
}

BusPhase eu_bus_phase(BusUnit& bus)
{
    decide_before(bus, bus.eu_clock);
    return phase_at(bus, bus.eu_clock);
}

uint64_t eu_take(BusUnit& bus)
{
    decide_before(bus, bus.eu_clock);
    while (bus.count == 0 && next_choice(bus, NEVER_CLOCK)) {
    }
    bus.eu_clock = std::max(bus.eu_clock, bus.arrival_clock[bus.head] + 1);
    bus.head = (bus.head + 1) % QUEUE_RING;
    --bus.count;
    bus.last_take_clock = bus.eu_clock;
    for (uint32_t k = QUEUE_BYTES_MAX - 1; k != 0; --k)
        bus.recent_takes[k] = bus.recent_takes[k - 1];
    bus.recent_takes[0] = bus.eu_clock;
    bus.idle_settled = false;
    return bus.eu_clock;
}

void eu_set_prefetching(BusUnit& bus, bool on)
{
    decide_before(bus, bus.eu_clock);
    bus.prefetching = on;
    bus.idle_settled = false;
}

// A transfer of `bytes` takes two cycles only for a word that the bus
// moves a byte at a time.
inline bool two_cycles(const BusUnit& bus, uint32_t bytes, bool odd) { return bytes == 2 && (bus.bus_bytes == 1 || odd); }

void eu_read(BusUnit& bus, EuRequest request, CycleKind kind, uint32_t bytes, bool odd)
{
    set_up(bus, request);
    post_and_wait(bus, kind);
    if (two_cycles(bus, bytes, odd)) {
        // The second byte is asked for at the first's T1: the bus takes it
        // at the first's T3.
        decide_before(bus, bus.eu_clock);
        bus.request = kind;
        bus.idle_settled = false;
        while (bus.request != CycleKind::none && next_choice(bus, NEVER_CLOCK)) {
        }
    }
    bus.eu_clock = std::max(bus.eu_clock, t3_of(bus.granted));
}

void eu_write(BusUnit& bus, EuRequest request, CycleKind kind, uint32_t bytes, bool odd)
{
    set_up(bus, request);
    post_and_wait(bus, kind);
    if (two_cycles(bus, bytes, odd))
        post_and_wait(bus, kind);
    bus.eu_clock = std::max(bus.eu_clock, t3_of(bus.granted));
}

void eu_post(BusUnit& bus, CycleKind kind) { post_and_wait(bus, kind); }

void eu_wait_granted_t3(BusUnit& bus) { bus.eu_clock = std::max(bus.eu_clock, t3_of(bus.granted)); }

void eu_wait_bus_quiet(BusUnit& bus, IdleFrom from)
{
    decide_before(bus, bus.eu_clock);
    if (!bus.prefetching && bus.request == CycleKind::none) {
        // Nothing more will be chosen: the bus runs down.
        if (bus.current.kind != CycleKind::none)
            bus.eu_clock = std::max(bus.eu_clock, end_of(bus.current) + static_cast<uint64_t>(from));
        return;
    }
    for (;;) {
        const BusPhase p = eu_bus_phase(bus);
        const bool quiet = p == BusPhase::idle || (p == BusPhase::idle_second && from != IdleFrom::third) ||
                           (p == BusPhase::idle_first && from == IdleFrom::first);
        if (quiet && bus.request == CycleKind::none)
            return;
        ++bus.eu_clock;
    }
}

void eu_wait_address_out(BusUnit& bus) { wait_out_address(bus); }

void eu_flush(BusUnit& bus, bool odd)
{
    decide_before(bus, bus.eu_clock);
    bus.fetch_odd = odd && bus.bus_bytes == 2;
    bus.count = 0;
    bus.head = 0;
    bus.last_take_clock = NEVER_CLOCK;
    for (uint64_t& taken : bus.recent_takes)
        taken = NEVER_CLOCK;
    bus.idle_settled = false;
    eu_work(bus, 1);
    eu_set_prefetching(bus, true);
}

void eu_jump(BusUnit& bus, bool odd)
{
    eu_set_prefetching(bus, false);
    eu_work(bus, 3);
    eu_wait_bus_quiet(bus);
    eu_work(bus, 2);
    eu_flush(bus, odd);
}

void set_geometry_8086(BusUnit& bus)
{
    bus.queue_bytes = QUEUE_BYTES_8086;
    bus.bus_bytes = 2;
}

void set_refresh(BusUnit& bus, uint64_t first_clock, uint32_t period_clocks)
{
    // Decisions before the EU's clock are past: they saw the refresh as it
    // was (a run through the instruction cache has taken them already).
    decide_before(bus, bus.eu_clock);
    bus.refresh_request_clock = period_clocks == 0 ? NEVER_CLOCK : first_clock;
    bus.refresh_period_clocks = period_clocks;
}

void eu_lock(BusUnit& bus, bool on)
{
    decide_before(bus, bus.eu_clock);
    if (on) {
        bus.lock_from = bus.eu_clock;
        bus.lock_until = NEVER_CLOCK;
    } else {
        bus.lock_until = bus.eu_clock;
    }
}

void eu_idle_until(BusUnit& bus, uint64_t clock) { bus.eu_clock = std::max(bus.eu_clock, clock); }

}  // namespace sim
