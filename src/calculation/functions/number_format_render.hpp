#pragma once

// Rendering of a number under a number-format code, for TEXT and DOLLAR. Only a numeric
// subset of the format language is understood: one section of literal text around digit
// placeholders ("#" and "0"), one decimal point, a thousands separator between integer
// placeholders, and percent signs. Anything else (several sections, brackets, dates and
// times, exponents, fill, padding, text placeholders) is refused with "#UNSUPPORTED!"
// rather than approximated. Digits are rounded, halves away from zero, on the number's
// 15-significant-digit form, the digits it shows, not on the binary double.

#include <expected>
#include <string>
#include <string_view>

#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions {

// The rendered text; Unsupported for a format outside the subset, Num for a value that
// is not finite, whose magnitude scaled by the percent signs and the fraction places
// reaches 2^53 once rounded, or under more than 308 fraction places. The caller checks
// max_text_bytes on the result.
std::expected<std::string, CalculationErrorKind> render_number_format(std::string_view format,
                                                                      double value);

}  // namespace gridmint::calculation::functions
