#pragma once

// Coercions of evaluation values and the one value comparison that operators, lookups and
// criteria share. An Error operand always wins: its kind comes back unchanged. Nothing
// here allocates except where it returns text.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "calculation/runtime/eval_value.hpp"
#include "calculation/runtime/number_text.hpp"

namespace gridmint::calculation::runtime {

// Blank FALSE; a number is TRUE unless equal to 0 (NaN is TRUE); the texts "true" and
// "false" in ASCII letters of any case and nothing else around them; any other text Value.
std::expected<bool, CalculationErrorKind> coerce_to_logical(const EvalValue& value);

// Blank 0; numbers unchanged (non-finite ones too); logicals 1 or 0; texts as
// read_number_text reads them (plain and decorated decimals, dates and times), else Value.
std::expected<double, CalculationErrorKind> coerce_to_number(const EvalValue& value,
                                                             const TextReading& reading);

// Blank "", numbers by number_to_display_text, logicals "TRUE" / "FALSE".
std::expected<std::string, CalculationErrorKind> coerce_to_text(const EvalValue& value);

// The decimal literal syntax of number coercion, correctly rounded: an optional sign,
// digits with at most one point (a digit on at least one side), an optional exponent
// (e or E, optional sign, digits); or the words inf, infinity and nan in any case with an
// optional sign. No trimming here. Overflow gives an infinity, underflow a zero; the
// caller decides whether non-finite results count.
std::optional<double> parse_number_text(std::string_view text) noexcept;

// The text without Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

// How a number becomes text everywhere: rounded to 15 significant digits, halves away
// from zero, from the exact value of the double (shown_digits), trailing
// zeros dropped; positional for magnitudes from 1E-18 up to below 1E+15 (2/3 is
// 0.666666666666667, 1E-18 is 0.000000000000000001), otherwise a mantissa and an exponent
// of at least two digits (1.23456789012346E+15, 1E-20); "NaN", "inf", "-inf".
std::string number_to_display_text(double value);
// The same, appended to `out` (concatenation builds its result in place).
void append_number_display_text(std::string& out, double value);

// The formula comparison: errors first (left wins), a Blank becomes the zero of the other
// side's type, then numbers < texts < logicals; numbers numerically (NaN on either side
// is equal), texts without case, FALSE < TRUE.
std::expected<std::strong_ordering, CalculationErrorKind> compare_values(const EvalValue& a,
                                                                         const EvalValue& b);

// The value order of sorting: Blank, Number, Text, Logical, Error by variant; numbers by
// the IEEE total order (-0 before +0); texts without case (scalar order of the lower-cased
// forms); FALSE before TRUE; errors by their literal texts.
std::strong_ordering compare_values_for_sort(const EvalValue& a, const EvalValue& b);

// Stable-sorts `positions` (row indices, or column indices when `by_column`) of a
// row-major array of `columns` columns by the value of one key cell each: the 1-based
// `sort_index`-th column of a row (row of a column). Ascending when `sort_order` is 1,
// descending otherwise; equal keys keep their input order either way. A key index outside
// `values` is a broken invariant (callers validate the sort index).
void sort_positions_by_key(std::span<const EvalValue> values, std::size_t columns,
                           std::size_t sort_index, bool by_column, std::int64_t sort_order,
                           std::span<std::size_t> positions);

}  // namespace gridmint::calculation::runtime

namespace gridmint::calculation::runtime::textcmp {

// Equality and order of texts under the per-character full lower-case mapping (no
// context rule, so "Straße" and "STRASSE" differ); no intermediate strings.
bool eq_ignore_case(std::string_view a, std::string_view b) noexcept;
std::strong_ordering cmp_ignore_case(std::string_view a, std::string_view b) noexcept;

}  // namespace gridmint::calculation::runtime::textcmp
