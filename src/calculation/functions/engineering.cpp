#include "calculation/functions/engineering.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/propagate.hpp"
#include "calculation/functions/bessel.hpp"
#include "calculation/functions/complex_number.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/math.hpp"
#include "calculation/functions/unit_conversion.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

enum Radix : int { Binary = 0, Octal = 1, Hexadecimal = 2, Decimal = 3 };
constexpr std::uint32_t radixes[] = {2, 8, 16};
constexpr int widths[] = {10, 30, 40};
constexpr double bit_operand_limit = 281474976710655.0;  // 2^48 - 1

// Toward zero into 64 bits, saturating; NaN gives 0.
std::int64_t truncate_to_i64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

EvalValue convert_to_radix(const EvaluationContext& context, const EvaluationFrame& frame,
                           const Expr* places, std::int64_t value, int target) {
    const int width = widths[target];
    const std::int64_t low = -(std::int64_t{1} << (width - 1)),
                       high = (std::int64_t{1} << (width - 1)) - 1;
    if (value < low || value > high) return error(Kind::Num);
    std::optional<double> digits;
    if (places != nullptr) {
        auto p = numeric_argument_value(context, frame, *places);
        if (!p) return error(p.error());
        const double whole = std::trunc(*p);
        if (!(whole >= 1 && whole <= 10)) return error(Kind::Num);
        digits = whole;
    }
    std::string text;
    if (value < 0) {
        text = render_in_radix(static_cast<std::uint64_t>((std::int64_t{1} << width) + value),
                               radixes[target]);
    } else {
        text = render_in_radix(static_cast<std::uint64_t>(value), radixes[target]);
        if (digits) {
            const auto wanted = static_cast<std::size_t>(*digits);
            if (text.size() > wanted) return error(Kind::Num);
            text.insert(0, wanted - text.size(), '0');
        }
    }
    if (text.size() > context.options.limits.max_text_bytes)
        return error(resource_limit(CalculationLimitKind::TextBytes));
    return EvalValue::text(std::move(text));
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 99;
}

EvalValue convert_from_radix(const EvaluationContext& context, const EvaluationFrame& frame,
                             std::span<const Expr> args, int source, int target) {
    if (args.empty() || args.size() > (target == Decimal ? 1u : 2u)) return error(Kind::Value);
    const EvalValue number = evaluate_scalar(context, frame, args[0]).value;
    // An empty cell is the number 0.
    auto text = runtime::coerce_to_text(number.is_blank() ? EvalValue::number(0) : number);
    if (!text) return error(text.error());
    if (text->empty() || text->size() > 10 || *text == "+" || *text == "-") return error(Kind::Num);
    std::string_view digits = *text;
    if (digits.front() == '+') digits.remove_prefix(1);
    const std::uint32_t radix = radixes[source];
    std::uint64_t value = 0;
    for (char c : digits) {
        const int d = digit_value(c);
        if (d >= static_cast<int>(radix)) return error(Kind::Num);
        value = value * radix + static_cast<std::uint64_t>(d);
    }
    const int width = widths[source];
    if (value >= (std::uint64_t{1} << width)) return error(Kind::Num);
    auto signed_value = static_cast<std::int64_t>(value);
    if (text->size() == 10 && (value >> (width - 1)) & 1) signed_value -= std::int64_t{1} << width;
    if (target == Decimal) return EvalValue::number(static_cast<double>(signed_value));
    return convert_to_radix(context, frame, args.size() > 1 ? &args[1] : nullptr, signed_value,
                            target);
}

EvalValue decimal_to_radix(const EvaluationContext& context, const EvaluationFrame& frame,
                           std::span<const Expr> args, int target) {
    if (args.empty() || args.size() > 2) return error(Kind::Value);
    auto x = numeric_argument_value(context, frame, args[0]);
    if (!x) return error(x.error());
    return convert_to_radix(context, frame, args.size() > 1 ? &args[1] : nullptr,
                            truncate_to_i64(*x), target);
}

// An operand of the bit operations: an integer in 0 .. 2^48 - 1.
std::expected<std::uint64_t, Kind> bit_operand(const EvaluationContext& context,
                                               const EvaluationFrame& frame, const Expr& node) {
    GRIDMINT_TRY_BIND(x, numeric_argument_value(context, frame, node));
    if (!(*x >= 0 && *x <= bit_operand_limit) || std::trunc(*x) != *x)
        return std::unexpected(Kind::Num);
    return static_cast<std::uint64_t>(*x);
}

EvalValue bitwise(const EvaluationContext& context, const EvaluationFrame& frame,
                  std::span<const Expr> args, int op) {
    if (args.size() != 2) return error(Kind::Value);
    auto a = bit_operand(context, frame, args[0]);
    auto b = bit_operand(context, frame, args[1]);  // always evaluated
    if (!a) return error(a.error());
    if (!b) return error(b.error());
    const std::uint64_t r = op == 0 ? (*a & *b) : op == 1 ? (*a | *b) : (*a ^ *b);
    return EvalValue::number(static_cast<double>(r));
}

