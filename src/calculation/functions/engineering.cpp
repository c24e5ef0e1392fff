/*
 * Implements the spreadsheet engineering functions: radix conversions, bit operations, error
 * functions, comparisons, Bessel functions and unit conversion. A table ties each function name to
 * its arity, parameter rules and handler, and engineering_rows exposes that table. Lazy handlers
 * receive an ArgumentView and read the arguments themselves, which lets them choose which error is
 * found first. Eager handlers receive values already read and checked by the row's parameter
 * rules, and rely on those checks. Radix conversions parse digits into a signed integer and then
 * render it in the target radix.
 */
#include "calculation/functions/engineering.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/propagate.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/bessel.hpp"
#include "calculation/functions/complex_number.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/math.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/functions/unit_conversion.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// Binary, Octal and Hexadecimal are indexes into radixes and widths. Decimal has no entry in
// either, so it must be handled before a lookup.
enum Radix : int { Binary = 0, Octal = 1, Hexadecimal = 2, Decimal = 3 };
constexpr std::uint32_t radixes[] = {2, 8, 16};
// Bits in ten digits of each radix: 10 * 1, 10 * 3 and 10 * 4. They set the two's complement range
// of a converted number.
constexpr int widths[] = {10, 30, 40};
constexpr double bit_operand_limit = 281474976710655.0;  // 2^48 - 1

// Toward zero into 64 bits, saturating; NaN gives 0.
std::int64_t truncate_to_i64(double value) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    // As a double this constant rounds to 2^63, the first value that no longer fits, so the test
    // has to be >=.
    if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// The range is checked before the places are read.
EvalValue convert_to_radix(ArgumentView& a, std::int64_t value, int target) {
    // The range is that of a signed number of this width; for Binary, 10 bits give -512 to 511.
    const int width = widths[target];
    const std::int64_t low = -(std::int64_t{1} << (width - 1)),
                       high = (std::int64_t{1} << (width - 1)) - 1;
    if (value < low || value > high) return error(Kind::Num);
    std::optional<double> digits;
    if (a.size() > 1) {
        GRIDMINT_ARG(p, a.number(1));
        // A fraction in the places is dropped, so 4.9 means 4. The places are validated even for a
        // negative value, whose output then ignores them.
        const double whole = std::trunc(*p);
        if (!(whole >= 1 && whole <= 10)) return error(Kind::Num);
        digits = whole;
    }
    std::string text;
    if (value < 0) {
        // Negative numbers are rendered as two's complement: -3 in binary is 1024 - 3 = 1021, or
        // 1111111101. The top bit is set, so the text has ten digits and needs no padding.
        text = render_in_radix(static_cast<std::uint64_t>((std::int64_t{1} << width) + value),
                               radixes[target]);
    } else {
        text = render_in_radix(static_cast<std::uint64_t>(value), radixes[target]);
        if (digits) {
            const auto wanted = static_cast<std::size_t>(*digits);
            // Padding only widens: 5 in binary with 4 places becomes 0101, while 2 places cannot
            // hold 101 and give Kind::Num.
            if (text.size() > wanted) return error(Kind::Num);
            text.insert(0, wanted - text.size(), '0');
        }
    }
    if (text.size() > a.context().options.limits.max_text_bytes)
        return error(resource_limit(CalculationLimitKind::TextBytes));
    return EvalValue::text(std::move(text));
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Larger than any radix in use, so the caller's single comparison rejects characters that are
    // no digits along with digits too big for the radix.
    return 99;
}

