#pragma once

// MAXIFS and MINIFS: the largest (smallest) number of the first range at the offsets
// where every criteria range meets its criterion; 0 when no number qualifies. An error
// value at such an offset is the result (texts and logicals there are skipped). All ranges
// are references of one shape; whole columns are read only down to their last stored row.

#include <cstdint>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::statistical {

enum class ConditionalExtremeMode : std::uint8_t { Max = 0, Min = 1 };

EvalValue conditional_extreme(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args, ConditionalExtremeMode mode);

}  // namespace gridmint::calculation::functions::statistical
