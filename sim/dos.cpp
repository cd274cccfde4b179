#include "sim/dos.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sim {

namespace {

// DOS hands out handles after the five standard ones; a process has 20.
constexpr int FIRST_FILE_HANDLE = 5;
constexpr size_t MAX_OPEN_FILES = 15;

constexpr uint64_t HUNDREDTHS_PER_DAY = 8640000;

}  // namespace

const char* resource_kind_name(ResourceKind kind)
{
    switch (kind) {
    case ResourceKind::alloc: return "alloc";
    case ResourceKind::alloc_failed: return "alloc_failed";
    case ResourceKind::free: return "free";
    case ResourceKind::free_invalid: return "free_invalid";
    case ResourceKind::open: return "open";
    case ResourceKind::open_failed: return "open_failed";
    case ResourceKind::close: return "close";
    case ResourceKind::close_invalid: return "close_invalid";
    }
    return "?";
}

bool valid_dos_date(DosDate date)
{
    return date.year >= 1980 && date.year <= 2099 && date.month >= 1 && date.month <= 12 && date.day >= 1 &&
           date.day <= days_in_month(date.year, date.month);
}

DosTime dos_time_from_ticks(uint32_t ticks)
{
    const uint64_t total =
        (uint64_t{ticks} * BIOS_TICK_PERIOD_CLOCKS * 100 + PIT_CLOCK_HZ / 2) / PIT_CLOCK_HZ % HUNDREDTHS_PER_DAY;
    return DosTime{static_cast<uint8_t>(total / 360000), static_cast<uint8_t>(total / 6000 % 60),
                   static_cast<uint8_t>(total / 100 % 60), static_cast<uint8_t>(total % 100)};
}

Dos::Dos(DosDate date, uint32_t free_bytes, int64_t read_error_at, uint64_t break_at)
    : read_error_at_(read_error_at), days_(days_from_date(date)), break_at_(break_at)
{
    set_free_bytes(free_bytes);
}

Dos::~Dos()
{
    for (OpenFile& f : files_)
        if (f.fd >= 0)
            ::close(f.fd);
}

// ---- Memory --------------------------------------------------------------------

void Dos::set_free_bytes(uint32_t bytes)
{
    const uint32_t paragraphs = std::min(bytes, ARENA_MAX_FREE_BYTES) / PARAGRAPH_BYTES;
    arena_.reset(ARENA_SEGMENT, paragraphs + 1);
}

bool Dos::allocate(uint32_t bytes, uint16_t* segment)
{
    const uint32_t paragraphs = (bytes + PARAGRAPH_BYTES - 1) / PARAGRAPH_BYTES;
    uint16_t got = 0;
    if (paragraphs <= 0xFFFF)
        got = arena_.allocate(static_cast<uint16_t>(paragraphs));
    if (got != 0) {
        *segment = got;
        resource_log_.push_back(ResourceEvent{ResourceKind::alloc, got});
    } else {
        resource_log_.push_back(ResourceEvent{ResourceKind::alloc_failed, static_cast<int32_t>(paragraphs)});
    }
    return got != 0;
}

bool Dos::release(uint16_t segment)
{
    const bool ok = arena_.release(segment);
    resource_log_.push_back(ResourceEvent{ok ? ResourceKind::free : ResourceKind::free_invalid, segment});
    return ok;
}

// ---- Files ---------------------------------------------------------------------

Dos::OpenFile* Dos::file(int handle)
{
    const size_t slot = static_cast<size_t>(handle - FIRST_FILE_HANDLE);
    if (handle >= FIRST_FILE_HANDLE && slot < files_.size() && files_[slot].fd >= 0)
        return &files_[slot];
    return nullptr;
}

int Dos::open_files() const
{
    return static_cast<int>(std::count_if(files_.begin(), files_.end(), [](const OpenFile& f) { return f.fd >= 0; }));
}

