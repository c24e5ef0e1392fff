#pragma once

// The additional financial family: DOLLARDE, DOLLARFR, EFFECT, FVSCHEDULE, ISPMT, MIRR,
// NOMINAL, PDURATION and RRI by catalog index. All are closed forms over numbers, or one
// pass over a flattened list of values (FVSCHEDULE's schedule, MIRR's cash flows).

#include <cstdint>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

EvalValue evaluate_financial_additional_family(const EvaluationContext& context,
                                               const EvaluationFrame& frame, std::uint8_t index,
                                               std::span<const Expr> args);

}  // namespace gridmint::calculation::functions
