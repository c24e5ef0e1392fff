/*
 * Serials and calendar dates are converted through a shared day count from 1970-01-01. One pair of
 * functions maps that count to and from Gregorian dates, and the serial functions shift it by the
 * offset of the date system. The two dates the 1900 system invents are handled apart, since the
 * day count has no place for them.
 */
#include "workbook/date_serials.hpp"

#include <cmath>

namespace gridmint::workbook {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The serial of 1970-01-01 in each system.
std::int64_t epoch_offset(DateSystem system) {
    return system == DateSystem::Excel1900 ? 25569 : 24107;
}

}  // namespace

double largest_serial(DateSystem system) {
    return system == DateSystem::Excel1900 ? 2958465.0 : 2957003.0;
}

bool is_leap_year(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::uint32_t month_length(std::int64_t year, std::uint32_t month) {
    static constexpr std::uint32_t lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    return lengths[(month - 1) % 12];
}

std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::int64_t day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    // Rounding down keeps the year within the era at 0 to 399 for negative years too: -1 gives era
    // -1 and year 399.
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    // Years start in March here, so the leap day falls last and month lengths follow one formula:
    // April is 1 and gets (153 + 2) / 5 = 31 days before it.
    const std::int64_t shifted = month <= 2 ? month + 9 : month - 3;
    const std::int64_t doy = (153 * shifted + 2) / 5 + day - 1;
    const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // The corrections take out leap days so that an era's last day stays in its last year: 146096
    // gives 145999 / 365 = 399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {static_cast<std::int32_t>(year), month, day};
}

std::optional<CivilDate> serial_to_date(DateSystem system, double serial) {
    if (system == DateSystem::Excel1900) {
        if (serial >= 0.0 && serial < 1.0) return CivilDate{1900, 1, 0};
        if (serial >= 60.0 && serial < 61.0) return CivilDate{1900, 2, 29};
    }
    if (!std::isfinite(serial) || serial < 0.0 || serial > largest_serial(system))
        return std::nullopt;
    const auto n = static_cast<std::int64_t>(std::floor(serial));
    std::int64_t days = 0;
    // Serial 59 gives -25509 (1900-02-28) and 61 gives -25508 (1900-03-01); 60 has returned above.
    if (system == DateSystem::Excel1900)
        days = n < 60 ? n - 25568 : n - 25569;
    else
        days = n - 24107;
    return civil_from_days(days);
}

std::int64_t unchecked_serial(std::int64_t year, std::uint32_t month, std::int64_t day,
                              DateSystem system) {
    const std::int64_t days = days_from_civil(year, month, day);
    // Serials before 1900-03-01 count the fictitious 1900-02-29 out.
    if (system == DateSystem::Excel1900 && days < -25508) return days + 25568;
    return days + epoch_offset(system);
}

std::optional<double> date_to_serial(CivilDate date, DateSystem system) {
    // Day arithmetic would carry this date over to March 1, serial 61.
    if (system == DateSystem::Excel1900 && date == CivilDate{1900, 2, 29}) return 60.0;
    const std::int64_t serial = unchecked_serial(date.year, date.month, date.day, system);
    if (serial < 0 || static_cast<double>(serial) > largest_serial(system)) return std::nullopt;
    return static_cast<double>(serial);
}

std::uint32_t weekday_index(DateSystem system, std::int64_t whole_serial) {
    // In the 1900 system serial 1 gives 6, Sunday, though 1900-01-01 was a Monday; from serial 61
    // the index matches the calendar.
    const std::int64_t k = system == DateSystem::Excel1900 ? 5 : -24104;
    std::int64_t index = (whole_serial + k) % 7;
    if (index < 0) index += 7;
    return static_cast<std::uint32_t>(index);
}

}  // namespace gridmint::workbook