// The digits are checked before the places are read.
template <int source, int target>
EvalValue convert_from_radix(ArgumentView& a) {
    GRIDMINT_ARG(number, a.scalar(0));
    // An empty cell is the number 0.
    auto text = runtime::coerce_to_text(number->is_blank() ? EvalValue::number(0) : *number);
    if (!text) return error(text.error());
    // At most ten characters, a plus sign included, which also keeps the accumulated value well
    // inside 64 bits. A lone sign is refused here because stripping it would leave no digits to
    // check.
    if (text->empty() || text->size() > 10 || *text == "+" || *text == "-") return error(Kind::Num);
    std::string_view digits = *text;
    if (digits.front() == '+') digits.remove_prefix(1);
    const std::uint32_t radix = radixes[source];
    std::uint64_t value = 0;
    for (char c : digits) {
        const int d = digit_value(c);
        // A leading minus fails here as well, so negative input can be given only in two's
        // complement form.
        if (d >= static_cast<int>(radix)) return error(Kind::Num);
        value = value * radix + static_cast<std::uint64_t>(d);
    }
    const int width = widths[source];
    if (value >= (std::uint64_t{1} << width)) return error(Kind::Num);
    auto signed_value = static_cast<std::int64_t>(value);
    // Only a full ten-digit text can be negative. Binary 1111111101 is 1021 with bit 9 set, so it
    // becomes 1021 - 1024 = -3; the nine-digit 111111101 stays 509.
    if (text->size() == 10 && (value >> (width - 1)) & 1) signed_value -= std::int64_t{1} << width;
    // Returns before convert_to_radix, which would index the tables with the target.
    if (target == Decimal) return EvalValue::number(static_cast<double>(signed_value));
    // The target's range may be narrower than the source's: hexadecimal 3FF is 1023, above the
    // binary maximum of 511, and gives Kind::Num.
    return convert_to_radix(a, signed_value, target);
}

template <int target>
EvalValue decimal_to_radix(ArgumentView& a) {
    GRIDMINT_ARG(x, a.number(0));
    // The fraction is cut toward zero, so -3.7 converts as -3. A huge input saturates and is then
    // refused by the range check.
    return convert_to_radix(a, truncate_to_i64(*x), target);
}

// An operand of the bit operations: an integer in 0 .. 2^48 - 1.
constexpr bool bit_operand(double x) {
    // The range is tested before the cast, which is undefined for NaN and for values outside the
    // integer type. The round trip refuses fractions: 2.5 comes back as 2.
    return x >= 0 && x <= bit_operand_limit &&
           static_cast<double>(static_cast<std::uint64_t>(x)) == x;
}

// op selects AND (0), OR (1) or XOR (2); 12 and 10 give 8, 14 and 6. The casts rely on bit_operand
// having checked both values in the table row, and results stay below 2^48, which a double holds
// exactly.
template <int op>
EvalValue bitwise(const Values& v) {
    const auto a = static_cast<std::uint64_t>(v[0]), b = static_cast<std::uint64_t>(v[1]);
    const std::uint64_t r = op == 0 ? (a & b) : op == 1 ? (a | b) : (a ^ b);
    return EvalValue::number(static_cast<double>(r));
}

template <bool left_shift>
EvalValue shift_bits(const Values& v) {
    const auto number = static_cast<std::uint64_t>(v[0]);
    const double shift = v[1];
    // Truncated before comparing, so 53.9 counts as 53. Negating the test refuses NaN, and the
    // bound keeps the distance below 64, where a 64-bit shift is still defined.
    if (!(std::trunc(std::fabs(shift)) <= 53)) return error(Kind::Num);
    const auto s = static_cast<std::int64_t>(std::trunc(shift));
    // A negative amount reverses the direction: BITLSHIFT by -2 shifts right by 2, and BITRSHIFT
    // by -2 shifts left by 2.
    const bool left = left_shift ? s >= 0 : s < 0;
    const auto distance = static_cast<unsigned>(std::llabs(s));
    if (!left) return EvalValue::number(static_cast<double>(number >> distance));
    // The operand is below 2^48 and the distance at most 53: compare before shifting.
    if (number != 0 && (distance >= 48 || (number >> (48 - distance)) != 0))
        return error(Kind::Num);
    // Reached only if the result still fits in 48 bits. 1 shifted by 47 passes, since 1 >> 1 is 0;
    // 3 shifted by 47 is refused, since 3 >> 1 is 1. Zero passes at any distance.
    return EvalValue::number(static_cast<double>(number << distance));
}

template <bool greater_or_equal>
EvalValue compare_two(const Values& v) {
    // The false form tests equality for DELTA and the true form tests v[0] >= v[1] for GESTEP. An
    // omitted second value arrives as 0 through number_and_step.
    const bool holds = greater_or_equal ? v[0] >= v[1] : v[0] == v[1];
    return EvalValue::number(holds ? 1 : 0);
}

// ERF of one bound integrates from 0; of two, from the first to the second.
EvalValue error_function(const Values& v) {
    if (v.size() == 1) return EvalValue::number(std::erf(v[0]));
    // Bounds in reverse order are accepted and simply flip the sign of the result.
    return EvalValue::number(std::erf(v[1]) - std::erf(v[0]));
}

