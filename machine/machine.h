// Everything the player and the driver need from the machine, behind one set
// of free functions. Two implementations sit behind it: machine/dos (the real
// PC under MS-DOS) and machine/host (the simulated PC of sim/).
//
// On DOS the port, interrupt-flag and memory accessors are inline assembly
// (the compiled parts of the timer tick make no call for them); everywhere
// else they are ordinary calls, and on the simulated PC every call is also
// a point where virtual time passes and a pending interrupt may be taken.
#pragma once

#include <cstdint>

#include "machine/far_ptr.h"

// ---- Console ---------------------------------------------------------------
// Formatted output to standard output. Understands %s, %d, %u, %ld, %lu and
// %%; line ends are written as the platform wants them (CR LF on DOS).
void con_printf(const char* format, ...);

// ---- Files -----------------------------------------------------------------
// Opens a file for reading in binary mode. Returns a handle (>= 0) or -1 when
// the file cannot be opened for reading (missing, a directory, no access).
int file_open_read(const char* path);
// Reads up to `bytes` bytes into far memory at `dest`; the bytes land at
// consecutive linear addresses even across a segment boundary. Returns the
// number of bytes read (fewer than asked at the end of the file) or -1 on a
// read error.
int32_t file_read(int handle, FarPtr dest, uint16_t bytes);
void file_close(int handle);

// ---- Far memory ------------------------------------------------------------
// Allocates a block of `bytes` (rounded up to whole 16-byte paragraphs) from
// DOS, outside the program's own segment; the block starts at offset 0.
bool far_alloc(uint32_t bytes, FarPtr* block);
void far_free(FarPtr block);

// ---- Processor and I/O -----------------------------------------------------
// BIOS and DOS services: vectors (INT 21h 35h/25h), time and date
// (INT 21h 2Dh/2Bh), the real-time clock's time and date (INT 1Ah 02h/04h),
// whose BCD digits come as consecutive bytes.
struct RtcTime {
    uint8_t hours_bcd;    // CH
    uint8_t minutes_bcd;  // CL
    uint8_t seconds_bcd;  // DH
};
struct RtcDate {
    uint8_t century_bcd;  // CH
    uint8_t year_bcd;     // CL
    uint8_t month_bcd;    // DH
    uint8_t day_bcd;      // DL
};

FarPtr dos_get_vector(uint8_t vector);
void dos_set_vector(uint8_t vector, FarPtr handler);
void dos_set_time(uint8_t hours, uint8_t minutes, uint8_t seconds, uint8_t hundredths);
void dos_set_date(uint16_t year, uint8_t month, uint8_t day);
// False when the BIOS returns with carry set (the clock is not running, or
// for the date: the BIOS keeps none).
bool bios_read_rtc(RtcTime* time);
bool bios_read_rtc_date(RtcDate* date);

// The far address of the timer tick's interrupt entry: it runs the driver's
// tick (sv_tick, driver/sv_state.h), end of interrupt included, and returns
// with IRET, the interrupted program's registers as they were. On the
// simulated PC it calls sv_tick. On the PC (machine/dos/start.asm) it does
// the usual tick itself, on the interrupted program's stack, reading and
// writing the driver's state at the offsets machine/dos/tick_fields.inc
// gives, and calls sv_tick_after_wrap or sv_tick_after_low_count, on a
// stack of its own, for the rest of the other ticks.
FarPtr tick_entry();

#if defined(KLANGOR_DOS)
#include "machine/dos/inline.h"
#else
uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint8_t value);
void cpu_disable_interrupts();  // CLI
void cpu_enable_interrupts();   // STI
// Said on every turn of a busy-wait loop. On the PC it costs nothing; the
// simulated PC lets virtual time run on to the next timer event.
void cpu_idle();
uint8_t far_read8(FarPtr p);
#endif
