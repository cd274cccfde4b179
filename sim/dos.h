// The simulated DOS's own state and logic: its memory arena, its file table
// (files opened read-only on the host), standard output, its date and the
// records of Set Time and Set Date, a pending Ctrl-C, and the log of every
// block and handle handed out and taken back. Like the other models it
// keeps no clock: calls that depend on time are told the timer clock.
//
// What DOS does through the machine is the simulated PC's (sim/pc.h): the
// service bracket around every call (its cost, the interrupts it lets
// through, re-entry, the trace), the time a read takes, the bytes it puts
// in memory, the BIOS tick count and midnight flag in the BIOS data area,
// and the INT 23h it issues on a Ctrl-C. So the host build (through the
// machine seam) and an emulated processor (through INT 21h) reach the same
// DOS.
//
// I/O: files are read from the host with read(2) and standard output is
// echoed to a host file when asked; nothing else leaves the model.
//
// Date: DOS keeps its date as a day count, set from the real-time clock at
// boot. It counts the day that passes at midnight only when it reads its
// clock, as DOS does through INT 1Ah 00h, which hands over and clears the
// BIOS midnight flag: date() is what Get Date would return with the flag as
// given (the day count plus one while it is up); Set Time counts the
// flag's day first, Set Date replaces the day count. The caller clears the
// flag after either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "machine/pc_hardware.h"
#include "sim/memory.h"
#include "sim/rtc.h"

namespace sim {

// DOS's error codes, in AX with the carry set.
constexpr uint16_t DOS_ERROR_INVALID_FUNCTION = 0x01;
constexpr uint16_t DOS_ERROR_FILE_NOT_FOUND = 0x02;
constexpr uint16_t DOS_ERROR_ACCESS_DENIED = 0x05;
constexpr uint16_t DOS_ERROR_INVALID_HANDLE = 0x06;
constexpr uint16_t DOS_ERROR_NO_MEMORY = 0x08;
constexpr uint16_t DOS_ERROR_INVALID_BLOCK = 0x09;
constexpr uint16_t DOS_ERROR_FAIL_ON_INT24 = 0x53;  // a critical error answered Fail

// DOS's memory arena: from just above the program's segment to 640 KiB.
constexpr uint16_t ARENA_SEGMENT = 0x1800;
constexpr uint16_t ARENA_END_SEGMENT = 0xA000;
// The largest block DOS can grant when the whole arena is free.
constexpr uint32_t ARENA_MAX_FREE_BYTES = (ARENA_END_SEGMENT - ARENA_SEGMENT - 1u) * PARAGRAPH_BYTES;

// DOS's time of day is the BIOS tick count at 0040:006C
// (machine/pc_hardware.h: BIOS_TICK_PERIOD_CLOCKS a tick).
constexpr uint32_t TICKS_PER_DAY = BIOS_TICKS_PER_DAY;

enum class ResourceKind : uint8_t {
    alloc,          // id: the block's segment
    alloc_failed,   // id: the paragraphs asked for
    free,           // id: the segment
    free_invalid,   // id: the segment, which was not an allocated block
    open,           // id: the handle
    open_failed,    // id: -1
    close,          // id: the handle
    close_invalid,  // id: the handle, which was not open
};
struct ResourceEvent {
    ResourceKind kind;
    int32_t id;
    bool operator==(const ResourceEvent&) const = default;
};
const char* resource_kind_name(ResourceKind kind);

struct DosTime {
    uint8_t hours;
    uint8_t minutes;
    uint8_t seconds;
    uint8_t hundredths;
    bool operator==(const DosTime&) const = default;
};
struct SetTimeCall {
    uint64_t clock;
    DosTime time;
    bool accepted;  // DOS returns AL = FFh for an impossible time and changes nothing
};
struct SetDateCall {
    uint64_t clock;
    DosDate date;
    bool accepted;  // DOS returns AL = FFh for an impossible date (or a year outside 1980-2099)
};

// A date as DOS's Set Date accepts it.
bool valid_dos_date(DosDate date);
// The time of day as DOS derives it from the BIOS tick count
// (ticks x 65536 / 1193180 seconds, to the nearest hundredth).
DosTime dos_time_from_ticks(uint32_t ticks);

class Dos {
public:
    // Booted on `date`, with `free_bytes` as the largest block it grants
    // (see set_free_bytes), a read error at file offset `read_error_at`
    // (-1: none) and a Ctrl-C typed at clock `break_at` (NEVER: none).
    Dos(DosDate date, uint32_t free_bytes, int64_t read_error_at, uint64_t break_at);
    ~Dos();
    Dos(const Dos&) = delete;
    Dos& operator=(const Dos&) = delete;

