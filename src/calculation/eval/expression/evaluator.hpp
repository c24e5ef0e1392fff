#pragma once

// The expression evaluator: one syntax tree to a scalar (evaluate_scalar), an array
// (evaluate_value / evaluate_node) or a general value that may also be a reference or a
// callable (evaluate_call). Function families call back into these hubs through the
// BuiltinDispatcher that the context carries.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calculation/eval/context.hpp"
#include "calculation/eval/expression/eval_result.hpp"
#include "calculation/runtime/reference_area.hpp"

namespace gridmint::calculation::functions {
struct FunctionDescriptor;
}

namespace gridmint::calculation::eval::expression {

struct CallableValue;

struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
};

// Missing, Scalar, Array (shared), Reference, Callable (shared), in this order.
using EvaluatedValue = std::variant<Missing, EvalResult, std::shared_ptr<const ArrayValue>,
                                    runtime::ReferenceList, std::shared_ptr<const CallableValue>>;

// One LET or LAMBDA binding; the list is shared and grows at its head.
struct Binding {
    std::string name;  // scope::normalize_name form
    EvaluatedValue value;
    std::shared_ptr<const Binding> outer;
};

// A built-in used as a value (by its canonical name), or a LAMBDA with its captured
// name scope and bindings.
struct CallableValue {
    std::string builtin;  // set for a built-in; empty for a LAMBDA
    std::vector<std::string> parameters;
    std::shared_ptr<const Expr> body;
    std::optional<std::uint32_t> captured_scope;
    std::shared_ptr<const Binding> captured_bindings;
    ReferenceShift shift;  // of the tree the body was written in, where it was made
};

// The seam to the function families, which lie above the evaluator. The evaluator hands
// every call of a built-in function here with the argument nodes unevaluated, and the
// callables hand here the built-ins passed as values; the families evaluate arguments
// through the hubs below.
class BuiltinDispatcher {
public:
    virtual ~BuiltinDispatcher() = default;
    // The eager evaluation of a call; Unsupported for a name that is no built-in.
    virtual EvalResult dispatch_builtin(const EvaluationContext& context,
                                        const EvaluationFrame& frame, std::string_view name,
                                        std::span<const Expr> args) const = 0;
    // The array result of a function with array results; none for the others, which the
    // evaluator then calls eagerly and wraps as a 1 x 1 array.
    virtual std::optional<std::expected<ArrayValue, CalculationErrorKind>>
    dispatch_builtin_array_aware(const EvaluationContext& context, const EvaluationFrame& frame,
                                 std::string_view name, std::span<const Expr> args) const = 0;
    // The same two for a name whose catalog row the caller has looked up already (null
    // for a name that is no built-in); by default the row is looked up again.
    virtual EvalResult dispatch_resolved(const EvaluationContext& context,
                                         const EvaluationFrame& frame, std::string_view name,
                                         const functions::FunctionDescriptor* row,
                                         std::span<const Expr> args) const {
        (void)row;
        return dispatch_builtin(context, frame, name, args);
    }
    virtual std::optional<std::expected<ArrayValue, CalculationErrorKind>>
    dispatch_resolved_array_aware(const EvaluationContext& context, const EvaluationFrame& frame,
                                  std::string_view name, const functions::FunctionDescriptor* row,
                                  std::span<const Expr> args) const {
        (void)row;
        return dispatch_builtin_array_aware(context, frame, name, args);
    }
    // A built-in passed as a value (its catalog row is `row`) applied to values already
    // evaluated, as the callables fold them; "#UNSUPPORTED!" from a dispatcher that has
    // no such built-ins.
    virtual EvalValue apply_builtin_callable(const EvaluationContext& context,
                                             const EvaluationFrame& frame,
                                             const functions::FunctionDescriptor& row,
                                             std::span<const EvaluatedValue> values) const {
        (void)context;
        (void)frame;
        (void)row;
        (void)values;
        return EvalValue::error(CalculationErrorKind::Unsupported);
    }
};

EvalResult evaluate_scalar(const EvaluationContext& context, const EvaluationFrame& frame,
                           const Expr& node);
// evaluate_scalar(...).value, for callers that drop the exact decimal: a plain reference to
// one cell of the formula's sheet is read without working out the decimal of its number,
// and a number literal gives its value without its decimal.
EvalValue evaluate_scalar_value(const EvaluationContext& context, const EvaluationFrame& frame,
                                const Expr& node);
std::expected<ExactNumber, CalculationErrorKind> evaluate_number(const EvaluationContext& context,
                                                                 const EvaluationFrame& frame,
                                                                 const Expr& node);
std::expected<ArrayValue, CalculationErrorKind> evaluate_value(const EvaluationContext& context,
                                                               const EvaluationFrame& frame,
                                                               const Expr& node);
std::expected<ArrayValue, CalculationErrorKind> evaluate_node(const EvaluationContext& context,
                                                              const EvaluationFrame& frame,
                                                              const Expr& node,
                                                              ArrayFetchHint& hint);
EvaluatedValue evaluate_call(const EvaluationContext& context, const EvaluationFrame& frame,
                             const Expr& node);

EvalResult finish_result(const EvaluationContext& context, const EvaluationFrame& frame,
                         EvaluatedValue value);
std::expected<ArrayValue, CalculationErrorKind> materialize_result(const EvaluationContext& context,
                                                                   const EvaluationFrame& frame,
                                                                   EvaluatedValue value,
                                                                   ArrayFetchHint& hint);
