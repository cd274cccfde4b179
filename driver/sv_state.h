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
    // Samples still to output, encoded so that all but one tick in 65536
    // touch the low word only: remaining_hi is one less than the high word
    // when remaining_lo is 0, and the block ends when it goes negative.
    uint16_t remaining_lo;
    int16_t remaining_hi;
    FarPtr sample_ptr;
    FarPtr saved_timer_vector;
    uint8_t divisor;
    uint8_t shift;
    int8_t offset;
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
    // the count and the samples still to play; its stop moves the count on
    // by the time the timer ran at the sample rate (samples played x
    // divisor timer clocks), carrying what is left of a tick to the next
    // block's stop, so that nothing is lost between blocks. Nothing of it
    // is on the tick's path.
    uint16_t start_ticks_lo;
    uint16_t start_ticks_hi;
    uint16_t start_left_lo;
    uint16_t start_left_hi;
    uint16_t clocks_carried;
    // Every sample byte as the tick outputs it: s - (s >> shift) + offset,
    // modulo 256, filled by sv_play. One lookup is all the tick does to a
    // sample.
    uint8_t conditioned[256];
};

extern SvState sv;

void sv_timer_start(uint8_t divisor);
void sv_timer_stop();
// The timer tick: the next sample out, the pointer on, the count down and,
// after the block's last sample, the block's end; the end of interrupt
// last. It is made of the parts below, as KLANGOR.COM's tick
// (driver/sv.asm) is: the usual tick, then the rest only when the sample
// pointer's offset has wrapped or the count's low word has run out.
void sv_tick();
// The rest of a tick whose sample has gone out and whose sample pointer's
// offset has just wrapped to 0.
void sv_tick_after_wrap();
// The rest of a tick whose count's low word has just been taken down to 0.
void sv_tick_after_low_count();
