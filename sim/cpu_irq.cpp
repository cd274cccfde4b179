// Interrupt delivery of the emulated processor: IRQ 0 accepted at an
// instruction boundary or on entry to a BIOS or DOS service, the guest's
// handler entered as the processor's interrupt entry does it, and the
// handler's frame closed when it returns.
#include "sim/cpu.h"

#include "machine/pc_services.h"

namespace sim {

bool Cpu::try_accept_irq(uint32_t address)
{
    if (!pc_.pic().deliverable()) {
        irq_check_ = false;
        return false;
    }
    // Looked at again before every instruction until IF is set: in a
    // handler (where it usually is clear) and after it was found clear, IF
    // alone, elsewhere with the registers.
    if ((interrupts_were_off_ || !frames_.empty()) && (core_.reg32(UC_X86_REG_EFLAGS) & FLAG_INTERRUPT) == 0)
        return false;
    core_.read(&accepted_registers_);
    interrupts_were_off_ = (accepted_registers_.value[RegisterFile::EFLAGS] & FLAG_INTERRUPT) == 0;
    if (interrupts_were_off_)
        return false;
    irq_check_ = false;
    ++interruptions_;
    sync_time();
    const auto cs = static_cast<uint16_t>(accepted_registers_.value[RegisterFile::CS]);
    const auto ip = static_cast<uint16_t>(address - uint32_t{cs} * PARAGRAPH_BYTES);
    const int irq = pc_.pic().next_irq();
    const auto vector = static_cast<uint8_t>(TIMER_VECTOR + irq);
    const bool native = pc_.vector_native(vector);
    if (config_.probe_irqs && !native)
        irq_timings_.push_back(
            IrqTiming{on_bus_ ? bus_.eu_clock : time_.cpu_clock(), 0, 0});
    pc_.accept_irq();
    if (irq == 0)
        irq_accepted_at_ = pc_.clock();
    if (native)
        return guest_interrupt_from_pc(cs, ip);
    pending_ = Pending{true, vector, cs, ip, false, irq == 0};
    pending_.registers_read = true;
    core_.stop();
    return true;
}

// The service would enable interrupts: a waiting IRQ 0 comes first, and
// its handler returns to the INT instruction. True when the processor
// stops to enter it.
bool Cpu::irq_before_service(uint32_t number, uint16_t cs, uint16_t ip)
{
    if (number != INT_DOS && number != INT_BIOS_TIME)
        return false;
    if (!pc_.services_enable_interrupts() || !pc_.pic().deliverable())
        return false;
    const int irq = pc_.pic().next_irq();
    const auto vector = static_cast<uint8_t>(TIMER_VECTOR + irq);
    const bool native = pc_.vector_native(vector);
    pc_.accept_irq();
    if (irq == 0)
        irq_accepted_at_ = pc_.clock();
    if (native)
        return guest_interrupt_from_pc(cs, static_cast<uint16_t>(ip - 2));
    pending_ = Pending{true, vector, cs, static_cast<uint16_t>(ip - 2), number == INT_DOS, irq == 0};
    core_.stop();
    return true;
}

// A handler the PC ran itself issued an interrupt whose vector is the
// guest's (the BIOS keyboard handler's INT 1Bh): the processor enters it
// as it enters an INT, returning to cs:ip. True when it stops to.
bool Cpu::guest_interrupt_from_pc(uint16_t cs, uint16_t ip)
{
    uint8_t vector = 0;
    if (pending_.active || !pc_.take_guest_interrupt(&vector))
        return false;
    pending_ = Pending{true, vector, cs, ip, false, false};
    core_.stop();
    return true;
}

// The processor's interrupt entry: FLAGS, CS and IP pushed, IF and TF
// cleared, and the handler's address read from the vector table. The caller
// loads CS.
FarPtr Cpu::push_interrupt_frame(uint16_t ss, uint32_t esp, uint32_t eflags, const Pending& p)
{
    const uint16_t sp = static_cast<uint16_t>(esp);
    Memory& m = pc_.memory();
    const uint32_t base = uint32_t{ss} * PARAGRAPH_BYTES;
    m.write16(base + static_cast<uint16_t>(sp - 2), static_cast<uint16_t>(eflags));
    m.write16(base + static_cast<uint16_t>(sp - 4), p.return_cs);
    m.write16(base + static_cast<uint16_t>(sp - 6), p.return_ip);
    core_.set_regs(UC_X86_REG_ESP, (esp & 0xFFFF0000u) | static_cast<uint16_t>(sp - 6), UC_X86_REG_EFLAGS,
                   eflags & ~(FLAG_INTERRUPT | FLAG_TRAP));
    return m.read_far(vector_linear(p.vector));
}

// Enters the pending handler as the processor's interrupt entry does.
void Cpu::enter_handler()
{
    const Pending p = pending_;
    pending_.active = false;
    if (p.software) {
        // The INT instruction's own time has been counted.
        const FarPtr handler = push_interrupt_frame(
            core_.reg16(UC_X86_REG_SS), core_.reg32(UC_X86_REG_ESP),
            core_.reg32(UC_X86_REG_EFLAGS), p);
        core_.set_reg(UC_X86_REG_CS, handler.segment);
        start_address_ = far_linear(handler);
        previous_ = nullptr;
        return;
    }

    HandlerFrame* f;
    if (spare_frames_.empty()) {
        f = new HandlerFrame;
    } else {
        f = spare_frames_.back();
        spare_frames_.pop_back();
        *f = HandlerFrame();
    }
    if (p.registers_read)
        f->interrupted = accepted_registers_;
    else
        core_.read(&f->interrupted);
    // The interrupted code resumes at the return address, whatever EIP the
    // stopped processor shows.
    f->interrupted.value[RegisterFile::CS] = p.return_cs;
    f->return_ip = p.return_ip;
    f->return_linear = uint32_t{p.return_cs} * PARAGRAPH_BYTES + p.return_ip;
    f->in_dos = p.in_dos;
    f->irq = p.irq;

    const uint16_t ss = static_cast<uint16_t>(f->interrupted.value[RegisterFile::SS]);
    const uint32_t esp = f->interrupted.value[RegisterFile::ESP];
    const uint32_t eflags = f->interrupted.value[RegisterFile::EFLAGS];
    const uint16_t sp = static_cast<uint16_t>(esp);
    const FarPtr handler = push_interrupt_frame(ss, esp, eflags, p);
    if (handler.segment != p.return_cs)
        core_.set_reg(UC_X86_REG_CS, handler.segment);
    start_address_ = far_linear(handler);

    f->begin(ss, sp);
    const InstructionClocks accept = interrupt_accept_clocks();
    uint64_t cycles = accept.clocks[model_index(config_.model)];
    if (on_bus_) {
        if (time_.cpu_clock() > bus_charged_) {
            eu_idle_until(bus_, bus_.eu_clock + (time_.cpu_clock() - bus_charged_));
            bus_charged_ = bus_.eu_clock;
        }
        // A hardware interrupt's whole entry; INT n's was its own script.
        // (The 8086 pushes a word at an odd SP, and fetches from an odd
        // handler address, a byte at a time.)
        uint8_t odd = 0;
        if (bus_.bus_bytes == 2)
            odd = static_cast<uint8_t>(((sp & 1) != 0 ? ODD_STACK : 0) | ((handler.offset & 1) != 0 ? ODD_TARGET : 0));
        if (p.irq)
            run_interrupt(*bus_cache_, bus_, odd);
        cycles = bus_charge();
    }
    PerModel<uint16_t> clocks = accept.clocks;
    clocks[model_index(config_.model)] = static_cast<uint16_t>(cycles);
    f->add_clocks(clocks);
    probe_entry_ = p.irq && config_.probe_irqs;
    if (p.irq) {
        stats_.channel0_period_clocks = pc_.pit().channel0_period_clocks();
        if (stats_.last_tick_clock == 0)
            stats_.first_tick_clock = pc_.clock();
        stats_.last_tick_clock = pc_.clock();
    }
    if (f->in_dos)
        pc_.enter_dos_busy();
    frames_.push_back(f);
    previous_ = nullptr;
    try {
        spend_cycles(cycles);
    } catch (const MachineFault& fault) {
        stop(RunEnd::fault, fault.message);
    }
}

bool Cpu::frame_returned(const HandlerFrame& frame, const RegisterFile& now)
{
    return static_cast<uint16_t>(now.value[RegisterFile::SS]) ==
               static_cast<uint16_t>(frame.interrupted.value[RegisterFile::SS]) &&
           now.value[RegisterFile::ESP] == frame.interrupted.value[RegisterFile::ESP];
}

void Cpu::finish_frame(const RegisterFile& now)
{
    HandlerFrame* f = frames_.back();
    frames_.pop_back();
    if (f->in_dos)
        pc_.leave_dos_busy();
    if (!f->gave_back(now)) {
        spare_frames_.push_back(f);
        stop(RunEnd::check_failed, f->changed_register(now));
        return;
    }
    if (f->irq) {
        record_tick(&stats_, *f);
        probe_return_ = config_.probe_irqs;
    }
    if (!frames_.empty()) {
        HandlerFrame& outer = *frames_.back();
        outer.instructions += f->instructions;
        outer.add_clocks(f->clocks);
    }
    spare_frames_.push_back(f);
    irq_check_ = pc_.pic().deliverable();
}

}  // namespace sim
