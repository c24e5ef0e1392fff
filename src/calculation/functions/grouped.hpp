#pragma once

// The grouped family: PERCENTOF, the share of one sum in another, called directly or
// passed as a callable. GROUPBY and PIVOTBY are not built yet and answer "#UNSUPPORTED!".

#include <cstdint>
#include <span>

#include "calculation/eval/context.hpp"
#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

EvalValue evaluate_grouped_family(const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
                                  std::uint8_t index, std::span<const Expr> args);

// PERCENTOF applied as a callable to two values already evaluated; another count gives
// "#VALUE!".
EvalValue apply_grouped_callable(const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
                                 std::span<const eval::expression::EvaluatedValue> values);

}  // namespace gridmint::calculation::functions
