#pragma once

// LET, LAMBDA and calls of callable values with unevaluated arguments: the local names
// and first-class functions of one formula. The evaluator hands its LET and LAMBDA calls
// here on the general road, where the whole value (array, reference, callable) is kept.
//
// Bindings form a persistent list that grows at its head: a LAMBDA captures the list of
// the frame it was made in by sharing it, and an invocation pushes its parameters onto
// that shared list, so no invocation copies the captured names.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "calculation/eval/context.hpp"
#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/runtime/reference_area.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::dynamic {

// LET(name1, value1, ..., final): "#VALUE!" for a malformed call (an even or too small
// count, a name that is no bindable bare name, a repeated name), the LetBindings limit
// error beyond max_let_bindings names; every name is checked before any value is
// evaluated. A value with a fatal error ends the LET with it; any other value is bound.
eval::expression::EvaluatedValue evaluate_let(const eval::EvaluationContext& context,
                                              const eval::EvaluationFrame& frame,
                                              std::span<const Expr> args);

// LET where a reference is required: its reference, the error it holds, else "#VALUE!".
std::expected<runtime::ReferenceList, CalculationErrorKind> evaluate_let_as_reference(
    const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
    std::span<const Expr> args);

// The defined name a LAMBDA definition belongs to: its scope (0 = workbook) and its
// parsed definition, which the callable's body then shares instead of copying.
struct DefiningName {
    std::uint32_t scope = 0;
    std::shared_ptr<const ParsedFormula> definition;
};

// LAMBDA(params..., body) as a callable; "#VALUE!" for a malformed parameter list. An
// inline LAMBDA captures the frame's bindings and name scope and copies its body; one
// made from a defined name captures nothing and runs in the name's scope.
eval::expression::EvaluatedValue create_lambda(const eval::EvaluationFrame& frame,
                                               std::span<const Expr> args,
                                               const DefiningName* defining = nullptr);

// A callable called with argument expressions: the arity is checked first ("#VALUE!"),
// then the arguments are evaluated in order (a LAMBDA receives no error value: the first
// is the result), then the callable is applied.
eval::expression::EvaluatedValue apply_callable_to_expressions(
    const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
    const eval::expression::CallableValue& callable, std::span<const Expr> args);

// ISOMITTED(name): whether a local name is bound to an empty argument slot; "#VALUE!"
// for an argument that is no bare name or names no local binding.
EvalValue is_omitted(const eval::EvaluationFrame& frame, std::span<const Expr> args);

}  // namespace gridmint::calculation::functions::dynamic
