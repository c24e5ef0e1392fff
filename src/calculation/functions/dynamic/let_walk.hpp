#pragma once

// The local names of LET and LAMBDA calls as the dependency walks see them. A walk that
// meets a LET hands it to `let_walk`, which walks each value in a frame holding the names
// bound before it, evaluates the value so that later uses of the name resolve from its
// binding, and walks the final expression with every name bound; locally bound names
// therefore never count as defined-name references.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calculation/eval/context.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::dynamic {

// The keys of the names a LET call's arguments bind, in order, checked exactly as LET
// checks them: "#VALUE!" for an even or too small count, a name that is no bindable bare
// name or a repeated name; the LetBindings limit error beyond max_let_bindings names.
std::expected<std::vector<std::string>, CalculationErrorKind> let_binding_names(
    const eval::EvaluationContext& context, std::span<const Expr> args);

// The keys a LET or LAMBDA call node binds for the expressions inside it (a LAMBDA's
// parameters, a LET's names); none for any other node or a malformed call.
std::optional<std::vector<std::string>> bound_names_at(const eval::EvaluationContext& context,
                                                       const Expr& node);

// Walks one node in the frame it is given; `final_expression` is set for the LET's last
// argument only.
using LetWalkVisitor = std::function<void(const eval::EvaluationFrame& frame, const Expr& node,
                                          bool final_expression)>;

// The LET walk over a LET call's arguments. Nothing is walked when the call is malformed
// (its LET error is returned); a value whose evaluation holds a fatal error stops the walk
// after that value was walked, returning the error. None when the LET was walked whole.
std::optional<CalculationErrorKind> let_walk(const eval::EvaluationContext& context,
                                             const eval::EvaluationFrame& frame,
                                             std::span<const Expr> args,
                                             const LetWalkVisitor& visit);

}  // namespace gridmint::calculation::functions::dynamic