template <BesselKind kind>
EvalValue bessel(const Values& v) {
    return bessel_value(v.context(), v.frame(), v[0], v[1], kind);
}

constexpr bool finite(double x) {
    // Infinity minus itself and NaN minus itself are NaN, which does not equal 0, so both are
    // refused.
    return x - x == 0;
}

// The first argument stays an untyped scalar because convert_from_radix turns it into text itself.
constexpr Parameters radix_digits{scalar(), number()};
constexpr Parameters decimal_number{number(), number()};
constexpr Parameters bit_operands{number().checked(bit_operand, Kind::Num),
                                  number().checked(bit_operand, Kind::Num)};
// The shift amount has no check here because shift_bits tests it, accepting negatives and
// fractions.
constexpr Parameters shifted_bits{number().checked(bit_operand, Kind::Num), number()};
constexpr Parameters number_and_step{number(), number().omitted(0)};
// x, checked before the order is read, and the order.
constexpr Parameters bessel_arguments{number().checked(finite, Kind::Num), number()};

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    row("BESSELI", arity(2), bessel_arguments, eager(bessel<BesselKind::I>)).tier(6),
    row("BESSELJ", arity(2), bessel_arguments, eager(bessel<BesselKind::J>)).tier(6),
    row("BESSELK", arity(2), bessel_arguments, eager(bessel<BesselKind::K>)).tier(6),
    row("BESSELY", arity(2), bessel_arguments, eager(bessel<BesselKind::Y>)).tier(6),
    row("BIN2DEC", arity(1), {scalar()}, lazy(convert_from_radix<Binary, Decimal>)),
    row("BIN2HEX", arity(1, 2), radix_digits, lazy(convert_from_radix<Binary, Hexadecimal>)),
    row("BIN2OCT", arity(1, 2), radix_digits, lazy(convert_from_radix<Binary, Octal>)),
    row("BITAND", arity(2), bit_operands, eager(bitwise<0>)),
    row("BITLSHIFT", arity(2), shifted_bits, eager(shift_bits<true>)),
    row("BITOR", arity(2), bit_operands, eager(bitwise<1>)),
    row("BITRSHIFT", arity(2), shifted_bits, eager(shift_bits<false>)),
    row("BITXOR", arity(2), bit_operands, eager(bitwise<2>)),
    row("CONVERT", arity(3), {number(), text(), text()}, eager([](const Values& v) {
            return convert_units(v[0], v.text(1), v.text(2));
        })).tier(6),
    row("DEC2BIN", arity(1, 2), decimal_number, lazy(decimal_to_radix<Binary>)),
    row("DEC2HEX", arity(1, 2), decimal_number, lazy(decimal_to_radix<Hexadecimal>)),
    row("DEC2OCT", arity(1, 2), decimal_number, lazy(decimal_to_radix<Octal>)),
    row("DELTA", arity(1, 2), number_and_step, eager(compare_two<false>)),
    row("ERF", arity(1, 2), {number(), number()}, eager(error_function)),
    row("ERF.PRECISE", arity(1), {number()}, eager(error_function)),
    row("ERFC", arity(1), {number()}, eager(of_number<[](double x) { return EvalValue::number(std::erfc(x)); }>)),
    row("ERFC.PRECISE", arity(1), {number()}, eager(of_number<[](double x) { return EvalValue::number(std::erfc(x)); }>)),
    row("GESTEP", arity(1, 2), number_and_step, eager(compare_two<true>)),
    row("HEX2BIN", arity(1, 2), radix_digits, lazy(convert_from_radix<Hexadecimal, Binary>)),
    row("HEX2DEC", arity(1), {scalar()}, lazy(convert_from_radix<Hexadecimal, Decimal>)),
    row("HEX2OCT", arity(1, 2), radix_digits, lazy(convert_from_radix<Hexadecimal, Octal>)),
    row("OCT2BIN", arity(1, 2), radix_digits, lazy(convert_from_radix<Octal, Binary>)),
    row("OCT2DEC", arity(1), {scalar()}, lazy(convert_from_radix<Octal, Decimal>)),
    row("OCT2HEX", arity(1, 2), radix_digits, lazy(convert_from_radix<Octal, Hexadecimal>)),
};
// clang-format on

}  // namespace

// The span points at a table with static storage, so it stays valid for the whole run and callers
// need not copy it.
std::span<const FunctionDescriptor> engineering_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
