#pragma once

// ARABIC and ROMAN: Roman numerals read leniently (any sequence of the seven letters has
// a value) and written in the classic form or one of four shorter forms.

#include <cstdint>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

EvalValue evaluate_roman_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                std::uint8_t index, std::span<const Expr> args);

}  // namespace gridmint::calculation::functions
