/*
 * Answers three questions from a syntax tree without evaluating it: can a result be called, does a
 * callee take a given number of arguments, and can an expression yield several values.
 * Classification descends through invoked callees and LET, carrying a list of local bindings
 * searched from its end and asking the caller's resolver for a name the list lacks. The arity
 * checks compare a class or a callable summary with an argument count, and accept when the name or
 * built-in is unknown to them. The array test uses neither bindings nor resolver; it answers true
 * for node kinds it does not single out.
 */
#include "calculation/functions/expression_class.hpp"

#include <vector>

#include "calculation/functions/call_check.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/scope.hpp"

namespace gridmint::calculation::functions {

namespace {

// Syntax trees are bounded in depth by the parser's limits; LET bodies and invoked
// callees are the only recursion here, each one level of the tree.
class Classifier {
public:
    Classifier(std::uint64_t let_binding_limit, const NameResolver& resolve)
        : let_binding_limit_(let_binding_limit), resolve_(resolve) {}

    ExpressionClass classify(const Expr& expression,
                             std::span<const ClassifiedBinding> bindings) const {
        const Expr& n = without_parentheses(expression);
        switch (n.kind()) {
            case ExprKind::Name: {
                const auto& name = n.get_if<expr::Name>()->name;
                // Bindings come before the resolver, so a LET name shadows a defined name of the
                // same spelling.
                if (auto bound = bound_class(name, bindings)) return *bound;
                if (auto resolved = resolve_(name)) return *resolved;
                return ExpressionClass::of(ClassCode::Unresolved);
            }
            case ExprKind::FunctionValue: {
                ExpressionClass builtin = ExpressionClass::of(ClassCode::Callable);
                // A view, not a copy: the returned class must not outlive the storage behind this
                // name.
                builtin.builtin = n.get_if<expr::FunctionValue>()->name;
                return builtin;
            }
            case ExprKind::Invoke: {
                ExpressionClass callee = classify(*n.get_if<expr::Invoke>()->callee, bindings);
                // Passed is not among the codes may_be_called accepts, so without this early
                // return the resolver's code would be lost and the result would read as
                // PlainValue.
                if (callee.code == ClassCode::Passed) return callee;
                return ExpressionClass::of(callee.may_be_called() ? ClassCode::MaybeCallable
                                                                  : ClassCode::PlainValue);
            }
            case ExprKind::Call:
                return classify_call(*n.get_if<expr::Call>(), bindings);
            default:
                return ExpressionClass::of(ClassCode::PlainValue);
        }
    }

private:
    static std::optional<ExpressionClass> bound_class(std::string_view name,
                                                      std::span<const ClassifiedBinding> bindings) {
        if (bindings.empty()) return std::nullopt;
        const std::string key = scope::normalize_name(name);
        // Backwards, because an inner LET appends its names after the outer ones: with x bound
        // twice, the later entry is met first and wins.
        for (auto it = bindings.rbegin(); it != bindings.rend(); ++it)
            if (it->key == key) return it->value;
        return std::nullopt;
    }

    ExpressionClass classify_call(const expr::Call& call,
                                  std::span<const ClassifiedBinding> bindings) const {
        std::optional<ExpressionClass> callee = bound_class(call.name, bindings);
        if (!callee) callee = resolve_(call.name);
        // A callee classed PlainValue matches neither test and falls through to the built-in
        // lookup, so a name bound to a number does not hide a built-in of the same name when it is
        // called.
        if (callee) {
            if (callee->code == ClassCode::Passed) return *callee;
            if (callee->may_be_called()) return ExpressionClass::of(ClassCode::MaybeCallable);
        }
        const FunctionDescriptor* row = lookup_builtin_function(call.name);
        if (row == nullptr) return ExpressionClass::of(ClassCode::PlainValue);
        const BuiltinRole which = row->builtin_role();
        std::span<const Expr> args(call.args);
        if (which == BuiltinRole::Let) return classify_let(call.name, args, bindings);
        if (which == BuiltinRole::Lambda) {
            auto parameters = scope::parameter_list(args);
            if (!parameters) return ExpressionClass::of(ClassCode::PlainValue);
            // Only the parameters count, not the body: LAMBDA(x, y, x+y) gives arity 2. The body
            // is not classified here.
            return ExpressionClass::lambda(parameters->names.size());
        }
        if (row->result_kind == ResultKind::ReturnsCallable ||
            row->result_kind == ResultKind::FinalExpressionResult)
            return ExpressionClass::of(ClassCode::MaybeCallable);
        return ExpressionClass::of(ClassCode::PlainValue);
    }

    ExpressionClass classify_let(std::string_view name, std::span<const Expr> args,
                                 std::span<const ClassifiedBinding> outer) const {
        // Must precede the loop and args.back() below, which rely on a non-empty list of name and
        // value pairs followed by a final expression.
        if (!scope::check_call_arguments(name, args, let_binding_limit_))
            return ExpressionClass::of(ClassCode::PlainValue);
        // A copy, so the names added here end with this LET and the caller's list stays as it was.
        std::vector<ClassifiedBinding> bindings(outer.begin(), outer.end());
        // Steps over pairs and stops before the final expression: for LET(a, 1, b, a, b) with five
        // arguments, i is 0 and then 2, and the last b is left for the return below.
        for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
            // Classified before its own name is added, so a value sees earlier pairs and outer
            // bindings but not itself; in LET(a, 1, b, a, b) the second value finds a as
            // PlainValue.
            ExpressionClass value = classify(args[i + 1], bindings);
            // Ends the whole LET, even if the final expression never uses this name.
            if (value.code == ClassCode::Passed) return value;
            const auto* bound = args[i].get_if<expr::Name>();
            if (bound == nullptr) return ExpressionClass::of(ClassCode::PlainValue);
            bindings.push_back({scope::normalize_name(bound->name), value});
        }
        return classify(args.back(), bindings);
    }

