// The master 8259A for the lines the PC wires here: IRQ 0 (the timer) and
// IRQ 1 (the keyboard). A request is latched on its line's rising edge; the
// processor is offered the highest-priority request (the lowest line) that
// is not masked and outranks every interrupt in service (fully nested mode,
// as the BIOS programs it): while IRQ 0 is in service or waiting, IRQ 1
// waits. An interrupt stays in service until an end of interrupt: the
// non-specific one ends the highest-priority one in service, a specific one
// its own line. While a request waits, more edges on that line are lost, as
// on the PC. A program that initialises it (ICW1 to ICW4, as a BIOS does)
// may choose the automatic end of interrupt, in which an acknowledged
// request never stays in service.
#pragma once

#include <cstdint>

#include "machine/pc_hardware.h"

namespace sim {

constexpr unsigned PIC_LINES = 2;
constexpr int NO_IRQ = -1;

// The initialisation words, as far as they matter here.
constexpr uint8_t PIC_ICW1 = 0x10;         // on the command port: starts the initialisation
constexpr uint8_t PIC_ICW1_ICW4 = 0x01;    // an ICW4 follows
constexpr uint8_t PIC_ICW1_SINGLE = 0x02;  // no cascade: no ICW3
constexpr uint8_t PIC_ICW4_AUTO_EOI = 0x02;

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

    // The processor acknowledges: the offered request moves into service
    // (none with the automatic end of interrupt). Its line.
    int acknowledge()
    {
        const int irq = next_irq();
        if (irq != NO_IRQ) {
            requested_ &= static_cast<uint8_t>(~line_bit(static_cast<unsigned>(irq)));
            if (!auto_eoi_)
                in_service_ |= line_bit(static_cast<unsigned>(irq));
        }
        return irq;
    }

    // A write to the command port: ICW1, or an end of interrupt (OCW2);
    // other commands are not modelled and change nothing. True if something
    // left service.
    bool command(uint8_t value)
    {
        if ((value & PIC_ICW1) != 0) {
            // The mask and the in-service register are cleared.
            init_words_ = (value & PIC_ICW1_SINGLE) != 0 ? 1 : 2;
            if ((value & PIC_ICW1_ICW4) != 0)
                ++init_words_;
            icw4_ = (value & PIC_ICW1_ICW4) != 0;
            auto_eoi_ = false;
            set_mask(0);
            const bool was = in_service_ != 0;
            in_service_ = 0;
            return was;
        }
        uint8_t ends = 0;
        if (value == PIC_EOI)
            ends = static_cast<uint8_t>(in_service_ & -in_service_);  // the highest priority in service
        else if ((value & ~PIC_EOI_LINE_MASK) == PIC_SPECIFIC_EOI_IRQ0 && (value & PIC_EOI_LINE_MASK) < PIC_LINES)
            ends = static_cast<uint8_t>(in_service_ & line_bit(value & PIC_EOI_LINE_MASK));
        in_service_ &= static_cast<uint8_t>(~ends);
        return ends != 0;
    }

    // A write to the data port (21h): the next initialisation word while
    // one is awaited, the interrupt mask register otherwise.
    void write_data(uint8_t value)
    {
        if (init_words_ == 0) {
            set_mask(value);
            return;
        }
        --init_words_;
        if (init_words_ == 0 && icw4_)
            auto_eoi_ = (value & PIC_ICW4_AUTO_EOI) != 0;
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
    uint8_t init_words_ = 0;  // initialisation words still awaited on the data port
    bool icw4_ = false;
    bool auto_eoi_ = false;
};

}  // namespace sim
