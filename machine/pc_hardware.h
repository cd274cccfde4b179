// The PC's hardware as KLANGOR meets it, each fact named once: the ports of
// the 8259A interrupt controller, the 8254 timer and system control port B,
// with their bits and command words; the interrupt vector table; the BIOS
// ROM's model byte. The driver writes them, the simulated PC (sim/) answers
// to them, and KLANGOR.COM's assembly names them in machine/dos/hardware.inc,
// checked against this file.
#pragma once

#include <cstdint>

#include "machine/far_ptr.h"

// ---- I/O ports -------------------------------------------------------------
namespace port {
constexpr uint16_t PIC_COMMAND = 0x20;       // master 8259A: OCW2 (end of interrupt)
constexpr uint16_t PIC_MASK = 0x21;          // master 8259A: interrupt mask register
constexpr uint16_t PIT_CHANNEL0 = 0x40;      // system timer, wired to IRQ 0
constexpr uint16_t PIT_CHANNEL1 = 0x41;      // memory refresh
constexpr uint16_t PIT_CHANNEL2 = 0x42;      // speaker timer
constexpr uint16_t PIT_CONTROL = 0x43;       // 8254 control word
constexpr uint16_t KEYBOARD_DATA = 0x60;     // the keyboard's last scan code
constexpr uint16_t SYSTEM_CONTROL_B = 0x61;  // port B: the speaker's bits, among others
constexpr uint16_t FLOPPY_DOR = 0x3F2;       // floppy controller's digital output register
}  // namespace port

// ---- 8259A interrupt controller ----------------------------------------------
// OCW2: ends the interrupt in service, whichever it is (non-specific), or
// IRQ 0's (specific).
constexpr uint8_t PIC_EOI = 0x20;
constexpr uint8_t PIC_SPECIFIC_EOI_IRQ0 = 0x60;
// A specific end of interrupt names its line in the low bits.
constexpr uint8_t PIC_EOI_LINE_MASK = 0x07;
// The interrupt mask register's bit that holds IRQ 0 back.
constexpr uint8_t PIC_MASK_IRQ0 = 0x01;
constexpr uint8_t PIC_MASK_IRQ1 = 0x02;  // the keyboard's

// ---- 8254 interval timer -------------------------------------------------------
// The timer's input clock, from which every divisor is taken.
constexpr uint32_t PIT_CLOCK_HZ = 1193180;

// Control word fields: the channel in bits 7-6 (3: read-back), how the count
// is written in bits 5-4, the mode in bits 3-1 (6 and 7 alias 2 and 3), BCD
// counting in bit 0.
namespace pit_control {
constexpr unsigned SELECT_SHIFT = 6;
constexpr unsigned ACCESS_SHIFT = 4;
constexpr unsigned MODE_SHIFT = 1;
constexpr uint8_t BCD = 0x01;
}  // namespace pit_control
enum class PitAccess : uint8_t { latch = 0, low = 1, high = 2, low_high = 3 };

// A binary control word.
constexpr uint8_t pit_control_word(unsigned channel, PitAccess access, unsigned mode)
{
    return static_cast<uint8_t>(channel << pit_control::SELECT_SHIFT |
                                static_cast<unsigned>(access) << pit_control::ACCESS_SHIFT |
                                mode << pit_control::MODE_SHIFT);
}
// Channel 0, low then high byte, mode 3 (square wave): how the BIOS runs
// the system timer, and how the driver runs it at the sample rate.
constexpr uint8_t PIT_CH0_LOHI_SQUARE_WAVE = pit_control_word(0, PitAccess::low_high, 3);
// Channel 2, low then high byte, mode 0 (interrupt on terminal count).
constexpr uint8_t PIT_CH2_LOHI_ONE_SHOT = pit_control_word(2, PitAccess::low_high, 0);
// Channel 2, low byte only, mode 0: every byte written to port 42h is then a
// complete count, which starts a new low pulse of that width.
constexpr uint8_t PIT_CH2_LOBYTE_ONE_SHOT = pit_control_word(2, PitAccess::low, 0);

