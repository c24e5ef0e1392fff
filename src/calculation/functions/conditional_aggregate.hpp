#pragma once

// SUMIF, SUMIFS, AVERAGEIF and AVERAGEIFS: the numbers of the sum range at the offsets
// where every criteria range meets its criterion, summed under the near-zero rule. All
// ranges are references; whole columns are read only down to their last stored row.

#include <cstdint>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

enum class ConditionalAggregateMode : std::uint8_t {
    Sumif = 0,
    Sumifs = 1,
    Averageif = 2,
    Averageifs = 3
};

EvalValue conditional_aggregate(const EvaluationContext& context, const EvaluationFrame& frame,
                                std::span<const Expr> args, ConditionalAggregateMode mode);

}  // namespace gridmint::calculation::functions
