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
    // critical_error: DOS is to call the guest's INT 24h handler in the
    // middle of a read (Pc::resume_read).
    enum Kind : uint8_t { done, program_ended, unknown_function, critical_error } kind = done;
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
    // A read's end as INT 21h 3Fh returns it: AX the bytes, or the carry
    // and the error.
    void return_read(int32_t got, uint16_t error);

private:
    // INT 21h's registers as the call found them.
    struct DosCall {
        uint16_t ax;
        uint8_t ah, al;
        uint16_t bx, cx, dx, ds, es;
    };
    void dos_console(const DosCall& c);
    void dos_vector_or_clock(const DosCall& c);
    ServiceOutcome dos_file(const DosCall& c);
    void dos_memory(const DosCall& c);
    std::string read_string(uint16_t segment, uint16_t offset, char terminator) const;
    void set_ax(uint16_t value);

    Pc& pc_;
    UnicornCore& core_;
};

}  // namespace sim