// ---- System control port B (61h) -------------------------------------------------
constexpr uint8_t PORT_B_TIMER2_GATE = 0x01;   // channel 2 counts
constexpr uint8_t PORT_B_SPEAKER_DATA = 0x02;  // channel 2's output drives the speaker

// ---- Interrupt vectors ----------------------------------------------------------
// 256 far pointers from 0000:0000 on.
constexpr uint32_t IVT_LINEAR = 0x00000;
constexpr uint32_t vector_linear(uint8_t vector)
{
    return IVT_LINEAR + vector * 4u;
}
constexpr uint8_t TIMER_VECTOR = 0x08;     // IRQ 0
constexpr uint8_t KEYBOARD_VECTOR = 0x09;  // IRQ 1

// ---- BIOS ROM -------------------------------------------------------------------
// The machine model byte, and the AT's value.
constexpr FarPtr BIOS_MODEL_BYTE = {0xFFFE, 0xF000};
constexpr uint8_t MODEL_AT = 0xFC;
// The PC, the PC/XT (FEh and the later FBh) and the PCjr: no real-time
// clock.
constexpr bool model_has_rtc(uint8_t model_byte)
{
    return model_byte != 0xFF && model_byte != 0xFE && model_byte != 0xFB && model_byte != 0xFD;
}

// ---- BIOS data area (segment 0040h) -----------------------------------------------
constexpr uint16_t BDA_SEGMENT = 0x0040;
// The keyboard: shift states (bit 2: a Ctrl key is down), and the type-ahead
// buffer, a ring of 16 words (scan code high, character low) from BUFFER to
// BUFFER_END, with the offsets of the next word to take (head) and of the
// next free one (tail), all relative to segment 0040h. Empty when head =
// tail.
constexpr uint16_t BDA_KEYBOARD_FLAGS = 0x17;
constexpr uint8_t KEYBOARD_FLAG_CTRL = 0x04;
constexpr uint16_t BDA_KEYBOARD_HEAD = 0x1A;
constexpr uint16_t BDA_KEYBOARD_TAIL = 0x1C;
constexpr uint16_t BDA_KEYBOARD_BUFFER = 0x1E;
constexpr uint16_t BDA_KEYBOARD_BUFFER_END = 0x3E;
// The floppy motors: which are on (bits 0-3 for drives A: to D:), and the
// system ticks left until the BIOS timer handler switches them off.
constexpr uint16_t BDA_MOTOR_STATUS = 0x3F;
constexpr uint8_t MOTOR_STATUS_DRIVES = 0x0F;
constexpr uint16_t BDA_MOTOR_COUNT = 0x40;
// What the BIOS leaves there after a disk operation: about 2 s.
constexpr uint8_t MOTOR_WAIT_TICKS = 37;
// The time of day: the tick count (dword) and the flag of a midnight passed.
constexpr uint16_t BDA_TICK_COUNT = 0x6C;
constexpr uint16_t BDA_MIDNIGHT_FLAG = 0x70;
// Bit 7: Ctrl-Break was pressed.
constexpr uint16_t BDA_BREAK_FLAG = 0x71;
constexpr uint8_t BREAK_FLAG_PRESSED = 0x80;
constexpr uint32_t bda_linear(uint16_t offset)
{
    return uint32_t{BDA_SEGMENT} * 16 + offset;
}
// The BIOS counts a tick every 65536 timer clocks (channel 0 at its
// power-on count) and starts the count again at midnight, after 1800B0h
// ticks, raising the midnight flag.
constexpr uint32_t BIOS_TICK_PERIOD_CLOCKS = 65536;
constexpr uint32_t BIOS_TICKS_PER_DAY = 0x1800B0;

// ---- Floppy controller's digital output register (3F2h) --------------------------
// Bits 4-7 run the motors of drives A: to D:; the BIOS's value with every
// motor off: controller enabled (not reset), its DMA and interrupt on,
// drive A: selected.
constexpr uint8_t FLOPPY_DOR_MOTOR_A = 0x10;
constexpr uint8_t FLOPPY_DOR_MOTORS = 0xF0;
constexpr uint8_t FLOPPY_DOR_MOTORS_OFF = 0x0C;
