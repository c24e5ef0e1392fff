#pragma once

// The number syntaxes of SpreadsheetML attributes and cell values: unsigned decimals (an
// optional single "+", ASCII digits only, leading zeros allowed), the four boolean words,
// decimal floating-point text and ISO 8601 dates and times; with the parse errors that
// travel as causes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/propagate.hpp"
#include "workbook/workbook_settings.hpp"

namespace gridmint::xlsx::reader {

struct IntegerParseError {
    enum class Kind : std::uint8_t { Empty, InvalidDigit, Overflow };
    Kind kind = Kind::Empty;
    std::string text() const;
};

struct FloatParseError {
    std::string text() const { return "invalid float literal"; }
};

std::expected<std::uint64_t, IntegerParseError> parse_unsigned_decimal(std::string_view text,
                                                                       std::uint64_t max);
inline std::expected<std::uint32_t, IntegerParseError> parse_u32(std::string_view text) {
    GRIDMINT_TRY_BIND(value, parse_unsigned_decimal(text, UINT32_MAX));
    return static_cast<std::uint32_t>(*value);
}
inline std::expected<std::uint64_t, IntegerParseError> parse_u64(std::string_view text) {
    return parse_unsigned_decimal(text, UINT64_MAX);
}

// "1"/"true" and "0"/"false", exactly; anything else is none.
std::optional<bool> parse_xml_boolean(std::string_view text);

// An optional sign, digits with an optional fraction and exponent, or the words for
// infinity and not-a-number; correctly rounded. An overflowing exponent gives infinity.
std::expected<double, FloatParseError> parse_decimal_float(std::string_view text);

// The serial of an ISO 8601 date or time as a dated cell holds it, in the workbook's date
// system: "2024-07-01", "2024-07-01T13:45:00" (seconds, their fraction and a closing "Z"
// optional), or a time alone ("13:45", "T13:45:30.5"), which is its fraction of a day.
// None for any other text, a day the calendar lacks or a date before the system's first.
std::optional<double> parse_iso_date_time(std::string_view text, workbook::DateSystem system);

// The text without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);

}  // namespace gridmint::xlsx::reader
