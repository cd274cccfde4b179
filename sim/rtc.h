// The battery-backed real-time clock (the AT's MC146818), as a pure model
// driven by the timer clock passed in: time and date as a count of whole
// seconds that runs on with virtual time, read in BCD as INT 1Ah 02h and
// 04h hand it over. It does no I/O of its own and keeps no clock of its own:
// every call is told the timer clock it happens at.
//
// What is modelled, and the choices made:
// - The clock counts whole seconds from a start time at clock 0; the time
//   of day rolls over at midnight and carries into the date, with leap
//   years by the Gregorian rule.
// - Setting the time keeps the date and restarts the second there (the
//   chip's divider is reset when its time is written). Setting the date
//   keeps the time of day and the phase of the running second.
// - A stopped clock (update cycle halted, or a flat battery) is what the
//   BIOS reports with carry set on INT 1Ah 02h and 04h. The model's count
//   runs on regardless, so that a test can read what a running clock would
//   show; only the BIOS's answer changes.
// - The century byte, the alarm, daylight saving and the periodic interrupt
//   are not modelled; the century is derived from the year.
#pragma once

#include <cstdint>

#include "sim/pit.h"

namespace sim {

constexpr uint32_t SECONDS_PER_DAY = 86400;

// A calendar date, as DOS's Set Date (INT 21h 2Bh) takes it: CX year,
// DH month, DL day.
struct DosDate {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    bool operator==(const DosDate&) const = default;
};

// The date `days` days after 1970-01-01, and back.
DosDate date_from_days(int64_t days);
int64_t days_from_date(DosDate date);
// 28 to 31; `month` from 1 to 12.
unsigned days_in_month(unsigned year, unsigned month);

// BCD digits as INT 1Ah function 02h returns them.
struct RtcReading {
    uint8_t hours_bcd;    // CH
    uint8_t minutes_bcd;  // CL
    uint8_t seconds_bcd;  // DH
};

// BCD digits as INT 1Ah function 04h returns them.
struct RtcDateReading {
    uint8_t century_bcd;  // CH
    uint8_t year_bcd;     // CL
    uint8_t month_bcd;    // DH
    uint8_t day_bcd;      // DL
};

class Rtc {
public:
    // Showing `date` and `start_seconds` after midnight at clock 0.
    Rtc(DosDate date, uint32_t start_seconds, bool stopped);

    // The time of day and the date at `now`, whether or not the clock is
    // stopped.
    uint32_t seconds_since_midnight(uint64_t now) const
    {
        return static_cast<uint32_t>(total_seconds(now) % SECONDS_PER_DAY);
    }
    DosDate date(uint64_t now) const { return date_from_days(total_seconds(now) / SECONDS_PER_DAY); }
    RtcReading time_reading(uint64_t now) const;
    RtcDateReading date_reading(uint64_t now) const;

    void set_time(uint64_t now, uint32_t seconds_since_midnight);
    void set_date(uint64_t now, DosDate date);

    // A stopped clock makes the BIOS's reads return carry set.
    bool stopped() const { return stopped_; }
    void set_stopped(bool stopped) { stopped_ = stopped; }

private:
    // Seconds since 1970-01-01 00:00:00 on the clock at `now`.
    int64_t total_seconds(uint64_t now) const
    {
        return base_seconds_ + static_cast<int64_t>((now - base_clock_) / PIT_CLOCK_HZ);
    }

    int64_t base_seconds_;  // at base_clock_
    uint64_t base_clock_ = 0;
    bool stopped_;
};

}  // namespace sim
