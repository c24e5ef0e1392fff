#pragma once

// The grouped family: GROUPBY and PIVOTBY, which summarise the rows of a values array by
// the distinct key tuples of row (and column) fields, and PERCENTOF, the share of one sum
// in another, called directly or passed as a callable.

#include <cstdint>
#include <expected>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// GROUPBY (index 0) or PIVOTBY (any other index) with its whole result array.
std::expected<ArrayValue, CalculationErrorKind> grouped_array_aware(
    const EvaluationContext& context, const EvaluationFrame& frame, std::uint8_t index,
    std::span<const Expr> args);

// The eager road: GROUPBY and PIVOTBY give the first cell of their array ("#CALC!" for
// none), PERCENTOF its quotient.
EvalValue evaluate_grouped_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                  std::uint8_t index, std::span<const Expr> args);

// PERCENTOF applied as a callable to two values already evaluated; another count gives
// "#VALUE!".
EvalValue apply_grouped_callable(const EvaluationContext& context, const EvaluationFrame& frame,
                                 std::span<const EvaluatedValue> values);

}  // namespace gridmint::calculation::functions
