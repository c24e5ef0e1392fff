/*
 * Implements the rounding, radix, logarithm, power and determinant functions, with the table that
 * ties each name to its arity, parameter rules and evaluator. Eager rows work on a list of numbers
 * already converted and checked by those rules, so their bodies index and cast directly. Lazy rows
 * take their arguments one by one, and the order of those reads decides which error is reported
 * when several apply. Overflow and undefined results end as a Num error instead of reaching a cell
 * as infinity or NaN.
 */
#include "calculation/functions/math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "calculation/decimal.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/linear_algebra/lu.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

constexpr double pi = 3.141592653589793;
constexpr double two_to_53 = 9007199254740992.0;
constexpr double largest = std::numeric_limits<double>::max();

// Below this bound every whole number is exact in a double, and the later cast to an unsigned
// 64-bit integer stays in range. NaN fails both comparisons and is rejected too.
constexpr bool below_2_to_53(double x) {
    return x >= 0 && x < two_to_53;
}
constexpr bool radix(double r) {
    return r >= 2 && r <= 36;
}
constexpr bool text_length(double l) {
    return l >= 0 && l <= 255;
}

// ROUND, ROUNDDOWN and TRUNC, ROUNDUP decide on the number's 15-digit form, the digits it
// shows, and return the double nearest to the rounded decimal: 1.005 is a double just
// below 1.005, yet it shows as 1.005 and rounds to 1.01. Digits at or beyond the fifteenth
// significant one round nothing away: TRUNC(x, 1000) is the 15-digit form of x, which is x
// itself for every number that has no more digits.
template <DecimalRounding mode>
EvalValue round_to_digits(const Values& v) {
    const double x = v[0];
    const double digits = v.size() > 1 ? v[1] : 0;
    if (!std::isfinite(x)) return error(Kind::Num);
    // The digit count is saturated because casting a double outside the 32-bit range would be
    // undefined behaviour.
    auto rounded = round_shown_value(x, saturating_i32(digits), mode);
    if (!rounded) return error(Kind::Num);
    return finite_or_num(*rounded);
}

// The quotients of the CEILING and FLOOR forms and MROUND are snapped to 15 significant
// digits first: -7.1 / 0.1 is -70.99999999999999 in doubles, and its ceiling must be -71.
// The multiple is snapped too, as 0.1 x 71 is 7.1000000000000005 in doubles.
EvalValue mround(const Values& v) {
    const double n = v[0], m = v[1];
    // Answered before the division below, which a zero multiple would break.
    if (m == 0) return EvalValue::number(0);
    // Number and multiple must share a sign. Zero is exempt, since its clear sign bit would
    // otherwise clash with a negative multiple.
    if (n != 0 && std::signbit(n) != std::signbit(m)) return error(Kind::Num);
    // With equal signs the quotient is never negative, so halves round away from zero and the
    // multiple restores the sign: 7.5 and 3 give 2.5, then 3, then 9, while -7.5 and -3 give -9.
    const double r = snap_to_15_digits(m * std::round(snap_to_15_digits(n / m)));
    // NaN needs its own test because it compares false with everything.
    if (std::isnan(r) || std::fabs(r) > largest) return error(Kind::Num);
    return EvalValue::number(r);
}

// Rounds the magnitude up to the next even or odd whole number and then puts the sign back, so the
// result moves away from zero: -1.5 has the ceiling 2, which gives -2 for EVEN and -3 for ODD.
// Zero stays 0 for EVEN but becomes 1 for ODD.
template <bool even>
EvalValue even_odd(const Values& v) {
    const double x = v[0];
    const double c = std::ceil(std::fabs(x));
    // The remainder after division by 2, computed in doubles so that magnitudes too large for an
    // integer type need no cast. An infinite input makes it NaN, and the pick is then infinite and
    // refused below.
    const double parity = c - 2 * std::trunc(c / 2);
    double pick = 0;
    if (even)
        pick = parity != 1 ? c : c + 1;
    else
        pick = parity == 1 ? c : c + 1;
    if (!std::isfinite(pick)) return error(Kind::Num);
    return EvalValue::number(std::signbit(x) ? -pick : pick);
}