    std::uint64_t let_binding_limit_;
    // Held by reference: the resolver must outlive the classifier, which holds for the temporary
    // made in classify_expression_result.
    const NameResolver& resolve_;
};

// The arity answer for a class that stands for a callee.
bool class_accepts(const ExpressionClass& callee, std::size_t argc) {
    switch (callee.code) {
        case ClassCode::PlainValue:
            return false;
        case ClassCode::Callable:
            // Tested before the arity, since a function value leaves arity at 0 and would
            // otherwise accept nothing but an empty argument list.
            if (!callee.builtin.empty()) {
                const FunctionDescriptor* row = lookup_builtin_function(callee.builtin);
                return row == nullptr || accepts_argument_count(*row, argc);
            }
            return callee.arity == argc;
        // Unresolved, MaybeCallable and Passed say nothing about arity, so no count is refused.
        default:
            return true;
    }
}

}  // namespace

ExpressionClass classify_expression_result(const Expr& expression,
                                           std::span<const ClassifiedBinding> bindings,
                                           std::uint64_t let_binding_limit,
                                           const NameResolver& resolve) {
    return Classifier(let_binding_limit, resolve).classify(expression, bindings);
}

std::optional<std::string_view> expression_name_reference(const Expr& expression) {
    if (const auto* name = without_parentheses(expression).get_if<expr::Name>()) return name->name;
    return std::nullopt;
}

bool callable_accepts_argument_count(const CallableSummary& callable,
                                     std::optional<std::string_view> called_name,
                                     std::size_t argc) {
    switch (callable.variant) {
        case CallableSummary::Variant::BuiltinByName: {
            if (!called_name) return true;
            // Looked up by name, not as a callable ID: most built-ins have no eta name.
            const FunctionDescriptor* row = lookup_builtin_function(*called_name);
            return row == nullptr || accepts_argument_count(*row, argc);
        }
        case CallableSummary::Variant::CallableValue:
            // An exact match: a LAMBDA summarised with 2 parameters refuses both 1 and 3
            // arguments.
            if (callable.builtin_id.empty()) return callable.parameter_count == argc;
            return builtin_accepts_argument_count(callable.builtin_id, argc);
        case CallableSummary::Variant::Unknown:
            return true;
    }
    return false;
}

bool callee_accepts_argument_count(const Expr& callee, std::size_t argc, const CalleeScope& scope) {
    auto name = expression_name_reference(callee);
    if (!name) return true;
    const std::string key = scope::normalize_name(*name);
    // The order matters: a bound name is decided by its class, and only then are names still being
    // defined and defined names consulted.
    for (auto it = scope.bound.rbegin(); it != scope.bound.rend(); ++it)
        if (it->key == key) return class_accepts(it->value, argc);
    // The value behind such a name is not known yet, so any count passes, and a defined name with
    // the same key is not asked.
    for (const std::string& defining : scope.defining)
        if (defining == key) return true;
    // Calling an empty std::function throws, so a scope without this lookup accepts here.
    if (!scope.defined_name) return true;
    auto defined = scope.defined_name(*name);
    if (!defined) return true;
    return class_accepts(*defined, argc);
}

bool may_give_array(const Expr& expression) {
    switch (expression.kind()) {
        case ExprKind::NumberLiteral:
        case ExprKind::TextLiteral:
        case ExprKind::LogicalLiteral:
        case ExprKind::ErrorLiteral:
        case ExprKind::Omitted:
        case ExprKind::ImplicitIntersection:
        case ExprKind::FunctionValue:
            return false;
        case ExprKind::Reference: {
            const auto& reference = *expression.get_if<expr::Reference>();
            // A span of sheets counts even when the area is one cell, because it reads that cell
            // once per sheet.
            return reference.last_sheet.has_value() ||
                   !std::holds_alternative<reference_area::Cell>(reference.area);
        }
        case ExprKind::Parenthesized:
            return may_give_array(*expression.get_if<expr::Parenthesized>()->inner);
        case ExprKind::Unary:
            return may_give_array(*expression.get_if<expr::Unary>()->operand);
        // One operand is enough: A1+1 gives false, while A1+B1:B3 gives true through its right
        // side.
        case ExprKind::Binary: {
            const auto& binary = *expression.get_if<expr::Binary>();
            return may_give_array(*binary.left) || may_give_array(*binary.right);
        }
        case ExprKind::Call: {
            const auto& call = *expression.get_if<expr::Call>();
            const FunctionDescriptor* row = lookup_builtin_function(call.name);
            // These rows answer true whatever their arguments are; the loop below is for built-ins
            // that give a plain value by themselves.
            if (row == nullptr || row->returns_array || row->result_kind != ResultKind::PlainValue)
                return true;
            for (std::size_t i = 0; i < call.args.size(); ++i) {
                const auto kind = row->argument_kind(i, call.args.size());
                // A position without a declared kind is treated like a value position. An array at
                // a position of another kind does not make the result an array, so the loop goes
                // on to the next argument.
                if ((!kind || *kind == ArgumentKind::Value || *kind == ArgumentKind::Deferred) &&
                    may_give_array(call.args[i]))
                    return true;
            }
            return false;
        }
        default:
            return true;
    }
}

}  // namespace gridmint::calculation::functions
