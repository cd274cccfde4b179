// The DOS side of the machine seam: console, files, memory, vectors, time,
// date and the real-time clock through INT 21h and INT 1Ah, plus the memcpy
// and memset the compiler may call.
//
// Every service call is inline assembly. DS, ES and SS must hold the
// program's segment whenever compiled code runs, so a call that needs
// another segment in DS or ES pushes and pops it around the INT.
#include <stdarg.h>
#include <stddef.h>

#include "driver/sv_state.h"
#include "machine/machine.h"
#include "machine/pc_services.h"

namespace {

constexpr uint8_t OPEN_READ_ONLY = 0x00;  // access code in AL for DOS_OPEN
constexpr uint16_t STDOUT_HANDLE = 1;

constexpr uint16_t ah_al(uint8_t ah, uint8_t al)
{
    return static_cast<uint16_t>((ah << 8) | al);
}

}  // namespace

// ---- Console ---------------------------------------------------------------

namespace {

// Text is gathered and written to handle 1 (standard output, so that it
// can be redirected) in as few DOS calls as the buffer allows.
struct Output {
    char text[64];
    uint16_t length;
};

void flush(Output* out)
{
    if (out->length == 0)
        return;
    uint16_t ax = ah_al(DOS_WRITE, 0);
    asm volatile("int $0x21"
                 : "+a"(ax)
                 : "b"(STDOUT_HANDLE), "c"(out->length), "d"(out->text)
                 : "cc", "memory");
    out->length = 0;
}

void put(Output* out, char c)
{
    if (out->length == sizeof(out->text))
        flush(out);
    out->text[out->length++] = c;
}

void put_text(Output* out, const char* s)
{
    while (*s != '\0')
        put(out, *s++);
}

void put_unsigned(Output* out, uint32_t value)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        put(out, digits[--n]);
}

}  // namespace

// %s, %d, %u and %% (an l before d or u changes nothing: int and long are
// both 32 bits here); "\n" goes out as CR LF.
void con_printf(const char* format, ...)
{
    Output out;
    out.length = 0;
    va_list args;
    va_start(args, format);
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f == '\n') {
            put(&out, '\r');
            put(&out, '\n');
            continue;
        }
        if (*f != '%' || f[1] == '\0') {
            put(&out, *f);
            continue;
        }
        ++f;
        if (*f == 'l' && f[1] != '\0')
            ++f;
        switch (*f) {
        case 's':
            put_text(&out, va_arg(args, const char*));
            break;
        case 'u':
            put_unsigned(&out, va_arg(args, uint32_t));
            break;
        case 'd': {
            const int32_t value = va_arg(args, int32_t);
            if (value < 0) {
                put(&out, '-');
                put_unsigned(&out, 0u - static_cast<uint32_t>(value));
            } else {
                put_unsigned(&out, static_cast<uint32_t>(value));
            }
            break;
        }
        default:
            put(&out, *f);
            break;
        }
    }
    va_end(args);
    flush(&out);
}

// ---- Files -----------------------------------------------------------------

int file_open_read(const char* path)
{
    uint16_t ax = ah_al(DOS_OPEN, OPEN_READ_ONLY);
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "d"(path) : "memory");
    return failed ? -1 : ax;
}

int32_t file_read(int handle, FarPtr dest, uint16_t bytes)
{
    // DS:DX points into the buffer for the call. DOS counts the transfer
    // within DS and does not carry into the segment, so the address is
    // normalised first (offset below 16): no read of at most 65520 bytes can
    // then run past the segment's end.
    dest.segment = static_cast<uint16_t>(dest.segment + (dest.offset >> 4));
    dest.offset &= 0x000F;
    uint16_t ax = ah_al(DOS_READ, 0);
    bool failed;
    asm volatile("pushw %%ds\n\t"
                 "movw %w[segment], %%ds\n\t"
                 "int $0x21\n\t"
                 "popw %%ds"
                 : "+a"(ax), "=@ccc"(failed)
                 : "b"(handle), "c"(bytes), "d"(dest.offset), [segment] "r"(dest.segment)
                 : "memory");
    return failed ? -1 : ax;
}

void file_close(int handle)
{
    uint16_t ax = ah_al(DOS_CLOSE, 0);
    asm volatile("int $0x21" : "+a"(ax) : "b"(handle) : "cc", "memory");
}

// ---- Far memory ------------------------------------------------------------

bool far_alloc(uint32_t bytes, FarPtr* block)
{
    const uint32_t paragraphs = (bytes + 15) >> 4;
    if (paragraphs > 0xFFFF)
        return false;
    uint16_t ax = ah_al(DOS_ALLOCATE, 0);
    uint16_t bx = static_cast<uint16_t>(paragraphs);
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "+b"(bx), "=@ccc"(failed) : : "memory");
    if (failed)
        return false;
    block->offset = 0;
    block->segment = ax;
    return true;
}

void far_free(FarPtr block)
{
    uint16_t ax = ah_al(DOS_FREE, 0);
    asm volatile("pushw %%es\n\t"
                 "movw %w1, %%es\n\t"
                 "int $0x21\n\t"
                 "popw %%es"
                 : "+a"(ax)
                 : "r"(block.segment)
                 : "cc", "memory");
}

