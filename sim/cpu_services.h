// The register interface of the DOS (INT 21h) and BIOS time (INT 1Ah)
// services a DOS program calls, adapted to the simulated PC's services:
// arguments taken from the processor's registers and guest memory, results
// and the carry flag put back, as DOS and the BIOS return them.
#pragma once

#include <cstdint>
#include <string>

#include "sim/cpu_unicorn.h"
#include "sim/pc.h"

namespace sim {

struct ServiceOutcome {
    enum Kind : uint8_t { done, program_ended, unknown_function } kind = done;
    int exit_code = 0;    // program_ended: INT 21h 4Ch's AL
    std::string message;  // unknown_function: one line
};

class ServiceAdapter {
public:
    ServiceAdapter(Pc& pc, UnicornCore& core) : pc_(pc), core_(core) {}
    // INT 21h with the registers as the guest left them.
    ServiceOutcome dos();
    // INT 1Ah.
    ServiceOutcome bios_time();

private:
    std::string read_string(uint16_t segment, uint16_t offset, char terminator) const;
    void set_ax(uint16_t value);

    Pc& pc_;
    UnicornCore& core_;
};

}  // namespace sim
