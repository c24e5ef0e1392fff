#pragma once

// Small argument helpers shared by the numeric function families: a member's numeric
// argument, the finite check of a result, and saturating truncation of integer arguments.

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>

#include "base/propagate.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/eval_value.hpp"

namespace gridmint::calculation::functions {

// The number an argument coerces to (Blank 0, a text trimmed and read, a logical 1 or 0);
// an error value is the failure.
inline std::expected<double, CalculationErrorKind> numeric_argument_value(
    const EvaluationContext& context, const EvaluationFrame& frame, const Expr& node) {
    GRIDMINT_TRY_BIND(number, evaluate_number(context, frame, node));
    return number->value;
}

// The bit of argument position `i` in the `flags` of read_arguments.
constexpr unsigned flag_at(std::size_t i) {
    return 1u << i;
}

// The first N arguments (those written) evaluated in order before any of them is tested,
// as numbers, or as logicals (1 or 0) at the positions whose bit is set in `flags`; the
// first error of an evaluation or a coercion is the failure. Positions not written are 0.
// Functions that read their arguments this way report an error argument before any
// range check of the others.
template <std::size_t N>
std::expected<std::array<double, N>, CalculationErrorKind> read_arguments(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args,
    unsigned flags = 0) {
    std::array<double, N> values{};
    for (std::size_t i = 0; i < N && i < args.size(); ++i) {
        if (flags & flag_at(i)) {
            GRIDMINT_TRY_BIND(
                flag, runtime::coerce_to_logical(evaluate_scalar(context, frame, args[i]).value));
            values[i] = *flag ? 1.0 : 0.0;
        } else {
            GRIDMINT_TRY_BIND(number, numeric_argument_value(context, frame, args[i]));
            values[i] = *number;
        }
    }
    return values;
}

// A finite number, or "#NUM!" for an infinity or NaN.
inline EvalValue finite_or_num(double value) {
    if (!std::isfinite(value)) return EvalValue::error(CalculationErrorKind::Num);
    return EvalValue::number(value);
}

// Toward zero into 32 bits, saturating; NaN gives 0.
inline std::int32_t saturating_i32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

}  // namespace gridmint::calculation::functions
