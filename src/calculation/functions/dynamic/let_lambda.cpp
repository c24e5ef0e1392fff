/*
 * Evaluates LET, builds LAMBDA callables and calls them with unevaluated arguments. Local names
 * live in a linked list of immutable Binding nodes hanging off the frame: evaluate_let adds nodes
 * at the head, create_lambda stores the current head in the callable, and is_omitted searches from
 * it. Failures mostly travel as error values inside EvaluatedValue, and fatal ones stop the
 * evaluation at once instead of being bound or passed on.
 */
#include "calculation/functions/dynamic/let_lambda.hpp"

#include <string>
#include <vector>

#include "calculation/functions/callables.hpp"
#include "calculation/functions/dynamic/let_walk.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/scope.hpp"

namespace gridmint::calculation::functions::dynamic {

namespace {

using eval::EvaluationContext;
using eval::EvaluationFrame;
using namespace eval::expression;
using Kind = CalculationErrorKind;

EvaluatedValue error_value(Kind kind) {
    return EvalResult::error(kind);
}

}  // namespace

EvaluatedValue evaluate_let(const EvaluationContext& context, const EvaluationFrame& frame,
                            std::span<const Expr> args) {
    auto names = let_binding_names(context, args);
    if (!names) return error_value(names.error());
    // New names go into a copy of the frame, so they are visible inside this LET only and the
    // caller's bindings stay as they were.
    EvaluationFrame inner = frame;
    for (std::size_t pair = 0; pair < names->size(); ++pair) {
        // A long LET (its values may be whole LAMBDA applications) stops when cancelled.
        if (frame.cancellation())
            return error_value(resource_limit(CalculationLimitKind::FunctionIterations));
        // Names sit at even positions and values at odd ones. In LET(a, 1, b, a+1, a*b) pair 0
        // evaluates args[1] and pair 1 evaluates args[3], by which time inner already holds a.
        EvaluatedValue value = evaluate_call(context, inner, args[2 * pair + 1]);
        if (auto fatal = fatal_error_kind(value)) return error_value(*fatal);
        // The node is added after its value is evaluated, so a value cannot see its own name, only
        // earlier or outer ones. Existing nodes are not modified, so a LAMBDA that captured the
        // list earlier keeps the names it saw.
        inner.bindings = std::make_shared<const Binding>(
            Binding{std::move((*names)[pair]), std::move(value), inner.bindings});
    }
    return evaluate_call(context, inner, args.back());
}

std::expected<runtime::ReferenceList, Kind> evaluate_let_as_reference(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args) {
    EvaluatedValue value = evaluate_let(context, frame, args);
    if (auto* list = std::get_if<runtime::ReferenceList>(&value)) return std::move(*list);
    // Only a scalar error is passed on as itself; an array, even one holding errors, falls through
    // to Kind::Value.
    if (const auto* scalar = std::get_if<EvalResult>(&value); scalar && scalar->value.is_error())
        return std::unexpected(scalar->value.as_error());
    return std::unexpected(Kind::Value);
}

EvaluatedValue create_lambda(const EvaluationFrame& frame, std::span<const Expr> args,
                             const DefiningName* defining) {
    auto parameters = scope::parameter_list(args);
    if (!parameters) return error_value(Kind::Value);
    auto callable = std::make_shared<CallableValue>();
    callable->parameters = std::move(parameters->names);
    // The pointer made below shares ownership of the whole definition while pointing at the body
    // inside it. That holds only if args come from this same definition; otherwise the body could
    // be freed while the callable still points to it.
    if (defining != nullptr && defining->definition) {
        // The body lives in the definition's parse, which the callable keeps alive.
        callable->body = std::shared_ptr<const Expr>(defining->definition, parameters->body);
        callable->captured_scope = defining->scope;
    } else {
        // args is only a borrowed span, so the body is copied to let the callable outlive the
        // expression it was written in. Scope, bindings and shift are recorded from the creating
        // frame, not from whichever frame calls it later.
        callable->body = std::make_shared<const Expr>(*parameters->body);
        callable->captured_scope = frame.name_scope;
        callable->captured_bindings = frame.bindings;
        callable->shift = frame.shift;
    }
    return std::shared_ptr<const CallableValue>(std::move(callable));
}

EvaluatedValue apply_callable_to_expressions(const EvaluationContext& context,
                                             const EvaluationFrame& frame,
                                             const CallableValue& callable,
                                             std::span<const Expr> args) {
    const bool lambda = callable.builtin.empty();
    // The size bound is tested before the builtin's arity rule, and a wrong count returns before
    // any argument is evaluated.
    const bool count_fits = lambda ? args.size() == callable.parameters.size()
                                   : args.size() < 65536 && builtin_accepts_argument_count(
                                                                callable.builtin, args.size());
    if (!count_fits) return error_value(Kind::Value);
    std::vector<EvaluatedValue> values;
    values.reserve(args.size());
    for (const Expr& arg : args) {
        if (frame.cancellation())
            return error_value(resource_limit(CalculationLimitKind::LambdaInvocations));
        auto evaluated = evaluate_callable_argument(context, frame, arg);
        if (!evaluated) return error_value(evaluated.error());
        EvaluatedValue value = std::move(*evaluated);
        // A LAMBDA call ends at its first scalar error, leaving later arguments unevaluated. A
        // builtin still receives ordinary errors as arguments and is stopped only by the fatal
        // test below.
        if (const auto* scalar = std::get_if<EvalResult>(&value);
            lambda && scalar && scalar->value.is_error())
            return value;
        if (auto fatal = fatal_error_kind(value)) return error_value(*fatal);
        values.push_back(std::move(value));
    }
    return apply_callable(context, frame, callable, std::move(values));
}

EvalValue is_omitted(const EvaluationFrame& frame, std::span<const Expr> args) {
    if (args.size() != 1) return EvalValue::error(Kind::Value);
    const auto* name = without_parentheses(args[0]).get_if<expr::Name>();
    if (name == nullptr) return EvalValue::error(Kind::Value);
    // Bindings store normalized keys, so the written name must be normalized the same way or the
    // comparison below would miss it.
    const std::string key = scope::normalize_name(name->name);
    // The search runs from the innermost binding outward and stops at the first match, so an inner
    // name hides an outer one of the same key. Only Missing counts as omitted; a name bound to a
    // blank value gives FALSE.
    for (const Binding* b = frame.bindings.get(); b != nullptr; b = b->outer.get())
        if (b->name == key) return EvalValue::logical(std::holds_alternative<Missing>(b->value));
    return EvalValue::error(Kind::Value);
}

}  // namespace gridmint::calculation::functions::dynamic