// ---- Processor and I/O -----------------------------------------------------

FarPtr dos_get_vector(uint8_t vector)
{
    FarPtr v;
    uint16_t ax = ah_al(DOS_GET_VECTOR, vector);
    asm volatile("pushw %%es\n\t"
                 "int $0x21\n\t"
                 "movw %%es, %w1\n\t"
                 "popw %%es"
                 : "+a"(ax), "=r"(v.segment), "=b"(v.offset)
                 :
                 : "cc", "memory");
    return v;
}

void dos_set_vector(uint8_t vector, FarPtr handler)
{
    uint16_t ax = ah_al(DOS_SET_VECTOR, vector);
    asm volatile("pushw %%ds\n\t"
                 "movw %w[segment], %%ds\n\t"
                 "int $0x21\n\t"
                 "popw %%ds"
                 : "+a"(ax)
                 : "d"(handler.offset), [segment] "r"(handler.segment)
                 : "cc", "memory");
}

void dos_set_time(uint8_t hours, uint8_t minutes, uint8_t seconds, uint8_t hundredths)
{
    uint16_t ax = ah_al(DOS_SET_TIME, 0);
    const uint16_t cx = static_cast<uint16_t>((hours << 8) | minutes);
    const uint16_t dx = static_cast<uint16_t>((seconds << 8) | hundredths);
    asm volatile("int $0x21" : "+a"(ax) : "c"(cx), "d"(dx) : "cc", "memory");
}

namespace {

// INT 1Ah's clock reads: CX and DX, or false when the BIOS returns with carry
// set (the clock is not running, or has no date). Carry is cleared first:
// not every BIOS clears it on success.
bool bios_clock_read(uint8_t function, uint16_t* cx, uint16_t* dx)
{
    uint16_t ax = ah_al(function, 0);
    bool failed;
    asm volatile("clc\n\t"
                 "int $0x1A"
                 : "+a"(ax), "=c"(*cx), "=d"(*dx), "=@ccc"(failed)
                 :
                 : "memory");
    return !failed;
}

}  // namespace

bool bios_read_rtc(RtcTime* time)
{
    uint16_t cx, dx;
    if (!bios_clock_read(BIOS_READ_RTC_TIME, &cx, &dx))
        return false;
    time->hours_bcd = static_cast<uint8_t>(cx >> 8);
    time->minutes_bcd = static_cast<uint8_t>(cx);
    time->seconds_bcd = static_cast<uint8_t>(dx >> 8);
    return true;
}

void dos_set_date(uint16_t year, uint8_t month, uint8_t day)
{
    uint16_t ax = ah_al(DOS_SET_DATE, 0);
    const uint16_t dx = static_cast<uint16_t>((month << 8) | day);
    asm volatile("int $0x21" : "+a"(ax) : "c"(year), "d"(dx) : "cc", "memory");
}

bool bios_read_rtc_date(RtcDate* date)
{
    uint16_t cx, dx;
    if (!bios_clock_read(BIOS_READ_RTC_DATE, &cx, &dx))
        return false;
    date->century_bcd = static_cast<uint8_t>(cx >> 8);
    date->year_bcd = static_cast<uint8_t>(cx);
    date->month_bcd = static_cast<uint8_t>(dx >> 8);
    date->day_bcd = static_cast<uint8_t>(dx);
    return true;
}

// The tick entry in start.asm works on the driver's state itself, at the
// offsets in tick_fields.inc, which it shares with this file: a change of
// the state's layout stops the build here instead of playing noise.
#define SV_FIELD(name, offset) constexpr size_t name = offset;
#include "machine/dos/tick_fields.inc"
#undef SV_FIELD
static_assert(offsetof(SvState, remaining_lo) == SV_REMAINING_LO && sizeof(sv.remaining_lo) == 2,
              "tick_fields.inc: remaining_lo");
static_assert(offsetof(SvState, sample_ptr) == SV_SAMPLE_PTR && sizeof(sv.sample_ptr) == 4 &&
                  offsetof(FarPtr, offset) == 0 && offsetof(FarPtr, segment) == 2,
              "tick_fields.inc: sample_ptr, an m16:16 for LDS");
static_assert(offsetof(SvState, conditioned) == SV_CONDITIONED && sizeof(sv.conditioned) == 256,
              "tick_fields.inc: conditioned");

// The compiled rest of the less usual ticks, which the entry calls with a
// 32-bit near call through these.
extern "C" void (*const klangor_tick_after_wrap)() = sv_tick_after_wrap;
extern "C" void (*const klangor_tick_after_low_count)() = sv_tick_after_low_count;
extern "C" char klangor_tick_entry[];

FarPtr tick_entry()
{
    uint16_t cs;
    asm("movw %%cs, %0" : "=r"(cs));
    return FarPtr{static_cast<uint16_t>(reinterpret_cast<uintptr_t>(klangor_tick_entry)), cs};
}

// ---- What the compiler may call --------------------------------------------

extern "C" void* memcpy(void* dest, const void* src, size_t n)
{
    void* d = dest;
    asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dest;
}

extern "C" void* memset(void* dest, int c, size_t n)
{
    void* d = dest;
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return dest;
}
