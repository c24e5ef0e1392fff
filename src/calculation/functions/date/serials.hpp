#pragma once

// Date serials as the function families read them: the calendar of workbook/date_serials
// and the text forms, weekdays and day counts built on it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "calculation/runtime/error_kind.hpp"
#include "workbook/date_serials.hpp"
#include "workbook/workbook_settings.hpp"

namespace gridmint::calculation::functions::date {

using workbook::DateSystem;

using workbook::civil_from_days;
using workbook::CivilDate;
using workbook::date_to_serial;
using workbook::days_from_civil;
using workbook::is_leap_year;
using workbook::largest_serial;
using workbook::month_length;
using workbook::serial_to_date;
using workbook::unchecked_serial;
using workbook::weekday_index;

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
