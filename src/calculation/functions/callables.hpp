#pragma once

// Applying a callable value to arguments that are already evaluated, as the functions
// that take a LAMBDA do: a LAMBDA's body evaluated with its parameters bound, or one of the
// built-ins passable as values (SUM, AVERAGE, MIN, MAX, COUNT, COUNTA, PRODUCT, PERCENTOF)
// folding the values.

#include <vector>

#include "calculation/eval/context.hpp"
#include "calculation/eval/expression/evaluator.hpp"

namespace gridmint::calculation::functions {

// "#VALUE!" for a count the callable does not take; a resource-limit error of kind
// LambdaInvocations when the cancellation check asks to stop; a fatal error among the
// values (for a LAMBDA any error value given as a scalar) is the result before the call;
// a LAMBDA is refused beyond the depth and invocation limits. The values are consumed.
eval::expression::EvalResult invoke_builtin_callable(const eval::EvaluationContext& context,
                                                     const eval::EvaluationFrame& frame,
                                                     const eval::expression::CallableValue& callable,
                                                     std::vector<eval::expression::EvaluatedValue> values);

}  // namespace gridmint::calculation::functions