int Dos::open(const char* path)
{
    int handle = -1;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
        // DOS opens no directories.
        ::close(fd);
    } else if (fd >= 0) {
        size_t slot = 0;
        while (slot < files_.size() && files_[slot].fd >= 0)
            ++slot;
        if (slot == MAX_OPEN_FILES) {
            ::close(fd);  // too many open files
        } else {
            if (slot == files_.size())
                files_.emplace_back();
            files_[slot] = OpenFile{fd, 0, {}};
            handle = FIRST_FILE_HANDLE + static_cast<int>(slot);
        }
    }
    resource_log_.push_back(ResourceEvent{handle >= 0 ? ResourceKind::open : ResourceKind::open_failed, handle});
    return handle;
}

int32_t Dos::read(int handle, uint8_t* data, uint16_t bytes)
{
    OpenFile* f = file(handle);
    if (f == nullptr)
        return -1;
    // Sequential reads, so that pipes, FIFOs and character devices read as
    // files do. Bytes taken from the host file but not delivered (the read
    // failed) wait in `held` for the next read: the file position stays
    // where the failed read began.
    size_t got = std::min(f->held.size(), size_t{bytes});
    std::copy_n(f->held.begin(), got, data);
    f->held.erase(f->held.begin(), f->held.begin() + static_cast<ptrdiff_t>(got));
    bool error = false;
    // Only a zero-byte read is the end: a pipe hands over what its writer
    // has written so far, and the rest comes later.
    while (got < bytes) {
        const ssize_t n = ::read(f->fd, data + got, bytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor left non-blocking by whoever opened it.
            pollfd p{f->fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (n < 0) {
            error = true;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    const bool injected = read_error_at_ >= 0 && static_cast<uint64_t>(read_error_at_) >= f->position &&
                          static_cast<uint64_t>(read_error_at_) < f->position + got;
    if (error || injected) {
        f->held.insert(f->held.begin(), data, data + got);
        last_error_injected_ = !error;
        return -1;
    }
    f->position += got;
    return static_cast<int32_t>(got);
}

bool Dos::close(int handle)
{
    OpenFile* f = file(handle);
    if (f == nullptr) {
        resource_log_.push_back(ResourceEvent{ResourceKind::close_invalid, handle});
        return false;
    }
    ::close(f->fd);
    *f = OpenFile{};
    resource_log_.push_back(ResourceEvent{ResourceKind::close, handle});
    return true;
}

// ---- Standard output -------------------------------------------------------------

void Dos::write_console(const char* text, size_t bytes)
{
    console_.append(text, bytes);
    if (console_echo_ != nullptr) {
        std::fwrite(text, 1, bytes, console_echo_);
        std::fflush(console_echo_);
    }
}

// ---- Date and time -----------------------------------------------------------------

bool Dos::set_time(uint64_t now, DosTime time, bool midnight_flag, uint32_t* ticks)
{
    const bool valid = time.hours < 24 && time.minutes < 60 && time.seconds < 60 && time.hundredths < 100;
    set_time_calls_.push_back(SetTimeCall{now, time, valid});
    if (!valid)
        return false;
    const uint64_t total = ((time.hours * 60u + time.minutes) * 60u + time.seconds) * 100u + time.hundredths;
    // Nearest tick; DOS's own conversion is no finer than a tick.
    const uint64_t nearest =
        (total * PIT_CLOCK_HZ + BIOS_TICK_PERIOD_CLOCKS * 50) / (BIOS_TICK_PERIOD_CLOCKS * 100);
    *ticks = static_cast<uint32_t>(std::min<uint64_t>(nearest, TICKS_PER_DAY - 1));
    // DOS reads its clock first: a day the BIOS flagged is counted.
    if (midnight_flag)
        ++days_;
    return true;
}

bool Dos::set_date(uint64_t now, DosDate date)
{
    const bool valid = valid_dos_date(date);
    set_date_calls_.push_back(SetDateCall{now, date, valid});
    if (valid)
        days_ = days_from_date(date);
    return valid;
}

// ---- Ctrl-C ------------------------------------------------------------------------

bool Dos::take_break(uint64_t now)
{
    if (break_pending_) {
        break_pending_ = false;
        return true;
    }
    if (now < break_at_)
        return false;
    break_at_ = NEVER;
    return true;
}

}  // namespace sim
