#pragma once

// The logical family: TRUE, FALSE, NOT, OR, XOR, IFNA, IFS and SWITCH. Every member gives
// one value; the branches of IFNA, IFS and SWITCH are evaluated only when chosen.

#include <cstdint>
#include <span>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// The family's rows, in catalog order.
std::span<const FunctionDescriptor> logical_rows();

// OR, or XOR when `exclusive`: blanks, texts and logicals found in references and arrays
// are ignored, a text given directly must read as TRUE or FALSE.
EvalValue evaluate_or_xor(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const Expr> args, bool exclusive);

}  // namespace gridmint::calculation::functions
