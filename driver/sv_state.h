// The driver's state and its engine, shared by the engine and the control
// operations. Not for the player: it includes driver/sv.h only.
#pragma once

#include <cstdint>

#include "driver/sv.h"
#include "machine/far_ptr.h"
#include "machine/pc_hardware.h"

// A shift of 8 or more leaves nothing of the sample to take away: the
// sample passes whole, as with shift 0. sv_play clamps to this so the
// shift it conditions with is always defined.
constexpr uint8_t SHIFT_KEEPS_ALL = 8;

// Holds the identification text between the flags and the block
// description, where a look at the program's memory finds it. (KLANGOR.COM's
// names the 8086: driver/sv.inc.)
#define SV_CPU_VARIANT "simulated PC on the host"
#define SV_IDENT_TEXT                                         \
    "KLANGOR speaker sample driver\r\n"                       \
    "for the " SV_CPU_VARIANT "\r\n"                          \
    "built " KLANGOR_BUILD_STAMP " UTC\r\n"

struct SvState {
    // Written by the tick handler and polled by the foreground: each is one
    // byte, stored with a single write and read afresh on every poll.
    volatile uint8_t playing;
    volatile uint8_t paused;
    char ident[sizeof(SV_IDENT_TEXT)];
    // The block's length as the tick counts it: pages of 256 samples, each
    // ending where the low byte of the sample pointer's offset wraps, then
    // the tail, the fewer than 16 samples after the last page. pages_hi is
    // one less than the high word when pages_lo is 0, and the pages end when
    // it goes negative.
    uint16_t pages_lo;
    int16_t pages_hi;
    // The next sample, laid out by sv_lay_out_block so that the block's last
    // paragraph boundary falls where the offset's low byte wraps.
    FarPtr sample_ptr;
    FarPtr saved_timer_vector;
    uint8_t divisor;
    uint8_t shift;
    int8_t offset;
    // 0 to 15; in the tail, the samples still to output.
    uint8_t tail;
    uint8_t in_tail;  // SV_YES in the tail: the step counts there every tick
    // Set while the foreground is inside the start sequence or the pause's
    // stop sequence. The tick can still get in there (DOS and the BIOS
    // enable interrupts inside their services), and if it ends the block
    // then it must neither run the stop sequence under the foreground's feet
    // nor call DOS while the foreground is inside DOS: it silences the
    // speaker and leaves the rest to the foreground through block_ended.
    volatile uint8_t in_sequence;
    volatile uint8_t block_ended;
    // Set by the program's Ctrl-C (INT 23h) and Ctrl-Break (INT 1Bh)
    // handlers: sv_wait returns at once while it is set.
    volatile uint8_t stop_asked;
    // The BIOS tick count stands still while a block plays. Its start notes
    // the count and the sample pointer's linear address, which moves on by
    // one with every sample the tick outputs (through its pages, segment
    // steps and tail alike); its stop moves the count on by the time the
    // timer ran at the sample rate (samples played x divisor timer clocks),
    // carrying what is left of a tick to the next block's stop, so that
    // nothing is lost between blocks. Nothing of it is on the tick's path.
    uint16_t start_ticks_lo;
    uint16_t start_ticks_hi;
    uint16_t start_linear_lo;
    uint16_t start_linear_hi;
    uint16_t clocks_carried;
    // Every sample byte as the tick outputs it: s - (s >> shift) + offset,
    // modulo 256, filled by sv_play. (KLANGOR.COM's ticks for shifts 2 to 7
    // look it up; those for 0 and 1 compute it in two or three
    // instructions.)
    uint8_t conditioned[256];
};

extern SvState sv;

// The block laid out for the tick (the state's sample pointer, pages and
// tail): `count` samples (not 0) from `samples`.
void sv_lay_out_block(uint32_t count, FarPtr samples);

void sv_timer_start(uint8_t divisor);
void sv_timer_stop();
// The timer tick: the next sample out, conditioned, the pointer on and,
// after the block's last sample, the block's end; the end of interrupt
// last. KLANGOR.COM's tick (driver/sv.asm) in the same order: the usual
// tick, then the rest only when the step of the offset's low byte wraps.
void sv_tick();
// The rest of a tick whose step has wrapped, with the sample it read.
void sv_tick_after_step(uint8_t sample);
