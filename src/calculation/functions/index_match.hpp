#pragma once

// INDEX and MATCH, the lookup members of the legacy family. Both work on references: the
// looked-up range is a rectangle whose cells are read one by one under the cell budget.

#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// INDEX as one value: the indexed cell, or the cell of the indexed row or column that
// lies in the formula cell's row or column.
EvalValue evaluate_index(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args);

// INDEX as the values of the whole indexed rectangle.
ArrayAwareResult evaluate_index_array(const EvaluationContext& context,
                                      const EvaluationFrame& frame, std::span<const Expr> args);

// MATCH(lookup_value, lookup_range, [match_type]): the 1-based position.
EvalValue evaluate_match(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args);

}  // namespace gridmint::calculation::functions
