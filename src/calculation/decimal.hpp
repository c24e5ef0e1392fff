#pragma once

// Exact decimal and rational companions of floating-point numbers. Binary floats cannot
// hold most decimal fractions, so 0.1 + 0.2 - 0.3 comes out as a tiny non-zero number;
// carrying the exact decimal beside the float lets the "+" and "-" operators and the
// running sums recognise results that are exactly zero (the near-zero rule below).
// Every operation is checked: an overflow of the 128-bit range or of the exponent gives
// no exact value rather than a wrong one. Nothing here allocates.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/int128.hpp"

namespace gridmint::calculation {

// mantissa x 10^exponent, always normalised: the mantissa is not divisible by 10, and
// zero is (0, 0). So equal values have equal fields: 1.50 is (15, -1), 100 is (1, 2).
struct Decimal {
    base::i128 mantissa = 0;
    std::int32_t exponent = 0;

    friend bool operator==(const Decimal&, const Decimal&) = default;
};

// numerator / denominator in lowest terms with a positive denominator; zero is 0 / 1.
struct Rational {
    base::i128 numerator = 0;
    base::i128 denominator = 1;

    // The reduced fraction; none for a zero denominator or when the sign cannot be moved
    // onto the numerator.
    static std::optional<Rational> create(base::i128 numerator, base::i128 denominator);

    friend bool operator==(const Rational&, const Rational&) = default;
};

// The exact value of a numeric literal: an optional "+" or "-"; digits with at most one
// "." (digits on at least one side); an optional exponent after the first "e", or when
// there is none the first "E", with an optional sign and at least one digit, fitting in
// 32 bits. All digits read as one 128-bit integer form the mantissa; the exponent is the
// written one minus the number of fraction digits. The exponent range is checked after
// normalising, so "10e2147483647" (which would be 1e2147483648) is refused while
// "1.0e-2147483648" is (1, -2147483648). Anything else gives none.
std::optional<Decimal> parse_decimal(std::string_view text);

// The exact value of a double: none for NaN and the infinities, otherwise the shortest
// positional text that reads back to the same double, parsed. Magnitudes from about
// 1.7e38 up give none because their digits overflow the mantissa.
// Integers below 2^53 that end in a digit other than 0 (most cell values) are their own
// normalised decimal; that case is inline because range scans ask for millions of them.
namespace detail {
std::optional<Decimal> decimal_from_f64_general(double value);

inline bool is_plain_integer(double value, std::int64_t& integer) {
    if (!(value > -9007199254740992.0 && value < 9007199254740992.0)) return false;
    integer = static_cast<std::int64_t>(value);
    return static_cast<double>(integer) == value && integer % 10 != 0;
}
}  // namespace detail

inline std::optional<Decimal> decimal_from_f64(double value) {
    std::int64_t integer = 0;
    if (detail::is_plain_integer(value, integer)) return Decimal{integer, 0};
    return detail::decimal_from_f64_general(value);
}

// out = decimal_from_f64(value), built in place for the common integers: range scans
// fill millions of these, and copying an optional decimal just written field by field
// stalls the processor (narrow stores loaded back wide).
inline void assign_decimal_from_f64(std::optional<Decimal>& out, double value) {
    std::int64_t integer = 0;
    if (detail::is_plain_integer(value, integer))
        out.emplace(Decimal{integer, 0});
    else
        out = detail::decimal_from_f64_general(value);
}

// The 15-significant-digit form of a finite double: its exact binary value rounded to 15
// significant digits, halves away from zero. Numbers are shown in this form, and the
// rounding functions decide on it, so that 2/3 reads 0.666666666666667 and 1.005 (a double
// just below 1.005) still rounds up at its third decimal. The digits come from the
// shortest round-trip form; the exact value is consulted only when those end in a
// sixteenth digit 5, and for subnormals.
struct ShownDigits {
    std::array<char, 17> digits{};  // d1 d2 ... as characters, d1 not '0', no trailing '0'
    std::uint8_t count = 0;         // 1 to 15; 0 for zero
    bool negative = false;
    std::int32_t exponent = 0;  // the value is d1.d2...dn x 10^exponent
};
// Zero, NaN and the infinities give no digits.
ShownDigits shown_digits(double value);

// The same form as a normalised decimal; zero, NaN and the infinities give (0, 0).
Decimal round_to_15_digits(double value);

// The double nearest to the decimal (correctly rounded); beyond the double range an
// infinity of the decimal's sign, below it a zero.
double decimal_to_f64(Decimal value);

// value with float noise below its fifteenth significant digit removed: the double of
// round_to_15_digits(value). Non-finite values and zero come back unchanged.
double snap_to_15_digits(double value);

// How round_decimal_places treats the digits it drops.
enum class DecimalRounding : std::uint8_t { HalfAwayFromZero, TowardZero, AwayFromZero };

// value rounded to a multiple of 10^-places (places may be negative: -2 rounds to
// hundreds); none when the result's exponent leaves the 32-bit range.
std::optional<Decimal> round_decimal_places(Decimal value, std::int64_t places,
                                            DecimalRounding mode);

// A double rounded as it shows: its 15-digit form rounded to a multiple of 10^-places,
// then the nearest double (infinite when the rounding carries past the double range); none
// when the result's exponent leaves the 32-bit range. 1.005 to 2 places is 1.01.
std::optional<double> round_shown_value(double value, std::int64_t places, DecimalRounding mode);

// a + b, or a - b when `subtract` is set.
std::optional<Decimal> checked_add(Decimal a, Decimal b, bool subtract);

std::optional<Rational> to_rational(Decimal value);

std::optional<Rational> checked_add(Rational a, Rational b);
// None when b is zero.
std::optional<Rational> checked_div(Rational a, Rational b);
// r^n by repeated squaring; n = 0 gives 1 / 1.
std::optional<Rational> checked_powi(Rational r, std::uint32_t n);

// The near-zero rule for a float sum r = a + b (or a - b, or a running sum s + x with
// a = s and b = x): when the exact result is known and is zero, and r is zero or at most
// 1e-15 times the larger of |a| and |b|, the result is exactly +0.0; otherwise r stands.
// The rule only ever replaces a result by zero, never by the exact value.
double apply_near_zero(double a, double b, double r, bool exact_result_is_zero) noexcept;

// A number with its exact companion when one is known.
struct ExactNumber {
    double value = 0.0;
    std::optional<Decimal> exact;
};

// a + b (or a - b) with the exact sum when both operands carry one, and the near-zero
// rule applied. A result without an exact value stays without one.
ExactNumber add_near_zero(const ExactNumber& a, const ExactNumber& b, bool subtract);

}  // namespace gridmint::calculation
