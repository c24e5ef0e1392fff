#pragma once

// The functions that apply a callable over arrays: BYCOL, BYROW, MAKEARRAY, REDUCE, SCAN
// and MAP.
// The limit checks run before the first call: the result's cells against max_array_cells,
// then the number of calls against the shared function-iteration budget.

#include <cstdint>
#include <expected>
#include <span>

#include "calculation/eval/context.hpp"
#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::dynamic {

// What apply_lambda_helper applies.
enum class HelperMode : std::uint8_t {
    ByColumn = 0,
    ByRow = 1,
    MakeArray = 2,
    Reduce = 3,
    Scan = 4
};

// BYCOL, BYROW, MAKEARRAY, REDUCE (its final accumulator as an array) or SCAN.
std::expected<eval::expression::ArrayValue, CalculationErrorKind> apply_lambda_helper(
    const eval::EvaluationContext& context, const eval::EvaluationFrame& frame, HelperMode mode,
    std::span<const Expr> args);

// MAP(array1, ..., lambda).
std::expected<eval::expression::ArrayValue, CalculationErrorKind> map_arrays(
    const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
    std::span<const Expr> args);

// REDUCE on the general road: the final accumulator of whatever kind it is.
std::expected<eval::expression::EvaluatedValue, CalculationErrorKind> evaluate_reduce_outcome(
    const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
    std::span<const Expr> args);

// A helper's result where a scalar is wanted: its first value (a callable gives "#VALUE!",
// an empty array "#VALUE!").
EvalValue first_value(std::expected<eval::expression::ArrayValue, CalculationErrorKind> array);

}  // namespace gridmint::calculation::functions::dynamic
