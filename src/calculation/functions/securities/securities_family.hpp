#pragma once

// The bond and money-market family by catalog index: each index goes to one operation,
// several of which serve a group of members through a mode.

#include <cstdint>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::securities {

EvalValue evaluate_securities_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                     std::uint8_t index, std::span<const Expr> args);

}  // namespace gridmint::calculation::functions::securities
