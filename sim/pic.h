// The master 8259A as far as IRQ 0 goes: a request is latched on the timer's
// rising edge, delivered when the processor's interrupt flag is set and
// IRQ 0 is neither masked nor in service, and stays in service until an end
// of interrupt. While in service at most one further request waits; more
// edges in that time are lost, as on the PC.
#pragma once

#include <cstdint>

#include "machine/pc_hardware.h"

namespace sim {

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
        in_service_ = true;
    }

    // A write to the command port: ends the interrupt in service if it is
    // an end of interrupt for IRQ 0; other commands are not modelled and
    // change nothing. True if something left service.
    bool command(uint8_t value)
    {
        if ((value == PIC_EOI || value == PIC_SPECIFIC_EOI_IRQ0) && in_service_) {
            in_service_ = false;
            return true;
        }
        return false;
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
};

}  // namespace sim