EvalValue shift_bits(const EvaluationContext& context, const EvaluationFrame& frame,
                     std::span<const Expr> args, bool left_shift) {
    if (args.size() != 2) return error(Kind::Value);
    auto number = bit_operand(context, frame, args[0]);
    if (!number) return error(number.error());
    auto shift = numeric_argument_value(context, frame, args[1]);
    if (!shift) return error(shift.error());
    if (!(std::trunc(std::fabs(*shift)) <= 53)) return error(Kind::Num);
    const auto s = static_cast<std::int64_t>(std::trunc(*shift));
    const bool left = left_shift ? s >= 0 : s < 0;
    const auto distance = static_cast<unsigned>(std::llabs(s));
    if (!left) return EvalValue::number(static_cast<double>(*number >> distance));
    // The operand is below 2^48 and the distance at most 53: compare before shifting.
    if (*number != 0 && (distance >= 48 || (*number >> (48 - distance)) != 0))
        return error(Kind::Num);
    return EvalValue::number(static_cast<double>(*number << distance));
}

EvalValue compare_two(const EvaluationContext& context, const EvaluationFrame& frame,
                      std::span<const Expr> args, bool greater_or_equal) {
    if (args.empty() || args.size() > 2) return error(Kind::Value);
    auto a = numeric_argument_value(context, frame, args[0]);
    if (!a) return error(a.error());
    double b = 0;
    if (args.size() == 2) {
        auto second = numeric_argument_value(context, frame, args[1]);
        if (!second) return error(second.error());
        b = *second;
    }
    const bool holds = greater_or_equal ? *a >= b : *a == b;
    return EvalValue::number(holds ? 1 : 0);
}

EvalValue error_function(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args, bool precise) {
    if (args.empty() || args.size() > (precise ? 1u : 2u)) return error(Kind::Value);
    auto lower = numeric_argument_value(context, frame, args[0]);
    if (!lower) return error(lower.error());
    if (args.size() == 1) return EvalValue::number(std::erf(*lower));
    auto upper = numeric_argument_value(context, frame, args[1]);
    if (!upper) return error(upper.error());
    return EvalValue::number(std::erf(*upper) - std::erf(*lower));
}

EvalValue complementary_error_function(const EvaluationContext& context,
                                       const EvaluationFrame& frame, std::span<const Expr> args) {
    if (args.size() != 1) return error(Kind::Value);
    auto x = numeric_argument_value(context, frame, args[0]);
    if (!x) return error(x.error());
    return EvalValue::number(std::erfc(*x));
}

}  // namespace

EvalValue evaluate_engineering_family(const EvaluationContext& context,
                                      const EvaluationFrame& frame, std::uint8_t index,
                                      std::span<const Expr> args) {
    switch (index) {
        case 0:
            return bessel_dispatch(context, frame, args, BesselKind::I);
        case 1:
            return bessel_dispatch(context, frame, args, BesselKind::J);
        case 2:
            return bessel_dispatch(context, frame, args, BesselKind::K);
        case 3:
            return bessel_dispatch(context, frame, args, BesselKind::Y);
        case 4:
            return convert_from_radix(context, frame, args, Binary, Decimal);
        case 5:
            return convert_from_radix(context, frame, args, Binary, Hexadecimal);
        case 6:
            return convert_from_radix(context, frame, args, Binary, Octal);
        case 7:
            return bitwise(context, frame, args, 0);
        case 8:
            return shift_bits(context, frame, args, true);
        case 9:
            return bitwise(context, frame, args, 1);
        case 10:
            return shift_bits(context, frame, args, false);
        case 11:
            return bitwise(context, frame, args, 2);
        case 12:
            return decimal_to_radix(context, frame, args, Binary);
        case 13:
            return decimal_to_radix(context, frame, args, Hexadecimal);
        case 14:
            return decimal_to_radix(context, frame, args, Octal);
        case 15:
            return compare_two(context, frame, args, false);
        case 16:
            return error_function(context, frame, args, false);
        case 17:
            return error_function(context, frame, args, true);
        case 18:
        case 19:
            return complementary_error_function(context, frame, args);
        case 20:
            return compare_two(context, frame, args, true);
        case 21:
            return convert_from_radix(context, frame, args, Hexadecimal, Binary);
        case 22:
            return convert_from_radix(context, frame, args, Hexadecimal, Decimal);
        case 23:
            return convert_from_radix(context, frame, args, Hexadecimal, Octal);
        case 24:
            return convert_from_radix(context, frame, args, Octal, Binary);
        case 25:
            return convert_from_radix(context, frame, args, Octal, Decimal);
        case 26:
            return convert_from_radix(context, frame, args, Octal, Hexadecimal);
        case 27:
            return convert_units(context, frame, args);
        default:
            if (index >= 28 && index <= 41)
                return evaluate_complex_member(context, frame, index, args);
            return error(Kind::Unsupported);
    }
}

}  // namespace gridmint::calculation::functions
