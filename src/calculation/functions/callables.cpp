/*
 * Applies a callable value, either a LAMBDA with captured bindings or a built-in named by its ID,
 * to evaluated arguments. Calls go through apply_callable, which checks the count, then
 * cancellation, then fatal errors among the arguments, before it runs the lambda body or asks the
 * context's dispatcher. Lambda calls are counted in the frame's work state by enter_callable and
 * leave_callable, which must stay paired on each path after a successful entry.
 */
#include "calculation/functions/callables.hpp"

#include "calculation/functions/call_check.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/limits.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions {

namespace {

using eval::EvaluationContext;
using eval::EvaluationFrame;
using namespace eval::expression;
using Kind = CalculationErrorKind;

// Fatal kinds end a call even when they sit inside an array argument; other errors are ordinary
// values there.
bool is_fatal(Kind kind) {
    return is_resource_limit(kind) || kind == Kind::Unsupported;
}

std::optional<Kind> first_fatal_error(std::span<const EvaluatedValue> values) {
    for (const EvaluatedValue& value : values)
        if (auto fatal = fatal_error_kind(value)) return fatal;
    return std::nullopt;
}

EvaluatedValue error_value(Kind kind) {
    return EvalResult::error(kind);
}

EvaluatedValue apply_lambda(const EvaluationContext& context, const EvaluationFrame& frame,
                            const CallableValue& callable, std::vector<EvaluatedValue> values) {
    // The first scalar error becomes the result and the body is not evaluated. Errors inside
    // arrays do not stop the call here, as the body may still handle them.
    for (const EvaluatedValue& value : values)
        if (const auto* scalar = std::get_if<EvalResult>(&value);
            scalar && scalar->value.is_error())
            return EvalResult::of(scalar->value);
    // The LAMBDA limits come first, so that a deep recursion reports the depth limit; the
    // nesting bound only guards the native stack when the limits are raised.
    if (auto refused = enter_callable(frame.work(), context.options.limits))
        return error_value(resource_limit(*refused));
    if (frame.name_depth >= context.options.limits.max_formula_nesting_depth) {
        leave_callable(frame.work());
        return error_value(resource_limit(CalculationLimitKind::FormulaNestingDepth));
    }
    // The captured list is shared, not copied: the parameters are pushed onto its head.
    EvaluationFrame inner = frame;
    // Scope, bindings and shift come from the callable, not the caller, so names in the body
    // resolve against what was captured. The rest of the frame, including its work state, stays
    // the caller's.
    inner.name_scope = callable.captured_scope;
    inner.bindings = callable.captured_bindings;
    inner.shift = callable.shift;
    // Depth is counted from the calling frame, so a chain of recursive calls adds up although the
    // captured scope stays the same.
    inner.name_depth = frame.name_depth + 1;
    // Each parameter becomes a new head in front of the previous list, so the last one is found
    // first and the captured list is unchanged. Indexing parameters by i relies on the count check
    // in apply_callable.
    for (std::size_t i = 0; i < values.size(); ++i)
        inner.bindings = std::make_shared<const Binding>(
            Binding{callable.parameters[i], std::move(values[i]), inner.bindings});
    values.clear();
    // Cancellation is tested again just before the body runs and is reported as the invocation
    // limit.
    EvaluatedValue result =
        frame.cancellation() ? error_value(resource_limit(CalculationLimitKind::LambdaInvocations))
                             : evaluate_call(context, inner, *callable.body);
    leave_callable(frame.work());
    return result;
}

}  // namespace

std::optional<Kind> fatal_error_kind(const EvaluatedValue& value) {
    if (const auto* scalar = std::get_if<EvalResult>(&value)) {
        if (scalar->value.is_error() && is_fatal(scalar->value.as_error()))
            return scalar->value.as_error();
    } else if (const auto* array = std::get_if<std::shared_ptr<const ArrayValue>>(&value)) {
        // Elements are searched in storage order and the first fatal one is returned; a value that
        // is neither scalar nor array gives none.
        for (const EvalValue& element : (*array)->values)
            if (element.is_error() && is_fatal(element.as_error())) return element.as_error();
    }
    return std::nullopt;
}

EvaluatedValue apply_callable(const EvaluationContext& context, const EvaluationFrame& frame,
                              const CallableValue& callable, std::vector<EvaluatedValue> values) {
    // An empty builtin ID marks a lambda, whose argument count must match its parameters exactly;
    // a built-in follows the arity rule of its row.
    const bool lambda = callable.builtin.empty();
    const bool count_fits = lambda ? values.size() == callable.parameters.size()
                                   : values.size() < 65536 && builtin_accepts_argument_count(
                                                                  callable.builtin, values.size());
    if (!count_fits) return error_value(Kind::Value);
    if (frame.cancellation())
        return error_value(resource_limit(CalculationLimitKind::LambdaInvocations));
    // Done before the two kinds part, so a resource limit or unsupported feature met in an
    // argument is reported the same way for both.
    if (auto fatal = first_fatal_error(values)) return error_value(*fatal);
    if (lambda) return apply_lambda(context, frame, callable, std::move(values));

    if (context.dispatcher == nullptr) return error_value(Kind::Unsupported);
    return EvalResult::of(context.dispatcher->apply_builtin_callable(
        context, frame, resolve_builtin_descriptor(callable.builtin), values));
}

// Also accepts a lambda, since apply_callable makes the choice; finish_result then turns the
// outcome into an EvalResult.
EvalResult invoke_builtin_callable(const EvaluationContext& context, const EvaluationFrame& frame,
                                   const CallableValue& callable,
                                   std::vector<EvaluatedValue> values) {
    return finish_result(context, frame,
                         apply_callable(context, frame, callable, std::move(values)));
}

}  // namespace gridmint::calculation::functions