// A blank significance counts as 0: CEILING gives 0, FLOOR divides by zero.
template <bool ceiling>
EvalValue ceiling_floor(const Values& v) {
    const double x = v[0], s = v[1];
    if (s == 0) return ceiling || x == 0 ? EvalValue::number(0) : error(Kind::Div0);
    if (x > 0 && s < 0) return error(Kind::Num);
    // Dividing by the magnitude of the significance leaves the sign of the number on the quotient,
    // which the choice of direction below depends on.
    const double a = std::fabs(s), q = snap_to_15_digits(x / a);
    double pick = 0;
    // A negative number with a negative significance swaps the two directions. For CEILING of -2.5
    // the quotient is -1.25 either way: significance 2 picks -1 and gives -2, while -2 picks -2
    // and gives -4.
    if (s > 0 || x >= 0)
        pick = ceiling ? std::ceil(q) : std::floor(q);
    else
        pick = ceiling ? std::floor(q) : std::ceil(q);
    const double r = snap_to_15_digits(a * pick);
    if (std::isnan(r) || std::fabs(r) > largest) return error(Kind::Num);
    return EvalValue::number(r);
}

// CEILING.MATH, CEILING.PRECISE, FLOOR.MATH, FLOOR.PRECISE and ISO.CEILING. A zero
// significance ends the call before the mode is read.
enum class Rounded : std::uint8_t { CeilingMath, CeilingPrecise, FloorMath, FloorPrecise };

// The sign of the significance is dropped, so only the sign of the number and the mode affect the
// direction. The number is read first, then the significance, then the mode, and the precise forms
// never look for a mode.
template <Rounded form>
EvalValue ceiling_floor_math(ArgumentView& a) {
    constexpr bool math_form = form == Rounded::CeilingMath || form == Rounded::FloorMath;
    GRIDMINT_ARG(x, a.number(0));
    double significance = 1;
    if (a.size() > 1) {
        GRIDMINT_ARG(s, a.number(1));
        if (*s == 0) return EvalValue::number(0);
        significance = std::fabs(*s);
    }
    double away = 0;
    if (math_form && a.size() > 2) {
        GRIDMINT_ARG(m, a.number(2));
        away = *m;
    }
    const double q = snap_to_15_digits(*x / significance);
    constexpr bool ceiling = form == Rounded::CeilingMath || form == Rounded::CeilingPrecise;
    double pick = ceiling ? std::ceil(q) : std::floor(q);
    // A non-zero mode reverses the direction for negative numbers only. With -5.5 and significance
    // 2 the quotient is -2.75: CEILING.MATH gives -4 without the mode and -6 with it, and
    // FLOOR.MATH gives -6 and then -4.
    if (form == Rounded::CeilingMath && *x < 0 && away != 0) pick = std::floor(q);
    if (form == Rounded::FloorMath && *x < 0 && away != 0) pick = std::ceil(q);
    return finite_or_num(snap_to_15_digits(significance * pick));
}

// The casts depend on the checks in the BASE row, which have already limited the value, the radix
// and the length to ranges these integer types hold.
EvalValue base(const Values& v) {
    std::string text =
        render_in_radix(static_cast<std::uint64_t>(v[0]), static_cast<std::uint32_t>(v[1]));
    const auto length = static_cast<std::size_t>(v[2]);
    // The length is a minimum: 5 in radix 2 with length 8 becomes 00000101, and a longer text is
    // never cut.
    if (text.size() < length) text.insert(0, length - text.size(), '0');
    if (text.size() > v.context().options.limits.max_text_bytes)
        return error(resource_limit(CalculationLimitKind::TextBytes));
    return EvalValue::text(std::move(text));
}

// The text is checked before the radix is read.
EvalValue decimal(ArgumentView& a) {
    GRIDMINT_ARG(text, a.text(0));
    if (text->empty() || text->size() > 255) return error(Kind::Value);
    GRIDMINT_ARG(r, a.number(1));
    const int radix_value = static_cast<int>(*r);
    double value = 0;
    for (char c : *text) {
        // Starts at 36, which no permitted radix exceeds, so a character matched by no branch
        // fails the digit test below. Letters stay at 36 when the radix is 10 or less.
        int digit = 36;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (radix_value > 10 && c >= 'A' && c <= 'Z')
            digit = c - 'A' + 10;
        else if (radix_value > 10 && c >= 'a' && c <= 'z')
            digit = c - 'a' + 10;
        if (digit >= radix_value) return error(Kind::Num);
        // Takes digits from the most significant down: FF in radix 16 goes from 15 to 15 * 16 + 15
        // = 255.
        value = value * radix_value + digit;
        // Even 255 characters can overflow a double in a high radix, so the running value is
        // tested after each digit.
        if (!(value <= largest)) return error(Kind::Num);
    }
    return EvalValue::number(value);
}

