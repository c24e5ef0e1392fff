#pragma once

// The built-ins' dispatcher: checks a call of a built-in against its catalog row,
// substitutes the defaults of omitted and absent arguments, refuses references over
// several sheets where the function takes none, and calls the row's kernel (its own array
// behaviour, or the kernel lifted over arrays, where an array may be returned). A name
// without a row answers "#UNSUPPORTED!".

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "calculation/functions/arguments.hpp"
#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"

namespace gridmint::calculation::functions {

// The value a called name resolved to, applied to the call (see apply_called_value), as
// the caller's scalar result.
EvalResult propagate_fatal_argument_error(const EvaluationContext& context,
                                          const EvaluationFrame& frame, const EvaluatedValue& value,
                                          std::span<const Expr> args);

// Whether a call passes the arity rule and the argument-form check of its row.
bool call_fits_row(const FunctionDescriptor& row, std::span<const Expr> args);

// The error kind a call gets for an argument reference over several sheets, when the
// row's policy refuses such references; none when every argument passes.
std::optional<CalculationErrorKind> refused_sheet_span(const EvaluationContext& context,
                                                       const EvaluationFrame& frame,
                                                       const FunctionDescriptor& row,
                                                       std::span<const Expr> args);

// The evaluator asks the dispatcher only for calls whose name is neither a binding nor a
// defined name (it applies such values itself, so that they shadow the built-ins and the
// reference functions alike), and evaluates LET and LAMBDA calls before it gets here;
// the dispatcher routes a LET or LAMBDA that reaches it all the same.
class FunctionDispatcher final : public BuiltinDispatcher {
public:
    EvalResult dispatch_builtin(const EvaluationContext& context, const EvaluationFrame& frame,
                                std::string_view name, std::span<const Expr> args) const override;
    std::optional<std::expected<ArrayValue, CalculationErrorKind>> dispatch_builtin_array_aware(
        const EvaluationContext& context, const EvaluationFrame& frame, std::string_view name,
        std::span<const Expr> args) const override;
    EvalResult dispatch_resolved(const EvaluationContext& context, const EvaluationFrame& frame,
                                 std::string_view name, const FunctionDescriptor* row,
                                 std::span<const Expr> args) const override;
    std::optional<std::expected<ArrayValue, CalculationErrorKind>> dispatch_resolved_array_aware(
        const EvaluationContext& context, const EvaluationFrame& frame, std::string_view name,
        const FunctionDescriptor* row, std::span<const Expr> args) const override;
    // SUM, AVERAGE, MIN, MAX, COUNT, COUNTA, PRODUCT and PERCENTOF; a row of another
    // built-in is a fault of the catalog (std::logic_error).
    EvalValue apply_builtin_callable(const EvaluationContext& context, const EvaluationFrame& frame,
                                     const FunctionDescriptor& row,
                                     std::span<const EvaluatedValue> values) const override;
};

// The dispatcher the engine installs in its evaluation contexts (stateless, shared).
const FunctionDispatcher& builtin_dispatcher();

// Whether a call of `row` where a scalar is wanted, whose arguments all settle the
// dispatcher's checks by their form, goes to the row's direct path (IF and SUM).
bool has_direct_call(const FunctionDescriptor& row);

}  // namespace gridmint::calculation::functions
