#pragma once

// Rendering of a value under a number-format code, as TEXT and DOLLAR show it: up to four
// sections (positive; negative; zero; text) chosen by sign or by bracketed conditions,
// digit placeholders with thousands separators, scaling commas and percent signs,
// exponents, fractions, dates and times in either date system, elapsed times, literal
// text, "@" for a text, "_x" as one space and "*x" as nothing (a fill has no width in a
// text). Colour and locale brackets are read and ignored; a locale bracket's currency text
// is shown. Digits are rounded, halves away from zero, on the number's 15-significant-digit
// form, the digits it shows, not on the binary double; a date or time is rounded to the
// precision of the seconds it shows.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "calculation/runtime/error_kind.hpp"
#include "workbook/workbook_settings.hpp"

namespace gridmint::calculation::functions {

// The number rendered under `format`. Value for a code the format language refuses (an
// unclosed quote or bracket, an unknown bracket, more than four sections, digit
// placeholders among date codes or beside "@") and for a date or time section given a
// serial that is no date of `system` (negative, or past 9999-12-31 once rounded); Num for
// a value that is not finite. The caller checks max_text_bytes on the result.
std::expected<std::string, CalculationErrorKind> render_number_format(std::string_view format,
                                                                      double value,
                                                                      workbook::DateSystem system);

// A text rendered under `format`: through its text section (the fourth, or a last section
// holding "@"), else unchanged. Value for a refused code.
std::expected<std::string, CalculationErrorKind> render_text_format(std::string_view format,
                                                                    std::string_view text);

// A number as the General format shows it: at most eleven characters besides the sign,
// positional from 1E-5 up to below 1E+11 with the fraction rounded to fit, otherwise a
// mantissa of up to six significant digits and an exponent ("1.23457E+11", "1E-06").
std::string general_number_text(double value);

// The magnitude of x with `places` decimals (a negative count rounds tens, hundreds, ...
// on the 15-digit form, as ROUND does), and thousands separators when `grouped`: the text
// of DOLLAR and FIXED before their sign, and whether the rounded x is below 0. Value for
// places outside -308 to 127; Num for a value that is not finite or that the rounding
// carries past the largest double.
struct DecimalPlacesText {
    std::string magnitude;
    bool negative = false;
};
std::expected<DecimalPlacesText, CalculationErrorKind> render_decimal_places(double x,
                                                                             std::int32_t places,
                                                                             bool grouped);

}  // namespace gridmint::calculation::functions
