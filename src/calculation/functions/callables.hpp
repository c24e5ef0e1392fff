#pragma once

// Applying a callable value to arguments that are already evaluated, as the functions
// that take a LAMBDA do: a LAMBDA's body evaluated with its parameters bound, or one of the
// built-ins passable as values (SUM, AVERAGE, MIN, MAX, COUNT, COUNTA, PRODUCT, PERCENTOF)
// folding the values.

#include <optional>
#include <vector>

#include "calculation/eval/context.hpp"
#include "calculation/eval/expression/evaluator.hpp"

namespace gridmint::calculation::functions {

// "#VALUE!" for a count the callable does not take; a resource-limit error of kind
// LambdaInvocations when the cancellation check asks to stop; a fatal error among the
// values (for a LAMBDA any error value given as a scalar) is the result before the call;
// a LAMBDA is refused beyond the depth and invocation limits. The values are consumed.
// The body's value is returned as it comes (a LAMBDA may yield an array, a reference or
// another callable); invoke_builtin_callable finishes it to one scalar.
eval::expression::EvaluatedValue apply_callable(
    const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
    const eval::expression::CallableValue& callable,
    std::vector<eval::expression::EvaluatedValue> values);

eval::expression::EvalResult invoke_builtin_callable(
    const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
    const eval::expression::CallableValue& callable,
    std::vector<eval::expression::EvaluatedValue> values);

// The fatal error an evaluated value holds (a resource limit or "#UNSUPPORTED!"), as a
// scalar or as any element of an array; references and callables hold none.
std::optional<CalculationErrorKind> fatal_error_kind(const eval::expression::EvaluatedValue& value);

}  // namespace gridmint::calculation::functions
