// The driver's control operations. They describe a block in the state only
// while no block plays, that is while the tick handler is not installed.
#include "driver/sv_state.h"
#include "machine/machine.h"
#include "machine/pc_services.h"

uint8_t sv_play(uint8_t shift, int8_t offset, uint16_t rate, uint32_t count, FarPtr samples)
{
    // Every check comes before the first store: a refused request leaves a
    // paused block exactly as it was.
    if (sv.playing != SV_NO)
        return SV_NO;
    if (count == 0)
        return SV_NO;
    if (rate < RATE_MIN_HZ || rate > RATE_MAX_HZ)
        return SV_NO;

    sv.divisor = static_cast<uint8_t>(PIT_CLOCK_HZ / rate);
    sv.shift = shift < SHIFT_KEEPS_ALL ? shift : SHIFT_KEEPS_ALL;
    sv.offset = offset;
    for (unsigned s = 0; s < sizeof sv.conditioned; ++s)
        sv.conditioned[s] = condition_sample(static_cast<uint8_t>(s), sv.shift, sv.offset);
    sv_lay_out_block(count, samples);
    sv_timer_start(sv.divisor);
    return SV_YES;
}

void sv_lay_out_block(uint32_t count, FarPtr samples)
{
    // The first sample's pointer is taken so far back in segment that the
    // last paragraph boundary in the block falls where the offset's low byte
    // wraps: the pages run up to it, a wrap each, and the tail after it is
    // counted tick by tick. A block that ends before it reaches a paragraph
    // boundary is all tail.
    const uint16_t paragraph = static_cast<uint16_t>(samples.segment + (samples.offset >> 4));
    const uint16_t first = samples.offset & 0x0F;
    const uint8_t tail = static_cast<uint8_t>((first + count) & 0x0F);
    if (count <= tail) {
        sv.tail = static_cast<uint8_t>(count);
        sv.pages_lo = 0;
        sv.pages_hi = 0;
        sv.sample_ptr = FarPtr{first, paragraph};
        sv.in_tail = SV_YES;
        return;
    }
    const uint32_t paged = count - tail;
    const uint16_t back = static_cast<uint16_t>(-((first + paged) >> 4) & 0x0F);
    sv.sample_ptr = FarPtr{static_cast<uint16_t>(first + 16 * back), static_cast<uint16_t>(paragraph - back)};
    sv.in_tail = SV_NO;
    // The whole pages in the samples, and one more for the first when it
    // starts inside a page.
    const uint32_t pages = (paged >> 8) + (sv.sample_ptr.offset != 0 ? 1 : 0);
    sv.tail = tail;
    sv.pages_lo = static_cast<uint16_t>(pages);
    sv.pages_hi = static_cast<int16_t>((pages >> 16) - (sv.pages_lo == 0 ? 1 : 0));
}

uint8_t sv_pause()
{
    // With interrupts off, the test of `playing` and the stop go together;
    // a tick can then only get in where DOS enables interrupts inside the
    // stop sequence, and if that tick is the block's last the block has
    // ended by itself rather than been paused.
    cpu_disable_interrupts();
    if (sv.playing == SV_NO) {
        cpu_enable_interrupts();
        return SV_NO;
    }
    sv.paused = SV_YES;
    sv.block_ended = SV_NO;
    sv.in_sequence = SV_YES;
    sv_timer_stop();
    sv.in_sequence = SV_NO;

    uint8_t result = SV_YES;
    if (sv.block_ended != SV_NO) {
        // The count is spent: nothing is left to resume.
        sv.paused = SV_NO;
        result = SV_NO;
    }
    cpu_enable_interrupts();
    return result;
}

uint8_t sv_resume()
{
    if (sv.playing != SV_NO || sv.paused == SV_NO)
        return SV_NO;
    sv_timer_start(sv.divisor);
    return SV_YES;
}

uint8_t sv_status()
{
    return sv.playing;
}

namespace {

// The last key typed is a Ctrl-C: the word before the tail of the BIOS's
// keyboard buffer, a ring from BDA_KEYBOARD_BUFFER to BDA_KEYBOARD_BUFFER_END
// that is empty when its head and tail meet.
bool ctrl_c_typed()
{
    const uint8_t tail = far_read8(FarPtr{BDA_KEYBOARD_TAIL, BDA_SEGMENT});
    if (tail == far_read8(FarPtr{BDA_KEYBOARD_HEAD, BDA_SEGMENT}))
        return false;
    const uint16_t last = static_cast<uint16_t>((tail == BDA_KEYBOARD_BUFFER ? BDA_KEYBOARD_BUFFER_END : tail) - 2);
    return far_read8(FarPtr{last, BDA_SEGMENT}) == CTRL_C_CHARACTER;
}

}  // namespace

uint8_t sv_wait()
{
    while (sv.stop_asked == SV_NO && !ctrl_c_typed()) {
        if (sv.playing == SV_NO)
            return SV_NO;
        cpu_idle();
    }
    return SV_YES;
}
