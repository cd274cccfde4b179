// The master 8259A for the lines the PC wires here: IRQ 0 (the timer) and
// IRQ 1 (the keyboard). A request is latched on its line's rising edge; the
// processor is offered the highest-priority request (the lowest line) that
// is not masked and outranks every interrupt in service (fully nested mode,
// as the BIOS programs it): while IRQ 0 is in service or waiting, IRQ 1
// waits. An interrupt stays in service until an end of interrupt: the
// non-specific one ends the highest-priority one in service, a specific one
// its own line. While a request waits, more edges on that line are lost, as
// on the PC.
#pragma once

#include <cstdint>

#include "machine/pc_hardware.h"

namespace sim {

constexpr unsigned PIC_LINES = 2;
constexpr int NO_IRQ = -1;

class Pic {
public:
    // A rising edge on `irq`. False if a request was already waiting there
    // and this one is lost.
    bool request(unsigned irq = 0)
    {
        const uint8_t bit = line_bit(irq);
        if ((requested_ & bit) != 0) {
            if (irq == 0)
                ++lost_requests_;
            return false;
        }
        requested_ |= bit;
        return true;
    }

    // The line the processor would be offered now, or NO_IRQ.
    int next_irq() const
    {
        for (unsigned irq = 0; irq < PIC_LINES; ++irq) {
            const uint8_t bit = line_bit(irq);
            if ((in_service_ & bit) != 0)
                return NO_IRQ;  // it and every lower priority wait
            if ((requested_ & bit) != 0 && (mask_register_ & bit) == 0)
                return static_cast<int>(irq);
        }
        return NO_IRQ;
    }
    bool deliverable() const { return next_irq() != NO_IRQ; }

    // The processor acknowledges: the offered request moves into service.
    // Its line.
    int acknowledge()
    {
        const int irq = next_irq();
        if (irq != NO_IRQ) {
            requested_ &= static_cast<uint8_t>(~line_bit(static_cast<unsigned>(irq)));
            in_service_ |= line_bit(static_cast<unsigned>(irq));
        }
        return irq;
    }

    // A write to the command port: ends an interrupt in service (OCW2);
    // other commands are not modelled and change nothing. True if something
    // left service.
    bool command(uint8_t value)
    {
        uint8_t ends = 0;
        if (value == PIC_EOI)
            ends = static_cast<uint8_t>(in_service_ & -in_service_);  // the highest priority in service
        else if ((value & ~PIC_EOI_LINE_MASK) == PIC_SPECIFIC_EOI_IRQ0 && (value & PIC_EOI_LINE_MASK) < PIC_LINES)
            ends = static_cast<uint8_t>(in_service_ & line_bit(value & PIC_EOI_LINE_MASK));
        in_service_ &= static_cast<uint8_t>(~ends);
        return ends != 0;
    }

    // The interrupt mask register (port 21h).
    void set_mask(uint8_t mask) { mask_register_ = mask; }
    uint8_t mask() const { return mask_register_; }

    bool in_service(unsigned irq = 0) const { return (in_service_ & line_bit(irq)) != 0; }
    bool requested(unsigned irq) const { return (requested_ & line_bit(irq)) != 0; }
    // IRQ 0 edges lost.
    uint64_t lost_requests() const { return lost_requests_; }

private:
    static constexpr uint8_t line_bit(unsigned irq) { return static_cast<uint8_t>(1u << irq); }

    uint8_t requested_ = 0;
    uint8_t in_service_ = 0;
    uint8_t mask_register_ = 0xB8;  // what an AT BIOS leaves: timer, keyboard, cascade, FDC open
    uint64_t lost_requests_ = 0;
};

}  // namespace sim
