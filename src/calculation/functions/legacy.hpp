#pragma once

// The legacy family: IF, AND, IFERROR, LOWER, TEXT, COUNTIF, COUNTIFS, SUMPRODUCT, INDEX,
// MATCH and the placeholder __XLUDF.DUMMYFUNCTION. IF, COUNTIF, COUNTIFS and INDEX also
// have an array-aware form.

#include <cstdint>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

EvalValue evaluate_legacy_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                 std::uint8_t index, std::span<const Expr> args);

// By the catalog row's array mode: 0 IF, 1 COUNTIF, 2 COUNTIFS, 3 INDEX.
ArrayAwareResult evaluate_legacy_array_aware(const EvaluationContext& context,
                                             const EvaluationFrame& frame, std::uint8_t array_mode,
                                             std::span<const Expr> args);

// A branch of IF: with no node the default, with an empty argument the number 0,
// otherwise the node's value.
EvalValue evaluate_optional_branch(const EvaluationContext& context, const EvaluationFrame& frame,
                                   const Expr* branch, EvalValue default_value);

}  // namespace gridmint::calculation::functions
