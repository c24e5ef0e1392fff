/*
 * Converts between workbook serials and calendar values. Both functions that read a serial refuse
 * negative and non-finite input and then share one split, so they round alike. The way back adds
 * the time, as a fraction of a day, to the serial of the day. Mapping whole days to dates is left
 * to the date functions.
 */
#include "interop/date_values.hpp"

#include <cmath>

#include "calculation/functions/date/serials.hpp"

namespace gridmint::interop {

namespace date = calculation::functions::date;

namespace {

// The whole day and the microsecond of a non-negative finite serial, rounding carried.
struct SplitSerial {
    double day;
    std::uint64_t microsecond;
};

SplitSerial split_serial(double serial) {
    double day = std::floor(serial);
    auto microsecond = static_cast<std::uint64_t>(
        std::llround((serial - day) * static_cast<double>(MICROSECONDS_PER_DAY)));
    // A fraction just under 1 can round up to a full day: 59.9999999999999 becomes day 60 at
    // microsecond 0.
    if (microsecond >= MICROSECONDS_PER_DAY) {
        day += 1;
        microsecond = 0;
    }
    return {day, microsecond};
}

}  // namespace

std::optional<CalendarDateTime> serial_date_time(double serial, workbook::DateSystem system) {
    if (!std::isfinite(serial) || serial < 0) return std::nullopt;
    const SplitSerial split = split_serial(serial);
    // Tested on the split day, not on the serial, because the carry can turn 59 into 60.
    if (system == workbook::DateSystem::Excel1900 && (split.day == 0 || split.day == 60))
        return std::nullopt;
    auto day = date::serial_to_date(system, split.day);
    if (!day) return std::nullopt;
    return CalendarDateTime{day->year, day->month, day->day, split.microsecond};
}

std::optional<std::uint64_t> serial_time_of_day(double serial) {
    if (!std::isfinite(serial) || serial < 0) return std::nullopt;
    // The day is dropped, so a carry to midnight gives 0, and days 0 and 60 are accepted: 0.25
    // gives 21,600,000,000.
    return split_serial(serial).microsecond;
}

std::optional<double> date_time_serial(const CalendarDateTime& value, workbook::DateSystem system) {
    auto day = date::date_to_serial({value.year, value.month, value.day}, system);
    if (!day || (system == workbook::DateSystem::Excel1900 && *day < 1)) return std::nullopt;
    return *day +
           static_cast<double>(value.microsecond) / static_cast<double>(MICROSECONDS_PER_DAY);
}

}  // namespace gridmint::interop