// Adds c * x^(n + i * m) over the collected coefficients: x = 2, n = 1, m = 2 with coefficients 3
// and 4 gives 3 * 2 + 4 * 8 = 38.
EvalValue series_sum(ArgumentView& a) {
    GRIDMINT_ARG(x, a.number(0));
    GRIDMINT_ARG(n, a.number(1));
    GRIDMINT_ARG(m, a.number(2));
    GRIDMINT_ARG(coefficients,
                 collect_argument_values(a.context(), a.frame(), a.nodes().subspan(3, 1),
                                         SheetSpanPolicy::SpanUnsupported));
    double sum = 0;
    for (std::size_t i = 0; i < coefficients->size(); ++i) {
        const EvalValue& c = (*coefficients)[i].value;
        if (c.is_error()) return c;
        // A value that is not a number adds nothing, yet the index still advances, so later
        // coefficients keep their exponents.
        if (c.is_number()) sum += c.as_number() * std::pow(*x, *n + static_cast<double>(i) * *m);
    }
    return finite_or_num(sum);
}

// Checks shape and size before copying, so an oversized matrix is turned away before memory is
// reserved for its numbers.
EvalValue mdeterm(ArgumentView& a) {
    GRIDMINT_ARG(array, a.array(0));
    const ArrayValue& matrix_values = **array;
    if (matrix_values.rows != matrix_values.columns) return error(Kind::Value);
    const std::uint64_t n = matrix_values.rows;
    // Tests whether 2 * n * n exceeds the cell limit, using division so that the product cannot
    // overflow. With a limit of 200, n = 10 passes (200 / 2 / 10 is 10) and n = 11 fails (9 is
    // less than 11). The max avoids dividing by zero for an empty array, which is refused later.
    if (a.context().options.limits.max_array_cells / 2 / std::max<std::uint64_t>(n, 1) < n)
        return error(resource_limit(CalculationLimitKind::ArrayCells));
    std::vector<double> values;
    values.reserve(matrix_values.values.size());
    // The first offending element decides the result: an error value is returned as it is, while a
    // non-number or a non-finite number gives Value.
    for (const EvalValue& v : matrix_values.values) {
        if (v.is_error()) return v;
        if (!v.is_number()) return error(Kind::Value);
        if (!std::isfinite(v.as_number())) return error(Kind::Value);
        values.push_back(v.as_number());
    }
    if (values.empty()) return error(Kind::Value);
    auto matrix = linear_algebra::NumericMatrix::create(n, n, std::move(values));
    if (!matrix) return error(matrix.error());
    auto d = linear_algebra::determinant_scaled(std::move(*matrix), a.frame(), a.context());
    if (!d) return error(d.error());
    return EvalValue::number(*d);
}

EvalValue log(const Values& v) {
    const double x = v[0], b = v[1];
    // Base 1 has logarithm 0 and would divide by zero. The negated comparisons also refuse NaN. A
    // base between 0 and 1 is allowed: 8 in base 0.5 gives -3.
    if (b == 1 || !(x > 0) || !(b > 0)) return error(Kind::Num);
    return finite_or_num(std::log(x) / std::log(b));
}

// Shared by LN and LOG10. Their rows pass small lambdas because std::log and std::log10 are
// overloaded, and a lambda fixes the double version.
EvalValue positive_log(double x, double (*f)(double)) {
    if (!(x > 0)) return error(Kind::Num);
    return finite_or_num(f(x));
}

