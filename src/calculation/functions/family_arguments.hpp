#pragma once

// Small argument helpers shared by the numeric function families: a member's numeric
// argument, the finite check of a result, and saturating truncation of integer arguments.

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/runtime/eval_value.hpp"

namespace gridmint::calculation::functions {

// The number an argument coerces to (Blank 0, a text trimmed and read, a logical 1 or 0);
// an error value is the failure.
inline std::expected<double, CalculationErrorKind> numeric_argument_value(const eval::EvaluationContext& context,
                                                                   const eval::EvaluationFrame& frame,
                                                                   const Expr& node) {
    auto number = eval::expression::evaluate_number(context, frame, node);
    if (!number) return std::unexpected(number.error());
    return number->value;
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
