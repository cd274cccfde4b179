#include "sim/cpu_services.h"

#include <cstdio>

#include "machine/pc_services.h"
#include "sim/com_loader.h"

namespace sim {

namespace {

constexpr uint16_t STANDARD_ERROR = 2;

std::string function_text(const char* interrupt, uint8_t ah, const char* what)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s function %02Xh, which the simulated %s does not have", interrupt, ah, what);
    return text;
}

}  // namespace

void ServiceAdapter::set_ax(uint16_t value)
{
    core_.set_reg(UC_X86_REG_AX, value);
}

std::string ServiceAdapter::read_string(uint16_t segment, uint16_t offset, char terminator) const
{
    std::string text;
    const uint32_t base = uint32_t{segment} * PARAGRAPH_BYTES;
    for (uint32_t i = 0; i < 0xFFFF; ++i) {
        const char c = static_cast<char>(pc_.memory().read8(base + static_cast<uint16_t>(offset + i)));
        if (c == terminator)
            break;
        text.push_back(c);
    }
    return text;
}

ServiceOutcome ServiceAdapter::dos()
{
    const uint16_t ax = core_.reg16(UC_X86_REG_AX);
    const DosCall call{ax,
                       static_cast<uint8_t>(ax >> 8),
                       static_cast<uint8_t>(ax),
                       core_.reg16(UC_X86_REG_BX),
                       core_.reg16(UC_X86_REG_CX),
                       core_.reg16(UC_X86_REG_DX),
                       core_.reg16(UC_X86_REG_DS),
                       core_.reg16(UC_X86_REG_ES)};
    switch (call.ah) {
    case DOS_PRINT_STRING:
    case DOS_CHECK_INPUT:
    case DOS_WRITE:
        dos_console(call);
        return ServiceOutcome{};
    case DOS_SET_VECTOR:
    case DOS_GET_VECTOR:
    case DOS_SET_DATE:
    case DOS_SET_TIME:
        dos_vector_or_clock(call);
        return ServiceOutcome{};
    case DOS_OPEN:
    case DOS_CLOSE:
    case DOS_READ:
        return dos_file(call);
    case DOS_ALLOCATE:
    case DOS_FREE:
    case DOS_RESIZE_BLOCK:
        dos_memory(call);
        return ServiceOutcome{};
    case DOS_EXIT:
        pc_.dos_call(call.ah);
        return ServiceOutcome{ServiceOutcome::program_ended, call.al, {}};
    default:
        pc_.dos_call(call.ah);
        set_ax(DOS_ERROR_INVALID_FUNCTION);
        core_.set_carry(true);
        return ServiceOutcome{ServiceOutcome::unknown_function, 0, function_text("INT 21h", call.ah, "DOS")};
    }
}

// The console: a $-ended string, a look at the keyboard, a write to
// standard output or error (the only handles the simulated DOS writes).
void ServiceAdapter::dos_console(const DosCall& c)
{
    switch (c.ah) {
    case DOS_PRINT_STRING: {
        const std::string text = read_string(c.ds, c.dx, '$');
        pc_.console_write(text.data(), text.size(), DOS_PRINT_STRING);
        set_ax(static_cast<uint16_t>((c.ax & 0xFF00) | '$'));
        break;
    }
    case DOS_CHECK_INPUT: {
        pc_.dos_call(c.ah);
        const Memory& m = pc_.memory();
        const bool waiting = m.read16(bda_linear(BDA_KEYBOARD_HEAD)) != m.read16(bda_linear(BDA_KEYBOARD_TAIL));
        set_ax(static_cast<uint16_t>((c.ax & 0xFF00) | (waiting ? 0xFF : 0x00)));
        break;
    }
    default: {  // DOS_WRITE
        if (c.bx != DOS_STANDARD_OUTPUT && c.bx != STANDARD_ERROR) {
            pc_.dos_call(c.ah);
            set_ax(DOS_ERROR_ACCESS_DENIED);
            core_.set_carry(true);
            break;
        }
        std::string text(c.cx, '\0');
        const uint32_t base = uint32_t{c.ds} * PARAGRAPH_BYTES;
        for (uint16_t i = 0; i < c.cx; ++i)
            text[i] = static_cast<char>(pc_.memory().read8(base + static_cast<uint16_t>(c.dx + i)));
        pc_.console_write(text.data(), text.size());
        set_ax(c.cx);
        core_.set_carry(false);
        break;
    }
    }
}

void ServiceAdapter::dos_vector_or_clock(const DosCall& c)
{
    switch (c.ah) {
    case DOS_SET_VECTOR:
        pc_.set_vector(c.al, FarPtr{c.dx, c.ds});
        break;
    case DOS_GET_VECTOR: {
        const FarPtr v = pc_.get_vector(c.al);
        core_.set_reg(UC_X86_REG_ES, v.segment);
        core_.set_reg(UC_X86_REG_BX, v.offset);
        break;
    }
    case DOS_SET_DATE: {
        const bool accepted = pc_.set_date(c.cx, static_cast<uint8_t>(c.dx >> 8), static_cast<uint8_t>(c.dx));
        set_ax(static_cast<uint16_t>((c.ax & 0xFF00) | (accepted ? 0x00 : 0xFF)));
        break;
    }
    default: {  // DOS_SET_TIME
        const bool accepted = pc_.set_time(static_cast<uint8_t>(c.cx >> 8), static_cast<uint8_t>(c.cx),
                                           static_cast<uint8_t>(c.dx >> 8), static_cast<uint8_t>(c.dx));
        set_ax(static_cast<uint16_t>((c.ax & 0xFF00) | (accepted ? 0x00 : 0xFF)));
        break;
    }
    }
}

