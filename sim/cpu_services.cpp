#include "sim/cpu_services.h"

#include <cstdio>

#include "machine/pc_services.h"
#include "sim/com_loader.h"

namespace sim {

namespace {

// DOS error codes in AX with the carry set.
constexpr uint16_t DOS_ERROR_INVALID_FUNCTION = 0x01;
constexpr uint16_t DOS_ERROR_FILE_NOT_FOUND = 0x02;
constexpr uint16_t DOS_ERROR_ACCESS_DENIED = 0x05;
constexpr uint16_t DOS_ERROR_INVALID_HANDLE = 0x06;
constexpr uint16_t DOS_ERROR_NO_MEMORY = 0x08;
constexpr uint16_t DOS_ERROR_INVALID_BLOCK = 0x09;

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
    const uint8_t ah = static_cast<uint8_t>(ax >> 8);
    const uint8_t al = static_cast<uint8_t>(ax);
    const uint16_t bx = core_.reg16(UC_X86_REG_BX);
    const uint16_t cx = core_.reg16(UC_X86_REG_CX);
    const uint16_t dx = core_.reg16(UC_X86_REG_DX);
    const uint16_t ds = core_.reg16(UC_X86_REG_DS);
    const uint16_t es = core_.reg16(UC_X86_REG_ES);
    switch (ah) {
    case DOS_PRINT_STRING: {
        const std::string text = read_string(ds, dx, '$');
        pc_.console_write(text.data(), text.size(), DOS_PRINT_STRING);
        set_ax(static_cast<uint16_t>((ax & 0xFF00) | '$'));
        break;
    }
    case DOS_CHECK_INPUT: {
        pc_.dos_call(ah);
        const Memory& m = pc_.memory();
        const bool waiting = m.read16(bda_linear(BDA_KEYBOARD_HEAD)) != m.read16(bda_linear(BDA_KEYBOARD_TAIL));
        set_ax(static_cast<uint16_t>((ax & 0xFF00) | (waiting ? 0xFF : 0x00)));
        break;
    }
    case DOS_SET_VECTOR:
        pc_.set_vector(al, FarPtr{dx, ds});
        break;
    case DOS_SET_DATE: {
        const bool accepted = pc_.set_date(cx, static_cast<uint8_t>(dx >> 8), static_cast<uint8_t>(dx));
        set_ax(static_cast<uint16_t>((ax & 0xFF00) | (accepted ? 0x00 : 0xFF)));
        break;
    }
    case DOS_SET_TIME: {
        const bool accepted = pc_.set_time(static_cast<uint8_t>(cx >> 8), static_cast<uint8_t>(cx),
                                           static_cast<uint8_t>(dx >> 8), static_cast<uint8_t>(dx));
        set_ax(static_cast<uint16_t>((ax & 0xFF00) | (accepted ? 0x00 : 0xFF)));
        break;
    }
    case DOS_GET_VECTOR: {
        const FarPtr v = pc_.get_vector(al);
        core_.set_reg(UC_X86_REG_ES, v.segment);
        core_.set_reg(UC_X86_REG_BX, v.offset);
        break;
    }
    case DOS_OPEN: {
        const std::string path = read_string(ds, dx, '\0');
        if ((al & 0x07) != 0) {
            pc_.dos_call(ah);  // the simulated DOS opens for reading only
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
        const bool ok = pc_.file_close(bx);
        if (!ok)
            set_ax(DOS_ERROR_INVALID_HANDLE);
        core_.set_carry(!ok);
        break;
    }
    case DOS_READ: {
        const int32_t got = pc_.file_read(bx, FarPtr{dx, ds}, cx);
        set_ax(got >= 0 ? static_cast<uint16_t>(got) : DOS_ERROR_ACCESS_DENIED);
        core_.set_carry(got < 0);
        break;
    }
    case DOS_WRITE: {
        if (bx != DOS_STANDARD_OUTPUT && bx != STANDARD_ERROR) {
            pc_.dos_call(ah);
            set_ax(DOS_ERROR_ACCESS_DENIED);
            core_.set_carry(true);
            break;
        }
        std::string text(cx, '\0');
        const uint32_t base = uint32_t{ds} * PARAGRAPH_BYTES;
        for (uint16_t i = 0; i < cx; ++i)
            text[i] = static_cast<char>(pc_.memory().read8(base + static_cast<uint16_t>(dx + i)));
        pc_.console_write(text.data(), text.size());
        set_ax(cx);
        core_.set_carry(false);
        break;
    }
    case DOS_ALLOCATE: {
        FarPtr block{};
        if (pc_.alloc(uint32_t{bx} * PARAGRAPH_BYTES, &block)) {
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
        const bool ok = pc_.free(FarPtr{0, es});
        if (!ok)
            set_ax(DOS_ERROR_INVALID_BLOCK);
        core_.set_carry(!ok);
        break;
    }
    case DOS_RESIZE_BLOCK:
        // The program's own block is its segment; the arena lies above it.
        pc_.dos_call(ah);
        if (es == PSP_SEGMENT && bx <= PROGRAM_BLOCK_PARAGRAPHS) {
            core_.set_carry(false);
        } else {
            set_ax(es == PSP_SEGMENT ? DOS_ERROR_NO_MEMORY : DOS_ERROR_INVALID_BLOCK);
            core_.set_reg(UC_X86_REG_BX, PROGRAM_BLOCK_PARAGRAPHS);
            core_.set_carry(true);
        }
        break;
    case DOS_EXIT:
        pc_.dos_call(ah);
        return ServiceOutcome{ServiceOutcome::program_ended, al, {}};
    default:
        pc_.dos_call(ah);
        set_ax(DOS_ERROR_INVALID_FUNCTION);
        core_.set_carry(true);
        return ServiceOutcome{ServiceOutcome::unknown_function, 0, function_text("INT 21h", ah, "DOS")};
    }
    return ServiceOutcome{};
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
