#include "sim/pc.h"

#include "machine/pc_services.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdlib>

namespace sim {

Pc::Pc(const PcConfig& config)
    : time_limit_(config.time_limit),
      port61_(config.port61),
      rtc_(config.rtc_start_date, config.rtc_start_seconds, config.rtc_stopped),
      dos_(config.rtc_start_date, config.free_bytes, config.read_error_at, config.break_at),
      break_on_(!config.break_off),
      dos_sets_rtc_(config.dos_sets_rtc),
      floppy_(config.floppy),
      read_error_answer_(config.read_error_answer),
      floppy_motor_bits_(!config.motor_bits_elsewhere),
      services_enable_interrupts_(config.services_enable_interrupts)
{
    if (!config.refresh_timer)
        pit_.stop_channel1();
    // Every vector points at the BIOS's dummy IRET, vector 8 at the BIOS
    // timer handler.
    for (unsigned v = 0; v < 256; ++v)
        memory_.write_far(vector_linear(static_cast<uint8_t>(v)), BIOS_DUMMY_IRET);
    memory_.write_far(vector_linear(TIMER_VECTOR), BIOS_TIMER_HANDLER);
    memory_.write_far(vector_linear(KEYBOARD_VECTOR), BIOS_KEYBOARD_HANDLER);
    memory_.write_far(vector_linear(INT_CTRL_BREAK), DOS_CTRL_BREAK_HANDLER);
    memory_.write_far(vector_linear(INT_CTRL_C), DOS_DEFAULT_BREAK_HANDLER);
    memory_.write_far(vector_linear(INT_CRITICAL_ERROR), DOS_CRITICAL_ERROR_HANDLER);
    // DOS's handler and DOS's return from it as an emulated processor runs
    // them: an INT 21h there comes to the PC (sim/cpu.cpp), then IRET. A
    // block device's header: no next device, attribute 0.
    static const uint8_t dos_code[] = {0xCD, INT_DOS, 0xCF};
    memory_.write_block(far_linear(DOS_CRITICAL_ERROR_HANDLER), dos_code, sizeof dos_code);
    memory_.write_block(far_linear(DOS_CRITICAL_RETURN), dos_code, sizeof dos_code);
    memory_.write_far(far_linear(DOS_DISK_DEVICE_HEADER), FarPtr{0xFFFF, 0xFFFF});
    // An empty keyboard buffer.
    memory_.write16(bda_linear(BDA_KEYBOARD_HEAD), BDA_KEYBOARD_BUFFER);
    memory_.write16(bda_linear(BDA_KEYBOARD_TAIL), BDA_KEYBOARD_BUFFER);
    for (const TypedKey& typed : config.keys)
        keyboard_.type(typed.clock, typed.key);
    // The BIOS set its tick count from the real-time clock at boot (and DOS
    // its date).
    set_bios_ticks(static_cast<uint32_t>(uint64_t{rtc_.seconds_since_midnight(clock_)} * PIT_CLOCK_HZ / BIOS_TICK_PERIOD_CLOCKS));
    set_model_byte(config.model_byte);
    pit_.set_gate2(0, (port61_ & PORT_B_TIMER2_GATE) != 0);
    recompute_next_event();
}

namespace {

// What a control word the 8254 model refuses asks for, and what the model
// has instead (sim/pit.h): "channel 2 in mode 3 (square wave); the model
// runs channel 2 in mode 0 only". A square wave on channel 2 is the usual
// beep a program may leave behind.
std::string unmodelled_control_text(uint8_t value)
{
    static const char* const MODE_NAMES[] = {"interrupt on terminal count", "one-shot",    "rate generator",
                                             "square wave",                 "software strobe", "hardware strobe"};
    const unsigned channel = value >> pit_control::SELECT_SHIFT;
    unsigned mode = (value >> pit_control::MODE_SHIFT) & 0x07;
    if (mode >= 6)
        mode -= 4;
    if ((value & pit_control::BCD) != 0)
        return "BCD counting; the model counts in binary only";
    return "channel " + std::to_string(channel) + " in mode " + std::to_string(mode) + " (" + MODE_NAMES[mode] +
           "); the model runs " + (channel == 0 ? "channel 0 in modes 2 and 3" : "channel 2 in mode 0") + " only";
}

}  // namespace

// ---- Events and interrupts ---------------------------------------------------

void Pc::recompute_next_event()
{
    next_event_ = std::min({pit_.next_irq0_clocks(), keyboard_.next_clock(), periodic_next_, time_limit_});
    if (can_take_irq())
        next_event_ = 0;
}

void Pc::run_events()
{
    if (clock_ >= time_limit_)
        fail("the run reached its limit of %.3f s of virtual time, and was stopped there",
             static_cast<double>(time_limit_) / PIT_CLOCK_HZ);
    for (;;) {
        if (pit_.next_irq0_clocks() <= clock_) {
            pit_.irq0_edge_passed();
            pic_.request();
            continue;
        }
        if (keyboard_.next_clock() <= clock_) {
            keyboard_.offer(clock_);
            pic_.request(1);
            continue;
        }
        if (periodic_next_ <= clock_) {
            periodic_next_ += periodic_interval_;
            periodic_(periodic_context_, clock_);
            continue;
        }
        if (can_take_irq()) {
            take_irq();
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

bool Pc::vector_native(uint8_t vector) const
{
    const FarPtr handler = memory_.read_far(vector_linear(vector));
    if (far_equal(handler, BIOS_DUMMY_IRET))
        return true;
    switch (vector) {
    case TIMER_VECTOR: return far_equal(handler, BIOS_TIMER_HANDLER);
    case KEYBOARD_VECTOR: return far_equal(handler, BIOS_KEYBOARD_HANDLER);
    case INT_CTRL_BREAK: return far_equal(handler, DOS_CTRL_BREAK_HANDLER);
    default: return false;
    }
}

int Pc::accept_irq()
{
    const int irq = pic_.next_irq();
    if (irq == NO_IRQ)
        return irq;
    if (vector_native(static_cast<uint8_t>(TIMER_VECTOR + irq))) {
        const bool saved_if = if_;
        if_ = true;  // the processor accepted it: interrupts were enabled
        take_irq();
        if_ = saved_if;
        recompute_next_event();
        return irq;
    }
    pic_.acknowledge();
    ++(irq == 0 ? irq0_taken_ : irq1_taken_);
    if (observed_)
        record(EventKind::irq, static_cast<uint16_t>(irq), 0);
    recompute_next_event();
    return irq;
}

bool Pc::take_guest_interrupt(uint8_t* vector)
{
    if (guest_interrupt_ == 0)
        return false;
    *vector = guest_interrupt_;
    guest_interrupt_ = 0;
    return true;
}

void Pc::dos_call(uint8_t ah)
{
    const ServiceScope scope = service_enter(SeamKind::dos_call, INT_DOS, ah, 0);
    service_leave(scope);
}

bool Pc::run_entry(FarPtr handler)
{
    const uint16_t entry = static_cast<uint16_t>(handler.offset - INTERRUPT_ENTRY_OFFSET);
    if (handler.segment != PROGRAM_SEGMENT || entry % INTERRUPT_ENTRY_STRIDE != 0 ||
        entry / INTERRUPT_ENTRY_STRIDE >= entries_.size())
        return false;
    const bool saved_if = if_;
    if_ = false;
    entries_[entry / INTERRUPT_ENTRY_STRIDE]();
    if_ = saved_if;  // IRET
    return true;
}

void Pc::take_irq()
{
    const int irq = pic_.acknowledge();
    ++(irq == 0 ? irq0_taken_ : irq1_taken_);
    idle_without_interrupt_ = 0;
    clock_ += INTERRUPT_CLOCKS;
    if (observed_)
        record(EventKind::irq, static_cast<uint16_t>(irq), 0);

    const uint8_t vector = static_cast<uint8_t>(TIMER_VECTOR + irq);
    const FarPtr handler = memory_.read_far(vector_linear(vector));
    if (run_entry(handler))
        return;
    const bool saved_if = if_;
    if_ = false;
    if (irq == 0 && far_equal(handler, BIOS_TIMER_HANDLER))
        bios_timer_handler();
    else if (irq == 1 && far_equal(handler, BIOS_KEYBOARD_HANDLER))
        bios_keyboard_handler();
    else if (!far_equal(handler, BIOS_DUMMY_IRET))
        fail("IRQ %d taken with vector %d at %04X:%04X, which is neither the BIOS %s handler nor an "
             "interrupt entry of the program",
             irq, vector, handler.segment, handler.offset, irq == 0 ? "timer" : "keyboard");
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
    const uint32_t count_at = bda_linear(BDA_MOTOR_COUNT);
    const uint8_t count = memory_.read8(count_at);
    if (count != 0) {
        memory_.write8(count_at, static_cast<uint8_t>(count - 1));
        if (count == 1) {
            const uint32_t status_at = bda_linear(BDA_MOTOR_STATUS);
            if (floppy_motor_bits_)
                memory_.write8(status_at, memory_.read8(status_at) & static_cast<uint8_t>(~MOTOR_STATUS_DRIVES));
            write_floppy_dor(FLOPPY_DOR_MOTORS_OFF);
        }
    }
    pic_.command(PIC_EOI);
}

void Pc::floppy_access()
{
    write_floppy_dor(FLOPPY_DOR_MOTORS_OFF | FLOPPY_DOR_MOTOR_A);
    const uint32_t status_at = bda_linear(BDA_MOTOR_STATUS);
    if (floppy_motor_bits_)
        memory_.write8(status_at, memory_.read8(status_at) | 0x01);
    memory_.write8(bda_linear(BDA_MOTOR_COUNT), MOTOR_WAIT_TICKS);
}

void Pc::write_floppy_dor(uint8_t value)
{
    if (observed_)
        record(EventKind::out, port::FLOPPY_DOR, value);
    floppy_dor_ = value;
}

// The BIOS's INT 9: the scan code from port 60h, the Ctrl and Shift states
// kept in 0040:0017, a make code's word into the buffer (none when it is
// full: the BIOS only beeps), Ctrl-Break as below, the end of interrupt.
void Pc::bios_keyboard_handler()
{
    clock_ += BIOS_KEY_CLOCKS;
    const uint8_t code = keyboard_.read_data();
    const uint64_t typed_at = keyboard_.data_typed_at();
    const uint32_t flags_at = bda_linear(BDA_KEYBOARD_FLAGS);
    uint8_t flags = memory_.read8(flags_at);
    const uint8_t scan = code & static_cast<uint8_t>(~SCAN_RELEASE);
    const bool release = (code & SCAN_RELEASE) != 0;
    const uint8_t shift_bits = 0x03;  // right and left Shift
    if (scan == SCAN_CTRL) {
        flags = release ? (flags & ~KEYBOARD_FLAG_CTRL) : (flags | KEYBOARD_FLAG_CTRL);
    } else if (scan == SCAN_LEFT_SHIFT || scan == SCAN_RIGHT_SHIFT) {
        const uint8_t bit = scan == SCAN_LEFT_SHIFT ? 0x02 : 0x01;
        flags = release ? (flags & ~bit) : (flags | bit);
    } else if (!release) {
        uint16_t word = 0;
        if (scan == SCAN_SCROLL_LOCK && (flags & KEYBOARD_FLAG_CTRL) != 0) {
            ctrl_break();
            put_key(typed_at, 0x0000);
        } else if (bios_key_word(scan, (flags & KEYBOARD_FLAG_CTRL) != 0, (flags & shift_bits) != 0, &word)) {
            put_key(typed_at, word);
        }
    }
    memory_.write8(flags_at, flags);
    pic_.command(PIC_EOI);
}

void Pc::put_key(uint64_t typed_at, uint16_t word)
{
    const uint32_t tail_at = bda_linear(BDA_KEYBOARD_TAIL);
    const uint16_t tail = memory_.read16(tail_at);
    uint16_t next = static_cast<uint16_t>(tail + 2);
    if (next == BDA_KEYBOARD_BUFFER_END)
        next = BDA_KEYBOARD_BUFFER;
    if (next == memory_.read16(bda_linear(BDA_KEYBOARD_HEAD)))
        return;  // full
    memory_.write16(bda_linear(tail), word);
    memory_.write16(tail_at, next);
    buffered_keys_.push_back(BufferedKey{typed_at, clock_, word});
    if (observed_)
        record(EventKind::key, word, 0);
}

// Ctrl-Break, as the BIOS answers it: the break flag at 0040:0071 set, the
// buffer emptied, INT 1Bh (whose handler runs before the BIOS puts a 0000h
// word in the buffer).
void Pc::ctrl_break()
{
    const uint32_t flag_at = bda_linear(BDA_BREAK_FLAG);
    memory_.write8(flag_at, memory_.read8(flag_at) | BREAK_FLAG_PRESSED);
    memory_.write16(bda_linear(BDA_KEYBOARD_HEAD), memory_.read16(bda_linear(BDA_KEYBOARD_TAIL)));
    if (observed_) {
        if (recording_)
            events_.push_back(Event{clock_, EventKind::int_call, INT_CTRL_BREAK, 0});
        if (trace_ != nullptr)
            trace_line("int", INT_CTRL_BREAK, 2, -1);
    }
    const FarPtr handler = memory_.read_far(vector_linear(INT_CTRL_BREAK));
    if (far_equal(handler, DOS_CTRL_BREAK_HANDLER)) {
        dos_.set_break_pending();
    } else if (run_entry(handler) || far_equal(handler, BIOS_DUMMY_IRET)) {
    } else if (processor_) {
        // The guest's handler: the processor enters it when the PC hands
        // back (after this handler, not inside it).
        guest_interrupt_ = INT_CTRL_BREAK;
    } else {
        fail("Ctrl-Break with vector 1Bh at %04X:%04X, which is neither DOS's handler nor an interrupt entry of "
             "the program",
             handler.segment, handler.offset);
    }
}

void Pc::type_key(uint64_t clock, Key key)
{
    keyboard_.type(clock, key);
    recompute_next_event();
}

std::vector<uint16_t> Pc::keyboard_buffer() const
{
    std::vector<uint16_t> words;
    const uint16_t tail = memory_.read16(bda_linear(BDA_KEYBOARD_TAIL));
    for (uint16_t at = memory_.read16(bda_linear(BDA_KEYBOARD_HEAD)); at != tail;) {
        words.push_back(memory_.read16(bda_linear(at)));
        at = static_cast<uint16_t>(at + 2 == BDA_KEYBOARD_BUFFER_END ? BDA_KEYBOARD_BUFFER : at + 2);
    }
    return words;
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
    if (++idle_without_interrupt_ > IDLE_HANG_LIMIT || pit_.next_irq0_clocks() == NEVER) {
        const std::string problem = wait_problem(if_);
        if (!problem.empty())
            fail("%s", problem.c_str());
    }
    // The periodic callback (pacing, audio) only watches the machine: a
    // wait that reaches it first runs on to the timer's own event, so that
    // the program sees the same clocks with or without it.
    for (;;) {
        const bool watcher_first = periodic_next_ < next_timer_edge_clock() && next_timer_edge_clock() != NEVER &&
                                   !can_take_irq();
        if (clock_ < next_event_)
            clock_ = next_event_;
        run_events();
        if (!watcher_first)
            break;
    }
}

std::string Pc::wait_problem(bool interrupt_flag) const
{
    if (wait_can_end(interrupt_flag))
        return "";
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
    case port::KEYBOARD_DATA: {
        const uint8_t code = keyboard_.read_data();
        recompute_next_event();
        return code;
    }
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
            fail("8254 control word %02Xh asks for a mode the timer model does not have: %s", value,
                 unmodelled_control_text(value).c_str());
        recompute_next_event();
        break;
    case port::SYSTEM_CONTROL_B:
        write_port61(value);
        break;
    case port::PIC_MASK:
        pic_.write_data(value);
        recompute_next_event();
        break;
    case port::FLOPPY_DOR:
        floppy_dor_ = value;
        break;
    default:
        break;
    }
}

void Pc::pic_command(uint8_t value)
{
    if (pic_.command(value) && can_take_irq())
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
    if (interrupt == INT_DOS && !processor_ && take_pending_break(ah))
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

bool Pc::take_pending_break(uint8_t ah)
{
    const bool console = (ah >= DOS_CONSOLE_FIRST && ah <= DOS_CONSOLE_LAST) || ah == DOS_WRITE;
    if (!break_on_ && !console)
        return false;
    if (!dos_.take_break(clock_)) {
        const uint32_t head_at = bda_linear(BDA_KEYBOARD_HEAD);
        const uint16_t head = memory_.read16(head_at);
        if (head == memory_.read16(bda_linear(BDA_KEYBOARD_TAIL)) ||
            (memory_.read16(bda_linear(head)) & 0xFF) != CTRL_C_CHARACTER)
            return false;
        memory_.write16(head_at,
                        static_cast<uint16_t>(head + 2 == BDA_KEYBOARD_BUFFER_END ? BDA_KEYBOARD_BUFFER : head + 2));
    }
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
    if (run_entry(handler)) {
        ++breaks_handled_;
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
    if (accepted)
        dos_write_clock(ticks, (hours * 60u + minutes) * 60u + seconds);
    service_leave(scope);
    return accepted;
}

// As FreeDOS's and MS-DOS's clock devices do: the tick count with the
// midnight flag cleared (DOS read its clock first, which took the flag),
// and on an AT the real-time clock's time (whole seconds, its second
// restarted) and its date from DOS's own day count, whether or not that
// counted a midnight the tick count never reached.
void Pc::dos_write_clock(uint32_t ticks, uint32_t seconds)
{
    set_bios_ticks(ticks);
    memory_.write8(BDA_MIDNIGHT_FLAG_LINEAR, 0);
    if (!dos_sets_rtc_ || !model_has_rtc(model_byte()))
        return;
    rtc_.set_time(clock_, seconds);
    rtc_.set_date(clock_, date_from_days(dos_.days()));
    rtc_writes_ += 2;
    if (trace_ != nullptr) {
        trace_line("rtc", BIOS_SET_RTC_TIME, 2, -1);
        trace_line("rtc", BIOS_SET_RTC_DATE, 2, -1);
    }
}

uint32_t Pc::read_ticks(bool* midnight)
{
    const ServiceScope scope = service_enter(SeamKind::read_ticks, INT_BIOS_TIME, BIOS_READ_TICKS, 0);
    const uint32_t ticks = bios_ticks();
    *midnight = midnight_flag() != 0;
    memory_.write8(BDA_MIDNIGHT_FLAG_LINEAR, 0);
    service_leave(scope);
    return ticks;
}

void Pc::set_ticks(uint32_t ticks)
{
    const ServiceScope scope = service_enter(SeamKind::set_ticks, INT_BIOS_TIME, BIOS_SET_TICKS, 0);
    set_bios_ticks(ticks);
    memory_.write8(BDA_MIDNIGHT_FLAG_LINEAR, 0);
    service_leave(scope);
}

bool Pc::read_rtc_date(RtcDateReading* reading)
{
    const ServiceScope scope = service_enter(SeamKind::read_rtc_date, INT_BIOS_TIME, BIOS_READ_RTC_DATE, 0);
    const bool running = has_rtc();
    if (running)
        *reading = rtc_.date_reading(clock_);
    service_leave(scope);
    return running;
}

bool Pc::set_date(uint16_t year, uint8_t month, uint8_t day)
{
    const ServiceScope scope = service_enter(SeamKind::set_date, INT_DOS, DOS_SET_DATE, 0);
    const bool accepted = dos_.set_date(clock_, DosDate{year, month, day});
    if (accepted) {
        // The time goes back to the clock device as DOS reads it from the
        // tick count; the new date replaces a flagged day.
        const uint32_t ticks = bios_ticks();
        dos_write_clock(ticks, static_cast<uint32_t>(uint64_t{ticks} * BIOS_TICK_PERIOD_CLOCKS / PIT_CLOCK_HZ));
    }
    service_leave(scope);
    return accepted;
}

bool Pc::read_rtc(RtcReading* reading)
{
    const ServiceScope scope = service_enter(SeamKind::read_rtc, INT_BIOS_TIME, BIOS_READ_RTC_TIME, 0);
    const bool running = has_rtc();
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

int32_t Pc::file_read(int handle, FarPtr dest, uint16_t bytes, uint16_t* error)
{
    const ServiceScope scope = service_enter(SeamKind::file_read, INT_DOS, DOS_READ, 0);
    read_ = ReadInProgress{handle, dest, bytes, scope};
    return read_on(error);
}

int32_t Pc::read_on(uint16_t* error)
{
    for (;;) {
        std::vector<uint8_t> data(read_.bytes);
        const int32_t got = dos_.read(read_.handle, data.data(), read_.bytes);
        if (floppy_ && got >= 0)
            floppy_access();
        if (got >= 0) {
            // The disk takes its time; the bytes are in memory when DOS returns.
            spend(read_clocks(static_cast<uint64_t>(got)));
            memory_.write_block(far_linear(read_.dest), data.data(), static_cast<size_t>(got));
            return end_read(got, 0, error);
        }
        if (read_error_answer_ < 0 || !dos_.last_error_injected())
            return end_read(READ_FAILED, DOS_ERROR_ACCESS_DENIED, error);

        // A critical error: DOS calls INT 24h.
        critical_ = CriticalError{CRITICAL_DATA_AREA | CRITICAL_FAIL_ALLOWED | CRITICAL_RETRY_ALLOWED |
                                      CRITICAL_IGNORE_ALLOWED,
                                  0, CRITICAL_DRIVE_NOT_READY, DOS_DISK_DEVICE_HEADER};
        if (observed_)
            record(EventKind::int_call, INT_CRITICAL_ERROR, 0);
        clock_ += INTERRUPT_CLOCKS;
        const FarPtr handler = memory_.read_far(vector_linear(INT_CRITICAL_ERROR));
        if (processor_ && !far_equal(handler, DOS_CRITICAL_ERROR_HANDLER) && !far_equal(handler, BIOS_DUMMY_IRET)) {
            // The processor enters the guest's handler, outside this call.
            service_leave(read_.scope);
            return READ_CALLS_GUEST;
        }
        int32_t result = 0;
        if (act_on_answer(call_critical_handler(handler), &result, error))
            return result;
    }
}

int32_t Pc::resume_read(uint8_t answer, uint16_t* error)
{
    // Back inside DOS's read.
    read_.scope.saved_if = if_;
    ++dos_depth_;
    if (services_enable_interrupts_)
        if_ = true;
    int32_t result = 0;
    if (act_on_answer(answer, &result, error))
        return result;
    return read_on(error);
}

bool Pc::act_on_answer(uint8_t answer, int32_t* got, uint16_t* error)
{
    switch (answer) {
    case CRITICAL_RETRY:
        return false;
    case CRITICAL_IGNORE:
        // What the failed read took in is handed over as if it had come
        // without error.
        {
            const int64_t at = dos_.read_error_at();
            dos_.set_read_error_at(-1);
            *got = read_on(error);
            dos_.set_read_error_at(at);
        }
        return true;
    case CRITICAL_FAIL:
        *got = end_read(READ_FAILED, DOS_ERROR_FAIL_ON_INT24, error);
        return true;
    case CRITICAL_ABORT:
        service_leave(read_.scope);
        throw ProgramTerminated{clock_, INT_CRITICAL_ERROR};
    default:
        fail("INT 24h answered %u, which is none of DOS's answers", answer);
    }
}

int32_t Pc::end_read(int32_t got, uint16_t error_code, uint16_t* error)
{
    if (error != nullptr)
        *error = error_code;
    service_leave(read_.scope);
    return got;
}

uint8_t Pc::call_critical_handler(FarPtr handler)
{
    if (far_equal(handler, DOS_CRITICAL_ERROR_HANDLER))
        return dos_critical_prompt();
    critical_answer_ = critical_.al;
    if (far_equal(handler, BIOS_DUMMY_IRET) || run_entry(handler))
        return critical_answer_;
    fail("a disk error with vector 24h at %04X:%04X, which is neither DOS's handler nor an interrupt entry of "
         "the program",
         handler.segment, handler.offset);
}

uint8_t Pc::dos_critical_prompt()
{
    if (read_error_answer_ == CRITICAL_RETRY)
        dos_.set_read_error_at(-1);  // the disk is back
    return static_cast<uint8_t>(read_error_answer_);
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
    case EventKind::key:
        trace_line("key", number, 4, -1);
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
    std::snprintf(text, sizeof text, "ended by DOS at a %s (INT %02Xh) at clock %llu",
                  vector == INT_CRITICAL_ERROR ? "disk error answered Abort" : "Ctrl-C", vector,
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
