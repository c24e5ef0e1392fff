#pragma once

// Texts that read as numbers, as a spreadsheet in its English (United States) conventions
// reads what is typed into a cell: plain decimals, and besides them thousands separators,
// a dollar sign, a percent sign, parentheses for a negative, dates, times and a date with
// a time. Number coercion, VALUE, DOLLAR, DATEVALUE and TIMEVALUE read through here.

#include <expected>
#include <optional>
#include <string_view>

#include "calculation/runtime/error_kind.hpp"
#include "workbook/date_serials.hpp"

namespace gridmint::calculation::runtime {

using workbook::DateSystem;

// What a reading needs beyond the text: the workbook's date system, and the serial of
// today, whose year a date written without one ("1/31") takes.
struct TextReading {
    DateSystem date_system = DateSystem::Excel1900;
    std::optional<double> today_serial{};
};

// The number a text stands for, trimmed of Unicode white space at both ends; none when it
// stands for none. Tried in order:
// - a decimal literal (parse_number_text's syntax; a finite result only);
// - a decimal with decorations: at most one "$" before or after the sign and spaces after
//   it ("$-5", "-$5", "$ 1,000"), a "%" at either end ("8%", "%8", "-8 %"), or parentheses
//   around it for a negative ("(12)", "($5)", "(5%)"); thousands separators only between
//   groups of three integer digits after a first group of one to three, with a fraction
//   after a point when there is one ("1,234", "1,234.5"; "1,23", ",123" and "1,234." are
//   not numbers);
// - a date, a time, or a date and a time after it (read_date_time_text).
std::optional<double> read_number_text(std::string_view text, const TextReading& reading);

// The parts of a date or time text: the whole-day serial of its date and the fraction of
// a day of its time, each when written.
struct DateTimeText {
    std::optional<double> date{};
    std::optional<double> time{};
};

// Dates: "2024-01-31", "2024/1/31", "1/31/2024", "1-31-24", "1/31" (today's year),
// "31-Jan-2024", "31 Jan 2024", "31-Jan" (today's year), "Jan 31, 2024", "January 31 2024",
// "Jan-2024" and "Jan-31" (a number that is no day of the month is a year; the 1st),
// month names in full or in three letters in any case; two-digit years 00-29 are
// 2000-2029, 30-99 are 1930-1999; years from 1900 to 9999. Times: "12:30", "12:30:15.5",
// "30:15.5" (minutes and seconds), "12:30 PM", "12 PM", "12:30a"; hours 0-23, or 0-12
// with AM or PM; minutes and seconds 0-59. A date may be followed by spaces and a time.
// Value for any other text or a day the calendar lacks (a date without a year and no
// today serial among them); Num for a date outside the system's serials. 1900-02-29 is
// serial 60 in the 1900 system and no date in the 1904 system.
std::expected<DateTimeText, CalculationErrorKind> read_date_time_text(std::string_view text,
                                                                      const TextReading& reading);

}  // namespace gridmint::calculation::runtime
