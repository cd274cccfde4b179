#include "sim/pc.h"

#include "machine/pc_services.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdlib>

namespace sim {

Pc::Pc(const PcConfig& config)
    : port61_(config.port61),
      rtc_(config.rtc_start_date, config.rtc_start_seconds, config.rtc_stopped),
      dos_(config.rtc_start_date, config.free_bytes, config.read_error_at, config.break_at),
      services_enable_interrupts_(config.services_enable_interrupts)
{
    if (!config.refresh_timer)
        pit_.stop_channel1();
    // Every vector points at the BIOS's dummy IRET, vector 8 at the BIOS
    // timer handler.
    for (unsigned v = 0; v < 256; ++v)
        memory_.write_far(vector_linear(static_cast<uint8_t>(v)), BIOS_DUMMY_IRET);
    memory_.write_far(vector_linear(TIMER_VECTOR), BIOS_TIMER_HANDLER);
    memory_.write_far(vector_linear(INT_CTRL_C), DOS_DEFAULT_BREAK_HANDLER);
    // The BIOS set its tick count from the real-time clock at boot (and DOS
    // its date).
    set_bios_ticks(static_cast<uint32_t>(uint64_t{rtc_.seconds_since_midnight(clock_)} * PIT_CLOCK_HZ / BIOS_TICK_PERIOD_CLOCKS));
    set_model_byte(config.model_byte);
    pit_.set_gate2(0, (port61_ & PORT_B_TIMER2_GATE) != 0);
    recompute_next_event();
}

// ---- Events and interrupts ---------------------------------------------------

void Pc::recompute_next_event()
{
    next_event_ = std::min(pit_.next_irq0_clocks(), periodic_next_);
    if (can_take_irq0())
        next_event_ = 0;
}

void Pc::run_events()
{
    for (;;) {
        if (pit_.next_irq0_clocks() <= clock_) {
            pit_.irq0_edge_passed();
            pic_.request();
            continue;
        }
        if (periodic_next_ <= clock_) {
            periodic_next_ += periodic_interval_;
            periodic_(periodic_context_, clock_);
            continue;
        }
        if (can_take_irq0()) {
            take_irq0();
            continue;
        }
        break;
    }
    recompute_next_event();
}

void Pc::attach_processor()
{
    processor_ = true;
    if_ = false;
    recompute_next_event();
}

bool Pc::vector8_native() const
{
    const FarPtr handler = memory_.read_far(vector_linear(TIMER_VECTOR));
    return far_equal(handler, BIOS_TIMER_HANDLER) || far_equal(handler, BIOS_DUMMY_IRET);
}

void Pc::accept_irq0()
{
    if (vector8_native()) {
        const bool saved_if = if_;
        if_ = true;  // the processor accepted it: interrupts were enabled
        take_irq0();
        if_ = saved_if;
        recompute_next_event();
        return;
    }
    pic_.acknowledge();
    ++irq0_taken_;
    if (observed_)
        record(EventKind::irq, 0, 0);
    recompute_next_event();
}

void Pc::dos_call(uint8_t ah)
{
    const ServiceScope scope = service_enter(SeamKind::dos_call, INT_DOS, ah, 0);
    service_leave(scope);
}

void Pc::take_irq0()
{
    pic_.acknowledge();
    ++irq0_taken_;
    idle_without_interrupt_ = 0;
    clock_ += INTERRUPT_CLOCKS;
    const bool saved_if = if_;
    if_ = false;
    if (observed_)
        record(EventKind::irq, 0, 0);

    const FarPtr handler = memory_.read_far(vector_linear(TIMER_VECTOR));
    const uint16_t entry = static_cast<uint16_t>(handler.offset - INTERRUPT_ENTRY_OFFSET);
    if (handler.segment == PROGRAM_SEGMENT && entry % INTERRUPT_ENTRY_STRIDE == 0 &&
        entry / INTERRUPT_ENTRY_STRIDE < entries_.size()) {
        entries_[entry / INTERRUPT_ENTRY_STRIDE]();
    } else if (far_equal(handler, BIOS_TIMER_HANDLER)) {
        bios_timer_handler();
    } else if (!far_equal(handler, BIOS_DUMMY_IRET)) {
        fail("IRQ 0 taken with vector 8 at %04X:%04X, which is neither the BIOS timer handler nor an "
             "interrupt entry of the program",
             handler.segment, handler.offset);
    }
    if_ = saved_if;  // IRET
}

void Pc::bios_timer_handler()
{
    clock_ += BIOS_TICK_CLOCKS;
    uint32_t ticks = bios_ticks() + 1;
    if (ticks >= TICKS_PER_DAY) {
        ticks = 0;
        memory_.write8(BDA_MIDNIGHT_FLAG_LINEAR, 1);
    }
    set_bios_ticks(ticks);
    pic_.command(PIC_EOI);
}

void Pc::enable_interrupts()
{
    enter(SeamKind::enable_interrupts, 0, 0, 0);
    if_ = true;
    if (pic_.deliverable())
        run_events();
}

void Pc::idle()
{
    enter(SeamKind::idle, 0, 0, 0);
    if (++idle_without_interrupt_ > IDLE_HANG_LIMIT || next_event_ == NEVER) {
        const std::string problem = wait_problem(if_);
        if (!problem.empty())
            fail("%s", problem.c_str());
    }
    // The periodic callback (pacing, audio) only watches the machine: a
    // wait that reaches it first runs on to the timer's own event, so that
    // the program sees the same clocks with or without it.
    for (;;) {
        const bool watcher_first = periodic_next_ < pit_.next_irq0_clocks() && pit_.next_irq0_clocks() != NEVER &&
                                   !can_take_irq0();
        if (clock_ < next_event_)
            clock_ = next_event_;
        run_events();
        if (!watcher_first)
            break;
    }
}

std::string Pc::wait_problem(bool interrupt_flag) const
{
    if (!interrupt_flag || pic_.in_service() || (pic_.mask() & PIC_MASK_IRQ0) != 0)
        return std::string("the program waits for an interrupt that cannot come (") +
               (!interrupt_flag    ? "interrupts disabled"
                : pic_.in_service() ? "IRQ 0 still in service, no end of interrupt was sent"
                                    : "IRQ 0 masked") +
               "): it would wait for ever";
    if (pit_.next_irq0_clocks() == NEVER)
        return "the program waits for the timer, but timer channel 0 is stopped (control word without a count)";
    return "";
}

void Pc::advance(uint64_t clocks)
{
    spend(clocks);
}

void Pc::spend(uint64_t clocks)
{
    uint64_t remaining = clocks;
    for (;;) {
        if (clock_ >= next_event_)
            run_events();
        if (remaining == 0)
            break;
        const uint64_t step = std::min(remaining, next_event_ - clock_);
        clock_ += step;
        remaining -= step;
    }
}

void Pc::raise_irq0()
{
    pic_.request();
    recompute_next_event();
}

void Pc::raise_irq0_at_call(uint64_t index)
{
    irq0_at_calls_.push_back(index);
    update_observed();
}

void Pc::set_seam_hook(std::function<void(const SeamCall&)> hook)
{
    hook_ = std::move(hook);
    update_observed();
}

void Pc::update_observed()
{
    observed_ = hook_ != nullptr || !irq0_at_calls_.empty() || recording_ || trace_ != nullptr;
}

void Pc::observe(SeamKind kind, uint16_t port, uint8_t value, uint8_t vector)
{
    if (!irq0_at_calls_.empty()) {
        auto it = std::find(irq0_at_calls_.begin(), irq0_at_calls_.end(), seam_calls_);
        if (it != irq0_at_calls_.end()) {
            irq0_at_calls_.erase(it);
            raise_irq0();
            update_observed();
        }
    }
    if (hook_)
        hook_(SeamCall{seam_calls_, clock_, kind, port, value, vector});
}

void Pc::set_periodic(uint64_t interval_clocks, void (*callback)(void*, uint64_t), void* context)
{
    if (callback == nullptr || interval_clocks == 0) {
        periodic_ = nullptr;
        periodic_next_ = NEVER;
    } else {
        periodic_ = callback;
        periodic_context_ = context;
        periodic_interval_ = interval_clocks;
        periodic_next_ = (clock_ / interval_clocks + 1) * interval_clocks;
    }
    recompute_next_event();
}

// ---- Ports -------------------------------------------------------------------

uint8_t Pc::read_other_port(uint16_t port)
{
    switch (port) {
    case port::PIC_MASK:
        return pic_.mask();
    default:
        // Counter reads and everything else are not modelled: an empty bus.
        return 0xFF;
    }
}

void Pc::write_other_port(uint16_t port, uint8_t value)
{
    switch (port) {
    case port::PIT_CHANNEL0:
        pit_.write_counter(clock_, 0, value);
        recompute_next_event();
        break;
    case port::PIT_CHANNEL1:
        pit_.write_counter(clock_, 1, value);
        break;
    case port::PIT_CONTROL:
        if (!pit_.write_control(clock_, value))
            fail("8254 control word %02Xh asks for a mode the timer model does not have", value);
        recompute_next_event();
        break;
    case port::SYSTEM_CONTROL_B:
        write_port61(value);
        break;
    case port::PIC_MASK:
        pic_.write_data(value);
        recompute_next_event();
        break;
    default:
        break;
    }
}

void Pc::pic_command(uint8_t value)
{
    if (pic_.command(value) && can_take_irq0())
        next_event_ = 0;
}

void Pc::write_port61(uint8_t value)
{
    pit_.settle(clock_);
    port61_ = value;
    pit_.set_gate2(clock_, (value & PORT_B_TIMER2_GATE) != 0);
    if (speaker_listener_ != nullptr) {
        const bool level = (value & PORT_B_SPEAKER_DATA) != 0 && pit_.out2(clock_);
        speaker_changed(clock_, level);
    }
}

bool Pc::speaker_high()
{
    return (port61_ & PORT_B_SPEAKER_DATA) != 0 && pit_.out2(clock_);
}

void Pc::set_speaker_listener(LevelListener listener, void* context)
{
    pit_.settle(clock_);
    speaker_listener_ = listener;
    speaker_context_ = context;
    speaker_level_ = speaker_high();
    pit_.set_out2_listener(listener != nullptr ? &Pc::on_out2 : nullptr, this);
}

void Pc::on_out2(void* context, uint64_t clock, bool high)
{
    Pc* pc = static_cast<Pc*>(context);
    if ((pc->port61_ & PORT_B_SPEAKER_DATA) != 0)
        pc->speaker_changed(clock, high);
}

void Pc::speaker_changed(uint64_t clock, bool high)
{
    if (high == speaker_level_)
        return;
    speaker_level_ = high;
    speaker_listener_(speaker_context_, clock, high);
}

// ---- BIOS and DOS services -------------------------------------------------------

Pc::ServiceScope Pc::service_enter(SeamKind kind, uint8_t interrupt, uint8_t ah, uint8_t vector)
{
    enter(kind, 0, ah, vector);
    // DOS looks for a Ctrl-C before it does anything, and after INT 23h
    // returns it starts the call afresh. (An emulated processor issues the
    // guest's INT 23h itself, before it calls here.)
    if (interrupt == INT_DOS && dos_.break_due(clock_) && !processor_ && take_pending_break())
        issue_break();
    ServiceScope scope{if_, interrupt == INT_DOS};
    if (observed_)
        record(EventKind::int_call, interrupt, ah);
    if (scope.dos) {
        if (dos_depth_ > 0) {
            ++dos_reentries_;
            if (trace_ != nullptr)
                trace_line("reenter", interrupt, 2, ah);
        }
        ++dos_depth_;
    }
    if (services_enable_interrupts_) {
        if_ = true;
        if (pic_.deliverable())
            run_events();
    }
    return scope;
}

bool Pc::take_pending_break()
{
    if (!dos_.take_break(clock_))
        return false;
    if (observed_) {
        if (recording_)
            events_.push_back(Event{clock_, EventKind::int_call, INT_CTRL_C, 0});
        if (trace_ != nullptr)
            trace_line("int", INT_CTRL_C, 2, -1);
    }
    return true;
}

void Pc::issue_break()
{
    const FarPtr handler = memory_.read_far(vector_linear(INT_CTRL_C));
    if (far_equal(handler, DOS_DEFAULT_BREAK_HANDLER))
        throw ProgramTerminated{clock_, INT_CTRL_C};
    clock_ += INTERRUPT_CLOCKS;
    const uint16_t entry = static_cast<uint16_t>(handler.offset - INTERRUPT_ENTRY_OFFSET);
    if (handler.segment == PROGRAM_SEGMENT && entry % INTERRUPT_ENTRY_STRIDE == 0 &&
        entry / INTERRUPT_ENTRY_STRIDE < entries_.size()) {
        const bool saved_if = if_;
        if_ = false;
        ++breaks_handled_;
        entries_[entry / INTERRUPT_ENTRY_STRIDE]();
        if_ = saved_if;  // IRET
    } else if (!far_equal(handler, BIOS_DUMMY_IRET)) {
        fail("Ctrl-C with vector 23h at %04X:%04X, which is neither DOS's handler nor an interrupt entry of "
             "the program",
             handler.segment, handler.offset);
    }
}

void Pc::service_leave(const ServiceScope& scope)
{
    if (scope.dos)
        --dos_depth_;
    if_ = scope.saved_if;
    recompute_next_event();
}

FarPtr Pc::get_vector(uint8_t vector)
{
    const ServiceScope scope = service_enter(SeamKind::get_vector, INT_DOS, DOS_GET_VECTOR, vector);
    const FarPtr handler = memory_.read_far(vector_linear(vector));
    service_leave(scope);
    return handler;
}

void Pc::set_vector(uint8_t vector, FarPtr handler)
{
    const ServiceScope scope = service_enter(SeamKind::set_vector, INT_DOS, DOS_SET_VECTOR, vector);
    memory_.write_far(vector_linear(vector), handler);
    service_leave(scope);
}

bool Pc::set_time(uint8_t hours, uint8_t minutes, uint8_t seconds, uint8_t hundredths)
{
    const ServiceScope scope = service_enter(SeamKind::set_time, INT_DOS, DOS_SET_TIME, 0);
    uint32_t ticks = 0;
    const bool accepted =
        dos_.set_time(clock_, DosTime{hours, minutes, seconds, hundredths}, midnight_flag() != 0, &ticks);
    if (accepted) {
        // DOS read its clock first, which cleared the flag.
        set_bios_ticks(ticks);
        memory_.write8(BDA_MIDNIGHT_FLAG_LINEAR, 0);
    }
    service_leave(scope);
    return accepted;
}

bool Pc::read_rtc_date(RtcDateReading* reading)
{
    const ServiceScope scope = service_enter(SeamKind::read_rtc_date, INT_BIOS_TIME, BIOS_READ_RTC_DATE, 0);
    const bool running = !rtc_.stopped();
    if (running)
        *reading = rtc_.date_reading(clock_);
    service_leave(scope);
    return running;
}

bool Pc::set_date(uint16_t year, uint8_t month, uint8_t day)
{
    const ServiceScope scope = service_enter(SeamKind::set_date, INT_DOS, DOS_SET_DATE, 0);
    const bool accepted = dos_.set_date(clock_, DosDate{year, month, day});
    if (accepted)
        memory_.write8(BDA_MIDNIGHT_FLAG_LINEAR, 0);  // the new date replaces the flagged day
    service_leave(scope);
    return accepted;
}

bool Pc::read_rtc(RtcReading* reading)
{
    const ServiceScope scope = service_enter(SeamKind::read_rtc, INT_BIOS_TIME, BIOS_READ_RTC_TIME, 0);
    const bool running = !rtc_.stopped();
    if (running)
        *reading = rtc_.time_reading(clock_);
    service_leave(scope);
    return running;
}

bool Pc::alloc(uint32_t bytes, FarPtr* block)
{
    const ServiceScope scope = service_enter(SeamKind::alloc, INT_DOS, DOS_ALLOCATE, 0);
    uint16_t segment = 0;
    const bool ok = dos_.allocate(bytes, &segment);
    if (ok)
        *block = FarPtr{0, segment};
    service_leave(scope);
    return ok;
}

bool Pc::free(FarPtr block)
{
    const ServiceScope scope = service_enter(SeamKind::free, INT_DOS, DOS_FREE, 0);
    const bool freed = dos_.release(block.segment);
    service_leave(scope);
    return freed;
}

int Pc::file_open(const char* path)
{
    const ServiceScope scope = service_enter(SeamKind::file_open, INT_DOS, DOS_OPEN, 0);
    const int handle = dos_.open(path);
    service_leave(scope);
    return handle;
}

int32_t Pc::file_read(int handle, FarPtr dest, uint16_t bytes)
{
    const ServiceScope scope = service_enter(SeamKind::file_read, INT_DOS, DOS_READ, 0);
    std::vector<uint8_t> data(bytes);
    const int32_t got = dos_.read(handle, data.data(), bytes);
    if (got >= 0) {
        // The disk takes its time; the bytes are in memory when DOS returns.
        spend(read_clocks(static_cast<uint64_t>(got)));
        memory_.write_block(far_linear(dest), data.data(), static_cast<size_t>(got));
    }
    service_leave(scope);
    return got;
}

bool Pc::file_close(int handle)
{
    const ServiceScope scope = service_enter(SeamKind::file_close, INT_DOS, DOS_CLOSE, 0);
    const bool closed = dos_.close(handle);
    service_leave(scope);
    return closed;
}

void Pc::console_write(const char* text, size_t bytes, uint8_t ah)
{
    const ServiceScope scope = service_enter(SeamKind::console, INT_DOS, ah, 0);
    dos_.write_console(text, bytes);
    service_leave(scope);
}

FarPtr Pc::interrupt_entry(void (*handler)())
{
    enter(SeamKind::interrupt_entry, 0, 0, 0);
    size_t i = 0;
    while (i < entries_.size() && entries_[i] != handler)
        ++i;
    if (i == entries_.size()) {
        if (INTERRUPT_ENTRY_OFFSET + (i + 1) * INTERRUPT_ENTRY_STRIDE > 0x10000)
            fail("no room for another interrupt entry");
        entries_.push_back(handler);
    }
    return FarPtr{static_cast<uint16_t>(INTERRUPT_ENTRY_OFFSET + i * INTERRUPT_ENTRY_STRIDE), PROGRAM_SEGMENT};
}

// ---- Records -------------------------------------------------------------------

void Pc::record_events(bool on)
{
    recording_ = on;
    update_observed();
}

void Pc::set_trace(std::FILE* file)
{
    trace_ = file;
    update_observed();
}

void Pc::record(EventKind kind, uint16_t number, uint8_t value)
{
    if (recording_)
        events_.push_back(Event{clock_, kind, number, value});
    if (trace_ == nullptr)
        return;
    switch (kind) {
    case EventKind::out:
        trace_line("out", number, 4, value);
        break;
    case EventKind::irq:
        trace_line("irq", number, 0, -1);
        break;
    case EventKind::int_call:
        trace_line("int", number, 2, value);
        break;
    }
}

// "<clock> <word> <number> [<value>]": the clock in decimal, the number in
// `digits` lower-case hex digits (decimal when 0), the value in two hex
// digits when not negative. Formatted by hand: a trace runs to millions of
// lines.
void Pc::trace_line(const char* word, unsigned number, int digits, int value)
{
    static const char hex[] = "0123456789abcdef";
    char line[64];
    char* p = std::to_chars(line, line + 24, clock_).ptr;
    *p++ = ' ';
    while (*word != '\0')
        *p++ = *word++;
    *p++ = ' ';
    if (digits == 0) {
        p = std::to_chars(p, p + 12, number).ptr;
    } else {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            *p++ = hex[(number >> shift) & 0xF];
    }
    if (value >= 0) {
        *p++ = ' ';
        *p++ = hex[(value >> 4) & 0xF];
        *p++ = hex[value & 0xF];
    }
    *p++ = '\n';
    std::fwrite(line, 1, static_cast<size_t>(p - line), trace_);
}

std::string ProgramTerminated::message() const
{
    char text[96];
    std::snprintf(text, sizeof text, "ended by DOS at a Ctrl-C (INT %02Xh) at clock %llu", vector,
                  static_cast<unsigned long long>(clock));
    return text;
}

void Pc::fail(const char* format, ...) const
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw MachineFault{clock_, "simulated PC at clock " + std::to_string(clock_) + ": " + text};
}

}  // namespace sim
