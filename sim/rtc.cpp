#include "sim/rtc.h"

namespace sim {

namespace {

uint8_t to_bcd(uint32_t value)
{
    return static_cast<uint8_t>(((value / 10) << 4) | (value % 10));
}

bool leap_year(unsigned year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

unsigned days_in_month(unsigned year, unsigned month)
{
    static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// Days counted in 400-year eras of 146097 days, each starting on 1 March so
// that the leap day comes last.
int64_t days_from_date(DosDate date)
{
    const int64_t y = int64_t{date.year} - (date.month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t year_of_era = y - era * 400;
    const int64_t month_from_march = date.month > 2 ? date.month - 3 : date.month + 9;
    const int64_t day_of_year = (153 * month_from_march + 2) / 5 + date.day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

DosDate date_from_days(int64_t days)
{
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t day_of_era = z - era * 146097;
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const unsigned day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return DosDate{static_cast<uint16_t>(year), static_cast<uint8_t>(month), static_cast<uint8_t>(day)};
}

Rtc::Rtc(DosDate date, uint32_t start_seconds, bool stopped)
    : base_seconds_(days_from_date(date) * SECONDS_PER_DAY + start_seconds % SECONDS_PER_DAY), stopped_(stopped)
{
}

RtcReading Rtc::time_reading(uint64_t now) const
{
    const uint32_t s = seconds_since_midnight(now);
    return RtcReading{to_bcd(s / 3600), to_bcd(s / 60 % 60), to_bcd(s % 60)};
}

RtcDateReading Rtc::date_reading(uint64_t now) const
{
    const DosDate d = date(now);
    return RtcDateReading{to_bcd(d.year / 100u), to_bcd(d.year % 100u), to_bcd(d.month), to_bcd(d.day)};
}

void Rtc::set_time(uint64_t now, uint32_t seconds_since_midnight)
{
    const int64_t midnight = total_seconds(now) / SECONDS_PER_DAY * SECONDS_PER_DAY;
    base_seconds_ = midnight + seconds_since_midnight % SECONDS_PER_DAY;
    base_clock_ = now;
}

void Rtc::set_date(uint64_t now, DosDate date)
{
    base_seconds_ += (days_from_date(date) - total_seconds(now) / SECONDS_PER_DAY) * SECONDS_PER_DAY;
}

}  // namespace sim
