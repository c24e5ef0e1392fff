#pragma once

// The least-squares family: GROWTH (0), LINEST (1), LOGEST (2) and TREND (3). The
// array-aware entry returns the whole result (predictions, or the coefficient and
// statistics table); the eager entry keeps its top-left value.

#include <cstdint>
#include <expected>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

enum class RegressionMember : std::uint8_t { Growth = 0, Linest = 1, Logest = 2, Trend = 3 };

std::expected<ArrayValue, CalculationErrorKind> evaluate_regression_array_aware(
    const EvaluationContext& context, const EvaluationFrame& frame, std::uint8_t index,
    std::span<const Expr> args);

// The top-left value of the member's array; an empty array gives "#VALUE!", a failure the
// error value of its kind.
EvalValue evaluate_regression_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                     std::uint8_t index, std::span<const Expr> args);

}  // namespace gridmint::calculation::functions