// Open (for reading only: the simulated DOS writes no file), close, read;
// a read may stop for the guest's critical-error handler.
ServiceOutcome ServiceAdapter::dos_file(const DosCall& c)
{
    switch (c.ah) {
    case DOS_OPEN: {
        const std::string path = read_string(c.ds, c.dx, '\0');
        if ((c.al & 0x07) != 0) {
            pc_.dos_call(c.ah);
            set_ax(DOS_ERROR_ACCESS_DENIED);
            core_.set_carry(true);
            break;
        }
        const int handle = pc_.file_open(path.c_str());
        set_ax(handle >= 0 ? static_cast<uint16_t>(handle) : DOS_ERROR_FILE_NOT_FOUND);
        core_.set_carry(handle < 0);
        break;
    }
    case DOS_CLOSE: {
        const bool ok = pc_.file_close(c.bx);
        if (!ok)
            set_ax(DOS_ERROR_INVALID_HANDLE);
        core_.set_carry(!ok);
        break;
    }
    default: {  // DOS_READ
        uint16_t error = 0;
        const int32_t got = pc_.file_read(c.bx, FarPtr{c.dx, c.ds}, c.cx, &error);
        if (got == READ_CALLS_GUEST)
            return ServiceOutcome{ServiceOutcome::critical_error, 0, {}};
        return_read(got, error);
        break;
    }
    }
    return ServiceOutcome{};
}

void ServiceAdapter::dos_memory(const DosCall& c)
{
    switch (c.ah) {
    case DOS_ALLOCATE: {
        FarPtr block{};
        if (pc_.alloc(uint32_t{c.bx} * PARAGRAPH_BYTES, &block)) {
            set_ax(block.segment);
            core_.set_carry(false);
        } else {
            set_ax(DOS_ERROR_NO_MEMORY);
            core_.set_reg(UC_X86_REG_BX, pc_.dos().largest_free_bytes() / PARAGRAPH_BYTES);
            core_.set_carry(true);
        }
        break;
    }
    case DOS_FREE: {
        const bool ok = pc_.free(FarPtr{0, c.es});
        if (!ok)
            set_ax(DOS_ERROR_INVALID_BLOCK);
        core_.set_carry(!ok);
        break;
    }
    default:  // DOS_RESIZE_BLOCK
        // The program's own block is its segment; the arena lies above it.
        pc_.dos_call(c.ah);
        if (c.es == PSP_SEGMENT && c.bx <= PROGRAM_BLOCK_PARAGRAPHS) {
            core_.set_carry(false);
        } else {
            set_ax(c.es == PSP_SEGMENT ? DOS_ERROR_NO_MEMORY : DOS_ERROR_INVALID_BLOCK);
            core_.set_reg(UC_X86_REG_BX, PROGRAM_BLOCK_PARAGRAPHS);
            core_.set_carry(true);
        }
        break;
    }
}

void ServiceAdapter::return_read(int32_t got, uint16_t error)
{
    set_ax(got >= 0 ? static_cast<uint16_t>(got) : error);
    core_.set_carry(got < 0);
}

ServiceOutcome ServiceAdapter::bios_time()
{
    const uint8_t ah = static_cast<uint8_t>(core_.reg16(UC_X86_REG_AX) >> 8);
    if (ah == BIOS_READ_TICKS) {
        bool midnight = false;
        const uint32_t ticks = pc_.read_ticks(&midnight);
        core_.set_reg(UC_X86_REG_CX, static_cast<uint16_t>(ticks >> 16));
        core_.set_reg(UC_X86_REG_DX, static_cast<uint16_t>(ticks));
        set_ax(midnight ? 0x0001 : 0x0000);
        return ServiceOutcome{};
    }
    if (ah == BIOS_SET_TICKS) {
        pc_.set_ticks(uint32_t{core_.reg16(UC_X86_REG_CX)} << 16 | core_.reg16(UC_X86_REG_DX));
        return ServiceOutcome{};
    }
    if (ah == BIOS_READ_RTC_TIME) {
        RtcReading reading{};
        const bool running = pc_.read_rtc(&reading);
        if (running) {
            core_.set_reg(UC_X86_REG_CX, static_cast<uint16_t>((reading.hours_bcd << 8) | reading.minutes_bcd));
            core_.set_reg(UC_X86_REG_DX, static_cast<uint16_t>(reading.seconds_bcd << 8));
        }
        core_.set_carry(!running);
        return ServiceOutcome{};
    }
    if (ah == BIOS_READ_RTC_DATE) {
        RtcDateReading reading{};
        const bool running = pc_.read_rtc_date(&reading);
        if (running) {
            core_.set_reg(UC_X86_REG_CX, static_cast<uint16_t>((reading.century_bcd << 8) | reading.year_bcd));
            core_.set_reg(UC_X86_REG_DX, static_cast<uint16_t>((reading.month_bcd << 8) | reading.day_bcd));
        }
        core_.set_carry(!running);
        return ServiceOutcome{};
    }
    return ServiceOutcome{ServiceOutcome::unknown_function, 0, function_text("INT 1Ah", ah, "BIOS")};
}

}  // namespace sim
