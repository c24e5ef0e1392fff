#pragma once

// The date families' view of date serials (runtime/date_serial.hpp), with the ISO date
// text of criteria, digit reading and the 30/360 day count.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "calculation/runtime/date_serial.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions::date {

using runtime::civil_from_days;
using runtime::CivilDate;
using runtime::date_to_serial;
using runtime::DateSystem;
using runtime::days_from_civil;
using runtime::is_leap_year;
using runtime::largest_serial;
using runtime::month_length;
using runtime::serial_to_date;
using runtime::unchecked_serial;
using runtime::weekday_index;

// The serial of an ISO date text ("2024-07-01": four, two and two digits joined by
// hyphens; spaces and tabs around it are ignored), the one form DATEVALUE reads:
// "#VALUE!" for any other text or a day the calendar lacks, "#NUM!" for a date outside
// the system's serials. 1900-02-29 is serial 60 in the 1900 system only.
std::expected<double, CalculationErrorKind> iso_date_serial(std::string_view text,
                                                            DateSystem system);

// The value of `count` ASCII digits at `at`, or none.
std::optional<std::uint32_t> ascii_digits(std::string_view text, std::size_t at, std::size_t count);

// The US 30/360 day count with its end-of-February rules.
double days_360(CivilDate start, CivilDate end);

}  // namespace gridmint::calculation::functions::date
