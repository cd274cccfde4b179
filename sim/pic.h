// The master 8259A as far as IRQ 0 goes: a request is latched on the timer's
// rising edge, delivered when the processor's interrupt flag is set and
// IRQ 0 is neither masked nor in service, and stays in service until an end
// of interrupt. While in service at most one further request waits; more
// edges in that time are lost, as on the PC. A program that initialises it
// (ICW1 to ICW4, as a BIOS does) may choose the automatic end of interrupt,
// in which an acknowledged request never stays in service.
#pragma once

#include <cstdint>

#include "machine/pc_hardware.h"

namespace sim {

// The initialisation words, as far as they matter here.
constexpr uint8_t PIC_ICW1 = 0x10;         // on the command port: starts the initialisation
constexpr uint8_t PIC_ICW1_ICW4 = 0x01;    // an ICW4 follows
constexpr uint8_t PIC_ICW1_SINGLE = 0x02;  // no cascade: no ICW3
constexpr uint8_t PIC_ICW4_AUTO_EOI = 0x02;

class Pic {
public:
    // A rising edge on IRQ 0. False if a request was already waiting and
    // this one is lost.
    bool request()
    {
        if (requested_) {
            ++lost_requests_;
            return false;
        }
        requested_ = true;
        return true;
    }

    bool deliverable() const { return requested_ && !in_service_ && !masked_; }

    // The processor acknowledges: the request moves into service.
    void acknowledge()
    {
        requested_ = false;
        in_service_ = !auto_eoi_;
    }

    // A write to the command port: ends the interrupt in service if it is
    // an end of interrupt for IRQ 0; other commands are not modelled and
    // change nothing. True if something left service.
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
            const bool was = in_service_;
            in_service_ = false;
            return was;
        }
        if ((value == PIC_EOI || value == PIC_SPECIFIC_EOI_IRQ0) && in_service_) {
            in_service_ = false;
            return true;
        }
        return false;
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

    // The interrupt mask register (port 21h); only bit 0 matters here.
    void set_mask(uint8_t mask) { mask_register_ = mask; masked_ = (mask & PIC_MASK_IRQ0) != 0; }
    uint8_t mask() const { return mask_register_; }

    bool in_service() const { return in_service_; }
    uint64_t lost_requests() const { return lost_requests_; }

private:
    bool requested_ = false;
    bool in_service_ = false;
    bool masked_ = false;
    uint8_t mask_register_ = 0xB8;  // what an AT BIOS leaves: timer, keyboard, cascade, FDC open
    uint64_t lost_requests_ = 0;
    uint8_t init_words_ = 0;  // initialisation words still awaited on the data port
    bool icw4_ = false;
    bool auto_eoi_ = false;
};

}  // namespace sim