    // ---- Memory (INT 21h 48h, 49h) ----
    // A block of at least `bytes`: its segment, or false when no free run
    // is large enough.
    bool allocate(uint32_t bytes, uint16_t* segment);
    // False when `segment` is not a block allocated before.
    bool release(uint16_t segment);
    // Resets the arena so that the largest block DOS grants is `bytes`
    // (rounded down to paragraphs, at most ARENA_MAX_FREE_BYTES). Blocks
    // allocated before are forgotten.
    void set_free_bytes(uint32_t bytes);
    uint32_t largest_free_bytes() const { return arena_.largest_free_paragraphs() * PARAGRAPH_BYTES; }
    size_t blocks_in_use() const { return arena_.blocks_in_use(); }

    // ---- Files (INT 21h 3Dh, 3Fh, 3Eh) ----
    // A handle, or -1.
    int open(const char* path);
    // Up to `bytes` from the file's position into `data`: how many (0 at
    // the end), or -1 when the read fails; a failed read leaves the
    // position where it was.
    int32_t read(int handle, uint8_t* data, uint16_t bytes);
    // False when `handle` is not open.
    bool close(int handle);
    int open_files() const;
    // The read that would deliver the byte at file offset `offset` fails
    // (-1: none does).
    void set_read_error_at(int64_t offset) { read_error_at_ = offset; }
    int64_t read_error_at() const { return read_error_at_; }
    // Whether the last read that failed failed there (rather than on the
    // host file itself).
    bool last_error_injected() const { return last_error_injected_; }

    // ---- Standard output (INT 21h 40h to handle 1, 09h) ----
    void write_console(const char* text, size_t bytes);
    const std::string& console() const { return console_; }
    // Also writes standard output to `file` (stdout in the host programs).
    void set_console_echo(std::FILE* file) { console_echo_ = file; }

    // ---- Date and time (INT 21h 2Dh, 2Bh; see the top of this file) ----
    // Set Time at `now` with the BIOS midnight flag as given: false for an
    // impossible time; when accepted, the tick count to set.
    bool set_time(uint64_t now, DosTime time, bool midnight_flag, uint32_t* ticks);
    // Set Date: false for an impossible date.
    bool set_date(uint64_t now, DosDate date);
    DosDate date(bool midnight_flag) const { return date_from_days(days_ + (midnight_flag ? 1 : 0)); }
    // The day count as DOS has it (days since 1970-01-01), without a
    // midnight it has not yet read.
    int64_t days() const { return days_; }

    // ---- Ctrl-C ----
    // Handed to DOS at `clock` (NEVER: none).
    void set_break_at(uint64_t clock) { break_at_ = clock; }
    // Left by DOS's Ctrl-Break handler (INT 1Bh).
    void set_break_pending() { break_pending_ = true; }
    // True once for each: at the first call on or after the Ctrl-C handed
    // over, and at the first call after a Ctrl-Break.
    bool take_break(uint64_t now);

    // ---- Records, for tests ----
    const std::vector<ResourceEvent>& resource_log() const { return resource_log_; }
    const std::vector<SetTimeCall>& set_time_calls() const { return set_time_calls_; }
    const std::vector<SetDateCall>& set_date_calls() const { return set_date_calls_; }

private:
    struct OpenFile {
        int fd = -1;
        uint64_t position = 0;
        std::vector<uint8_t> held;  // read from the host file, not yet delivered
    };
    // The open file behind `handle`, or null.
    OpenFile* file(int handle);

    DosArena arena_;
    std::vector<OpenFile> files_;
    int64_t read_error_at_;
    bool last_error_injected_ = false;
    std::string console_;
    std::FILE* console_echo_ = nullptr;
    int64_t days_;  // DOS's date, in days since 1970-01-01
    std::vector<SetTimeCall> set_time_calls_;
    std::vector<SetDateCall> set_date_calls_;
    uint64_t break_at_;
    bool break_pending_ = false;
    std::vector<ResourceEvent> resource_log_;
};

}  // namespace sim
