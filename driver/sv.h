// The speaker sample driver's interface: everything the player may use.
//
// While a block plays, the driver owns interrupt vector 8 (IRQ 0), timer
// channels 0 and 2 and the speaker bits of port 61h; when the block ends it
// gives them back and moves the BIOS tick count, which stood still, on by
// the time the block played.
#pragma once

#include <cstdint>

#include "machine/far_ptr.h"
#include "machine/pc_hardware.h"

// Play rates the driver accepts, both inclusive: divisors of PIT_CLOCK_HZ
// from 255 down to 54.
constexpr uint16_t RATE_MIN_HZ = 4679;
constexpr uint16_t RATE_MAX_HZ = 22050;

// Driver flags and results.
constexpr uint8_t SV_NO = 0x00;
constexpr uint8_t SV_YES = 0xFF;

// The count a sample becomes on its way to timer channel 2: s - (s >> shift)
// when shift is 1 to 7 (0, or 8 and more, keep the sample whole), plus
// offset, modulo 256. sv_play tabulates it for every byte value and the
// tick looks each sample up; host tools that prepare sample files use the
// same arithmetic.
inline uint8_t condition_sample(uint8_t s, uint8_t shift, int8_t offset)
{
    if (shift != 0 && shift < 8)
        s = static_cast<uint8_t>(s - (s >> shift));
    return static_cast<uint8_t>(s + offset);
}

// Starts a block of `count` samples at `samples`, each conditioned as
// condition_sample does, one per timer interrupt at `rate` Hz. SV_YES if started; SV_NO if a block is
// playing, count is 0 or the rate is out of range (nothing changes then).
uint8_t sv_play(uint8_t shift, int8_t offset, uint16_t rate, uint32_t count, FarPtr samples);
// Stops a playing block where it is. SV_YES if a playing block was stopped
// and can be resumed; SV_NO if nothing was playing (or it ended by itself
// while being stopped).
uint8_t sv_pause();
// Continues a paused block from the sample after the last one output.
uint8_t sv_resume();
// SV_YES while a block plays.
uint8_t sv_status();
// Returns once no block plays (SV_NO), or at once when the user asks to
// stop (SV_YES; the block plays on): a Ctrl-C, the last key in the BIOS's
// keyboard buffer, or stop_asked set by the program's Ctrl-C or
// Ctrl-Break handler. Makes no DOS or BIOS call.
uint8_t sv_wait();