constexpr Parameters one_number{number()};
constexpr Parameters two_numbers{number(), number()};
// A number and its significance (1 when not written).
constexpr Parameters precise_significance{number(), number().absent(1)};

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    row("ABS", arity(1), one_number, eager([](const Values& v) {
            return std::isfinite(v[0]) ? EvalValue::number(std::fabs(v[0])) : error(Kind::Num);
        })).returns_array(),
    row("BASE", arity(2, 3),
        {number().checked(below_2_to_53, Kind::Num),   // before the radix is read
         integer().checked(radix, Kind::Num),
         integer().omitted(0).checked(text_length, Kind::Num)},
        eager(base)),
    row("CEILING", arity(2), two_numbers, eager(ceiling_floor<true>)),
    row("CEILING.MATH", arity(1, 3), {number(), number().absent(1), number().omitted(false)},
        lazy(ceiling_floor_math<Rounded::CeilingMath>)),
    row("CEILING.PRECISE", arity(1, 2), precise_significance,
        lazy(ceiling_floor_math<Rounded::CeilingPrecise>)),
    row("DECIMAL", arity(2), {text(), integer().checked(radix, Kind::Num)}, lazy(decimal)),
    row("EVEN", arity(1), one_number, eager(even_odd<true>)),
    row("EXP", arity(1), one_number, eager([](const Values& v) { return finite_or_num(std::exp(v[0])); })),
    row("FLOOR", arity(2), two_numbers, eager(ceiling_floor<false>)),
    row("FLOOR.MATH", arity(1, 3), {number(), number().absent(1), number().omitted(false)},
        lazy(ceiling_floor_math<Rounded::FloorMath>)),
    row("FLOOR.PRECISE", arity(1, 2), precise_significance,
        lazy(ceiling_floor_math<Rounded::FloorPrecise>)),
    row("INT", arity(1), one_number, eager([](const Values& v) { return finite_or_num(std::floor(v[0])); })),
    row("ISO.CEILING", arity(1, 2), precise_significance,
        lazy(ceiling_floor_math<Rounded::CeilingPrecise>)),
    row("LN", arity(1), one_number, eager([](const Values& v) {
            return positive_log(v[0], [](double x) { return std::log(x); });
        })),
    row("LOG", arity(1, 2), {number(), number().absent(10)}, eager(log)),
    row("LOG10", arity(1), one_number, eager([](const Values& v) {
            return positive_log(v[0], [](double x) { return std::log10(x); });
        })),
    row("MDETERM", arity(1), uniform(array()), lazy(mdeterm)).tier(9),
    row("MOD", arity(2), two_numbers, eager([](const Values& v) {
            if (v[1] == 0) return error(Kind::Div0);
            // Flooring the quotient gives the result the sign of the divisor: -7 and 3 give -7 + 9
            // = 2, while 7 and -3 give 7 - 9 = -2.
            return finite_or_num(v[0] - v[1] * std::floor(v[0] / v[1]));
        })),
    row("MROUND", arity(2), two_numbers, eager(mround)),
    row("ODD", arity(1), one_number, eager(even_odd<false>)),
    row("PI", arity(0), {}, eager([](const Values&) { return EvalValue::number(pi); })),
    row("POWER", arity(2), two_numbers, eager([](const Values& v) {
            // Tested explicitly, as std::pow returns 1 for zero to the power zero.
            if (v[0] == 0 && v[1] == 0) return error(Kind::Num);
            return finite_or_num(std::pow(v[0], v[1]));
        })),
    row("QUOTIENT", arity(2), two_numbers, eager([](const Values& v) {
            if (v[1] == 0) return error(Kind::Div0);
            // Truncation drops the fraction towards zero, so -7 and 2 give -3, where a floor would
            // give -4.
            return finite_or_num(std::trunc(v[0] / v[1]));
        })),
    row("ROUND", arity(2), two_numbers, eager(round_to_digits<DecimalRounding::HalfAwayFromZero>)),
    row("ROUNDDOWN", arity(1, 2), {number(), number().omitted(0)},
        eager(round_to_digits<DecimalRounding::TowardZero>)),
    row("ROUNDUP", arity(2), two_numbers, eager(round_to_digits<DecimalRounding::AwayFromZero>)),
    row("SERIESSUM", arity(4), {number(), number(), number(), array()}, lazy(series_sum)),
    row("SIGN", arity(1), one_number, eager([](const Values& v) {
            // Without this test NaN would pass as non-zero and copysign would turn it into 1 or
            // -1.
            if (std::isnan(v[0])) return error(Kind::Num);
            return EvalValue::number(v[0] == 0 ? 0.0 : std::copysign(1.0, v[0]));
        })),
    row("SQRT", arity(1), one_number, eager([](const Values& v) {
            return !(v[0] >= 0) ? error(Kind::Num) : EvalValue::number(std::sqrt(v[0]));
        })),
    row("SQRTPI", arity(1), one_number, eager([](const Values& v) {
            return v[0] < 0 ? error(Kind::Num) : finite_or_num(std::sqrt(v[0] * pi));
        })),
    row("TRUNC", arity(1, 2), {number(), number().omitted(0)},
        eager(round_to_digits<DecimalRounding::TowardZero>)),
};
// clang-format on

}  // namespace

// The radix must be from 2 to 36: 0 would divide by zero, 1 would never shrink the value, and
// anything larger would run past Z.
std::string render_in_radix(std::uint64_t value, std::uint32_t radix) {
    // The loop below produces no digits for zero, so it is answered here.
    if (value == 0) return "0";
    std::string digits;
    while (value != 0) {
        const auto digit = static_cast<char>(value % radix);
        digits.push_back(digit < 10 ? static_cast<char>('0' + digit)
                                    : static_cast<char>('A' + digit - 10));
        value /= radix;
    }
    // Digits come out least significant first: 6 in radix 2 yields 0, 1, 1 and is reversed to 110.
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// The span views a table with static storage, so it stays valid while the program runs and the
// caller owns nothing.
std::span<const FunctionDescriptor> math_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
