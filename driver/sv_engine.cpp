// The sample output engine: takes the timer and speaker over for a block,
// writes one conditioned sample per timer interrupt as channel 2's count,
// and hands everything back at the block's end.
//
// Channel 2 runs in mode 0: each count written pulls its output (and with
// it the speaker line) low until the count runs out. Written once per
// sample period, the sample value becomes the width of the low pulse, and
// the speaker cone's inertia averages the pulses into the waveform.
#include "driver/sv_state.h"
#include "machine/machine.h"

SvState sv = {
    SV_NO,          // playing
    SV_NO,          // paused
    SV_IDENT_TEXT,  // ident
    0, 0, {0, 0}, {0, 0}, 0, 0, 0, 0, SV_NO, 0, 0, 0, 0, 0, 0, 0, 0, {},
};

namespace {

void speaker_off()
{
    port_out(port::SYSTEM_CONTROL_B, static_cast<uint8_t>(port_in(port::SYSTEM_CONTROL_B) &
                                                          ~(PORT_B_TIMER2_GATE | PORT_B_SPEAKER_DATA)));
}

// Only at a tick's very end: the 8259 holds IRQ 0 in service until the
// block's end has been handled, so ticks never nest.
void end_of_interrupt()
{
    port_out(port::PIC_COMMAND, PIC_EOI);
}

constexpr FarPtr bda(uint16_t offset)
{
    return FarPtr{offset, BDA_SEGMENT};
}

uint32_t read_bda_dword(uint16_t offset)
{
    uint32_t value = 0;
    for (uint16_t i = 4; i-- > 0;)
        value = value << 8 | far_read8(bda(static_cast<uint16_t>(offset + i)));
    return value;
}

void write_bda_dword(uint16_t offset, uint32_t value)
{
    for (uint16_t i = 0; i < 4; ++i, value >>= 8)
        far_write8(bda(static_cast<uint16_t>(offset + i)), static_cast<uint8_t>(value));
}

// The sample pointer as a linear address: one on with every sample out.
uint32_t sample_linear()
{
    return uint32_t{sv.sample_ptr.segment} * 16 + sv.sample_ptr.offset;
}

// The BIOS switches the floppy motors off when its countdown at
// 0040:0040, which every system tick takes down, runs out; the tick stands
// still while a block plays, so a motor would run to the block's end. While
// the count is not 0 a motor may be on, and it is switched off here as the
// BIOS does at 0: the count 0, the motor bits at 0040:003F cleared (a BIOS
// that keeps its motors elsewhere, as SeaBIOS does, has none set), the
// controller's output register with every motor off.
void floppy_motors_off()
{
    if (far_read8(bda(BDA_MOTOR_COUNT)) == 0)
        return;
    far_write8(bda(BDA_MOTOR_COUNT), 0);
    const uint8_t motors = far_read8(bda(BDA_MOTOR_STATUS));
    far_write8(bda(BDA_MOTOR_STATUS), static_cast<uint8_t>(motors & ~MOTOR_STATUS_DRIVES));
    port_out(port::FLOPPY_DOR, FLOPPY_DOR_MOTORS_OFF);
}

// The BIOS tick count moved on by the time the block played, as if the
// BIOS had counted it; a midnight passed raises the BIOS's midnight flag,
// by which DOS moves its date on at its next clock read, as after a real
// BIOS tick. The battery clock is neither read nor written, nor is DOS's
// time set (on an AT, DOS writes that to the battery clock).
void time_of_day_on()
{
    const uint32_t played = sample_linear() - (static_cast<uint32_t>(sv.start_linear_hi) << 16 | sv.start_linear_lo);
    const uint32_t clocks = played * sv.divisor + sv.clocks_carried;
    sv.clocks_carried = static_cast<uint16_t>(clocks);
    uint32_t ticks = (static_cast<uint32_t>(sv.start_ticks_hi) << 16 | sv.start_ticks_lo) + (clocks >> 16);
    if (ticks >= BIOS_TICKS_PER_DAY) {
        ticks -= BIOS_TICKS_PER_DAY;
        far_write8(bda(BDA_MIDNIGHT_FLAG), 1);
    }
    write_bda_dword(BDA_TICK_COUNT, ticks);
}

}  // namespace