std::expected<ArrayValue, CalculationErrorKind> fetch_area_values(const EvaluationContext& context,
                                                                  const EvaluationFrame& frame,
                                                                  const runtime::SheetArea& area,
                                                                  ArrayFetchHint& hint);

// The cells fetch_area_values would return, visited one by one in the same order under the
// same checks, without the array; false when `visit` stopped the walk.
std::expected<bool, CalculationErrorKind> for_each_area_value(
    const EvaluationContext& context, const EvaluationFrame& frame, const runtime::SheetArea& area,
    ArrayFetchHint& hint,
    const std::function<bool(const EvalValue&, const std::optional<Decimal>&)>& visit,
    bool with_exact);

// Visits the values of an argument in row-major order, each with its exact decimal, for
// consumers that only fold (sums, counts): an argument denoting one area is read cell by
// cell under the same budget and row bound as evaluate_value, without building an array;
// any other argument is evaluated by evaluate_value first. `visit` returns false to stop
// early. The error is that of the whole evaluation (a limit, an unreadable reference).
// Without `with_exact` the cells of the area come without their exact decimals (values
// of an evaluated argument keep theirs), for consumers that never read them.
std::expected<void, CalculationErrorKind> for_each_argument_value(
    const EvaluationContext& context, const EvaluationFrame& frame, const Expr& node,
    const std::function<bool(const EvalValue&, const std::optional<Decimal>&)>& visit,
    bool with_exact = true);

// The references a reference-shaped node denotes (A1 areas, unions, intersections, names
// bound to references); the error kind when it denotes none.
std::expected<runtime::ReferenceList, CalculationErrorKind> resolve_sheet_span(
    const EvaluationContext& context, const EvaluationFrame& frame, const Expr& node);

// The area of an A1 reference that names no sheet range, as resolve_sheet_span resolves
// it (its error included) but without the area list; none for any other node.
std::optional<std::expected<runtime::SheetArea, CalculationErrorKind>>
resolve_single_sheet_reference(const EvaluationContext& context, const EvaluationFrame& frame,
                               const Expr& node);

// The single area a reference-valued node denotes (references, INDEX, INDIRECT, OFFSET,
// LET, spill references, names and called LAMBDAs bound to references, "@" of these).
std::expected<runtime::SheetArea, CalculationErrorKind> evaluate_reference(
    const EvaluationContext& context, const EvaluationFrame& frame, const Expr& node);

// The area evaluate_value reads for a reference written in A1 syntax (no name, call or
// operator): the one area it denotes, a whole column ending at the row bound the read
// stops at. None for any other node or a reference to other than one area. Resolving
// such a reference reads no cell and charges nothing.
std::optional<runtime::SheetArea> read_area_of_reference(const EvaluationContext& context,
                                                         const EvaluationFrame& frame,
                                                         const Expr& node);

// evaluate_value, then the first element with its decimal; an empty array gives Value.
EvalResult evaluate_top_left(const EvaluationContext& context, const EvaluationFrame& frame,
                             const Expr& node);

// Array values without their exact decimals.
struct ArgumentValues {
    std::vector<EvalValue> values;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
};

// evaluate_value with the decimals dropped.
std::expected<ArgumentValues, CalculationErrorKind> evaluate_argument(
    const EvaluationContext& context, const EvaluationFrame& frame, const Expr& node);

// Reads `area` (which the caller got from `node`) under the row bound of `node`.
std::expected<ArgumentValues, CalculationErrorKind> evaluate_reference_argument(
    const EvaluationContext& context, const EvaluationFrame& frame, const Expr& node,
    const runtime::SheetArea& area);

// The value of a name: its binding, else its defined name in scope (a LAMBDA definition
// becomes the callable directly); none when it is neither.
std::optional<EvaluatedValue> resolve_name_value(const EvaluationContext& context,
                                                 const EvaluationFrame& frame,
                                                 std::string_view name);
// The value of a name used as the callee of a call; none when no binding or defined name
// of that name exists.
std::optional<EvaluatedValue> resolve_defined_name(const EvaluationContext& context,
                                                   const EvaluationFrame& frame,
                                                   std::string_view name);

// Applies the value a called name stands for to the call's argument nodes: a callable is
// invoked with them; an error value is passed on, as is a resource-limit or
// "#UNSUPPORTED!" error inside an array; any other value gives "#VALUE!".
EvaluatedValue apply_called_value(const EvaluationContext& context, const EvaluationFrame& frame,
                                  const EvaluatedValue& callee, std::span<const Expr> args);

// The value of one argument handed to a callable: a reference node, or a call of INDEX,
// INDIRECT or OFFSET that no binding or defined name shadows, as its reference (the
// resolution's error as the failure); anything else by evaluate_call.
std::expected<EvaluatedValue, CalculationErrorKind> evaluate_callable_argument(
    const EvaluationContext& context, const EvaluationFrame& frame, const Expr& node);

// Formula entry points: dynamic-array and legacy array formulas, and direct formulas.
std::expected<ArrayValue, CalculationErrorKind> evaluate_formula(const EvaluationContext& context,
                                                                 const EvaluationFrame& frame,
                                                                 const Expr& root);
EvalResult evaluate_formula_scalar(const EvaluationContext& context, const EvaluationFrame& frame,
                                   const Expr& root);

}  // namespace gridmint::calculation::eval::expression
