// Everything the player and the driver need from the machine, behind one set
// of free functions, implemented by host/host_machine.cpp on the simulated PC of
// sim/: every call is a point where virtual time passes and a pending
// interrupt may be taken. (KLANGOR.COM, the program in 8086 assembly, makes
// the same port writes and BIOS and DOS calls itself: machine/dos.)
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
// DOS services: the interrupt vectors (INT 21h 35h/25h).
FarPtr dos_get_vector(uint8_t vector);
void dos_set_vector(uint8_t vector, FarPtr handler);
// The program's Ctrl-C and Ctrl-Break handler (INT 23h, INT 1Bh): it asks
// the driver to stop (stop_asked, driver/sv_state.h) and returns with IRET,
// so that DOS and the BIOS go on with what they were doing.
FarPtr break_entry();
// Hands the user's break to DOS once the program has given everything
// back: DOS's own Ctrl-C handler in vector 23h again, a Ctrl-C first in
// the BIOS's keyboard buffer (the one typed, or one put there for a
// Ctrl-Break), and a console call (INT 21h 0Bh) at which DOS sees it and
// ends the program as at any Ctrl-C. Returns only on a DOS that did not.
void dos_end_at_break();

// The far address of the timer tick's interrupt entry: it runs the driver's
// tick (sv_tick, driver/sv_state.h), end of interrupt included, and returns
// with IRET, the interrupted program's registers as they were: on the
// simulated PC it calls sv_tick.
FarPtr tick_entry();

uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint8_t value);
void cpu_disable_interrupts();  // CLI
void cpu_enable_interrupts();   // STI
// Said on every turn of a busy-wait loop: the simulated PC lets virtual
// time run on to the next timer event.
void cpu_idle();
// Memory outside the program: the BIOS's data and ROM.
uint8_t far_read8(FarPtr p);
void far_write8(FarPtr p, uint8_t value);
