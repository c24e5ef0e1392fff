#pragma once

// The dynamic-array family: functions that generate, reshape, filter and sort whole
// arrays. One entry computes the member at a catalog index and returns its whole array;
// the eager form keeps only the first value. SEQUENCE, MUNIT, MMULT, TRANSPOSE and
// MINVERSE are computed in array.cpp; the shaping, filtering and sorting members live in
// modern_array/ and array_reshape.cpp.

#include <cstdint>
#include <expected>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// Values row by row without exact decimals; results carry no origins.
using ArrayResult = ArgumentValues;

std::expected<ArrayResult, CalculationErrorKind> evaluate_array_family(
    const EvaluationContext& context, const EvaluationFrame& frame, std::uint8_t index,
    std::span<const Expr> args);

// The first value of the member's array; an array without values gives "#VALUE!".
EvalValue evaluate_array_family_eager(const EvaluationContext& context,
                                      const EvaluationFrame& frame, std::uint8_t index,
                                      std::span<const Expr> args);

// An array result as an evaluated array whose values carry no exact decimals.
ArrayValue array_without_origins(ArrayResult result);

}  // namespace gridmint::calculation::functions
