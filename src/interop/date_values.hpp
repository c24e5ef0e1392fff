#pragma once

// Dates and times as the serials of a workbook's date system and back, for the values that
// cross to the caller as calendar dates, times of day and date-times: a serial's whole part
// is its day, its fraction the time of day, kept to the microsecond.

#include <cstdint>
#include <optional>

#include "workbook/workbook_settings.hpp"

namespace gridmint::interop {

inline constexpr std::uint64_t MICROSECONDS_PER_DAY = 86'400'000'000;

// A calendar day of the proleptic Gregorian calendar and a time of that day.
struct CalendarDateTime {
    std::int32_t year = 1900;
    std::uint32_t month = 1;        // 1 to 12
    std::uint32_t day = 1;          // 1 to the month's length
    std::uint64_t microsecond = 0;  // of the day, below MICROSECONDS_PER_DAY

    friend bool operator==(const CalendarDateTime&, const CalendarDateTime&) = default;
};

// The day and time of day of a serial, the time rounded to the microsecond (one that rounds
// up to midnight is the start of the next day). None for a serial whose day the calendar
// lacks: not finite, negative, after 9999-12-31, or in the 1900 system the days 0
// (1900-01-00) and 60 (the fictitious 1900-02-29).
std::optional<CalendarDateTime> serial_date_time(double serial, workbook::DateSystem system);

// The time of day of a serial (of its fraction) rounded to the microsecond, below a day;
// none for a negative or non-finite serial.
std::optional<std::uint64_t> serial_time_of_day(double serial);

// The serial of a day and a time of it; none for a day before the system's first
// (1900-01-01 in the 1900 system, 1904-01-01 in the 1904 system) or after 9999-12-31.
std::optional<double> date_time_serial(const CalendarDateTime& value, workbook::DateSystem system);

}  // namespace gridmint::interop
