#pragma once

// The calendar of date serials: a date is a day count whose fraction is the time of day.
// In the 1900 system serial 0 is 1900-01-00 and serial 60 the fictitious 1900-02-29; in
// the 1904 system serial 0 is 1904-01-01. The reader turns dated cells into serials with
// these, and every function family that reads dates binds to them.

#include <cstdint>
#include <optional>

#include "workbook/workbook_settings.hpp"

namespace gridmint::workbook {

struct CivilDate {
    std::int32_t year = 0;
    std::uint32_t month = 1;  // 1 to 12
    std::uint32_t day = 1;    // 0 to 31; 0 only for 1900-01-00
    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// 2958465 in the 1900 system, 2957003 in the 1904 system (both 9999-12-31).
double largest_serial(DateSystem system);

bool is_leap_year(std::int64_t year);
// The Gregorian length of a month (February 1900 has 28 days).
std::uint32_t month_length(std::int64_t year, std::uint32_t month);

// Days since 1970-01-01 of a proleptic Gregorian date; day 0 and days beyond the month's
// length carry over arithmetically.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::int64_t day);
CivilDate civil_from_days(std::int64_t days);

// The date of a serial (the fraction dropped); none when not finite, negative or beyond
// the system's largest serial.
std::optional<CivilDate> serial_to_date(DateSystem system, double serial);

// The serial of a date, when it lies between 0 and the largest serial.
std::optional<double> date_to_serial(CivilDate date, DateSystem system);

// The serial a date would have without the range check.
std::int64_t unchecked_serial(std::int64_t year, std::uint32_t month, std::int64_t day,
                              DateSystem system);

// 0 = Monday ... 6 = Sunday; in the 1900 system the index follows the serial numbering.
std::uint32_t weekday_index(DateSystem system, std::int64_t whole_serial);

}  // namespace gridmint::workbook