void sv_timer_start(uint8_t divisor)
{
    sv.playing = SV_YES;
    sv.block_ended = SV_NO;
    sv.in_sequence = SV_YES;
    sv.saved_timer_vector = dos_get_vector(TIMER_VECTOR);

    // The hardware is set up before the tick handler goes in, and the
    // handler goes in last: the first sample's tick finds the timer, the
    // speaker and the whole block description ready.
    cpu_disable_interrupts();

    floppy_motors_off();
    // From here the BIOS counts no more ticks.
    const uint32_t ticks = read_bda_dword(BDA_TICK_COUNT);
    sv.start_ticks_lo = static_cast<uint16_t>(ticks);
    sv.start_ticks_hi = static_cast<uint16_t>(ticks >> 16);
    const uint32_t linear = sample_linear();
    sv.start_linear_lo = static_cast<uint16_t>(linear);
    sv.start_linear_hi = static_cast<uint16_t>(linear >> 16);

    // Channel 0 interrupts every `divisor` input clocks.
    port_out(port::PIT_CONTROL, PIT_CH0_LOHI_SQUARE_WAVE);
    port_out(port::PIT_CHANNEL0, divisor);
    port_out(port::PIT_CHANNEL0, 0x00);

    // Channel 2 in mode 0 with a full count of 65536 (line held low), then
    // switched to single-byte counts for the samples.
    port_out(port::PIT_CONTROL, PIT_CH2_LOHI_ONE_SHOT);
    port_out(port::PIT_CHANNEL2, 0x00);
    port_out(port::PIT_CHANNEL2, 0x00);
    port_out(port::PIT_CONTROL, PIT_CH2_LOBYTE_ONE_SHOT);

    // Gate channel 2 and connect its output to the speaker.
    port_out(port::SYSTEM_CONTROL_B, static_cast<uint8_t>(port_in(port::SYSTEM_CONTROL_B) |
                                                          PORT_B_TIMER2_GATE | PORT_B_SPEAKER_DATA));

    dos_set_vector(TIMER_VECTOR, tick_entry());

    // DOS runs its services with interrupts enabled, so the block's last
    // tick may already have come; then the stop sequence is ours to run.
    sv.in_sequence = SV_NO;
    if (sv.block_ended != SV_NO)
        sv_timer_stop();
    cpu_enable_interrupts();
}

void sv_timer_stop()
{
    // Silence at once, cutting the last pulse short.
    speaker_off();
    sv.playing = SV_NO;

    // Channel 0 back to the BIOS's 65536-count square wave: about 18.2 ticks
    // a second.
    port_out(port::PIT_CONTROL, PIT_CH0_LOHI_SQUARE_WAVE);
    port_out(port::PIT_CHANNEL0, 0x00);
    port_out(port::PIT_CHANNEL0, 0x00);

    dos_set_vector(TIMER_VECTOR, sv.saved_timer_vector);

    time_of_day_on();
}

void sv_tick()
{
    const uint8_t s = far_read8(sv.sample_ptr);
    // The step: the offset's low byte on; in the tail it counts elsewhere
    // and wraps every tick.
    uint16_t& offset = sv.sample_ptr.offset;
    if (sv.in_tail == SV_NO)
        offset = static_cast<uint16_t>((offset & 0xFF00) | ((offset + 1) & 0x00FF));
    if (sv.in_tail != SV_NO || (offset & 0x00FF) == 0) {
        sv_tick_after_step(s);
        return;
    }
    port_out(port::PIT_CHANNEL2, sv.conditioned[s]);
    end_of_interrupt();
}

void sv_tick_after_step(uint8_t sample)
{
    port_out(port::PIT_CHANNEL2, sv.conditioned[sample]);
    bool block_end;
    if (sv.in_tail != SV_NO) {
        // The step counted elsewhere: the offset's own step, within a page
        // (a tail lies within 31 samples of a page's start).
        sv.sample_ptr.offset = static_cast<uint16_t>(sv.sample_ptr.offset + 1);
        block_end = --sv.tail == 0;
    } else {
        // A page is done: the carry into the offset's high byte and, when
        // that wraps, the linear advance of the segment (a block may be
        // longer than one segment).
        FarPtr& p = sv.sample_ptr;
        p.offset = static_cast<uint16_t>(p.offset + 0x0100);
        if (p.offset == 0)
            p.segment = static_cast<uint16_t>(p.segment + 0x1000);
        if (--sv.pages_lo != 0 || --sv.pages_hi >= 0) {
            block_end = false;
        } else {
            // The pages are done: the tail, if there is one, a step a tick.
            sv.in_tail = sv.tail != 0 ? SV_YES : SV_NO;
            block_end = sv.tail == 0;
        }
    }
    if (block_end) {
        sv.paused = SV_NO;
        if (sv.in_sequence == SV_NO) {
            sv_timer_stop();
        } else {
            speaker_off();
            sv.block_ended = SV_YES;
        }
    }
    end_of_interrupt();
}
