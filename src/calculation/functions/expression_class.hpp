#pragma once

// What an expression evaluates to, as far as calling it is concerned, decided from the
// syntax tree alone: a plain value, something that may be callable, a LAMBDA of known
// parameters, or a name nothing classifies. The dependency walks, the defined-name
// analysis and the evaluator's callee resolution use it before (or instead of)
// evaluating; they differ only in how they resolve a name that no local binding holds,
// which they pass in as the resolver.
//
// Also here: whether a callee accepts a given number of arguments, for the walks that
// must know it without evaluating.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

enum class ClassCode : std::uint8_t {
    Unresolved = 1,     // a name that neither the bindings nor the resolver classify
    MaybeCallable = 2,  // the result of a function that may return a callable, or of a call of one
    PlainValue = 3,
    Callable = 4,  // a callable of known arity: a LAMBDA with its parameters, or a built-in
    Passed = 5,    // the resolver's own result, passed through unchanged (`passed`)
};

struct ExpressionClass {
    ClassCode code = ClassCode::PlainValue;
    std::uint16_t arity = 0;  // Callable: the parameter count of a LAMBDA
    // Callable: the built-in a function value stands for (its eta name); empty for a LAMBDA.
    std::string_view builtin;
    std::uint8_t passed = 0;  // Passed: the resolver's code, meaningful to the resolver only

    static ExpressionClass of(ClassCode code) { return {code, 0, {}, 0}; }
    static ExpressionClass lambda(std::size_t parameters) {
        return {ClassCode::Callable, static_cast<std::uint16_t>(parameters), {}, 0};
    }
    static ExpressionClass pass(std::uint8_t code) { return {ClassCode::Passed, 0, {}, code}; }

    bool may_be_called() const {
        return code == ClassCode::Unresolved || code == ClassCode::MaybeCallable ||
               code == ClassCode::Callable;
    }
    friend bool operator==(const ExpressionClass&, const ExpressionClass&) = default;
};

// A local binding as the classification sees it: the name's key (scope::normalize_name)
// and the class of its value. Lists are searched from the end (innermost last).
struct ClassifiedBinding {
    std::string key;
    ExpressionClass value;
};

// Resolves a name that no binding holds: its class, or none when the resolver knows no
// class for it (a name node then classifies as Unresolved).
using NameResolver = std::function<std::optional<ExpressionClass>(std::string_view name)>;

// The classification: parentheses looked through; literals, references, operators and
// every other plain node PlainValue; a name its binding's class, else the resolver's;
// a call of a binding or resolved name that may be called MaybeCallable; LET its final
// expression's class with its bindings classified in order (a call refused by the LET
// rules PlainValue); LAMBDA Callable with its parameter count; a built-in that may
// return a callable (LET, REDUCE, LAMBDA) MaybeCallable; a function value Callable; an
// invoked expression MaybeCallable when its callee may be called. A Passed result of the
// resolver is passed on wherever it is met.
ExpressionClass classify_expression_result(const Expr& expression,
                                           std::span<const ClassifiedBinding> bindings,
                                           std::uint64_t let_binding_limit,
                                           const NameResolver& resolve);

// The name an expression refers to, through any number of parentheses: the text of a
// name node; none for every other node.
std::optional<std::string_view> expression_name_reference(const Expr& expression);

// A callable as the dependency and defined-name analysers summarise it.
struct CallableSummary {
    enum class Variant : std::uint8_t {
        BuiltinByName = 0,  // a built-in called by its name (the name is passed beside it)
        CallableValue = 1,  // a LAMBDA (no `builtin_id`) or a built-in callable value
        Unknown = 2,
    };
    Variant variant = Variant::Unknown;
    std::string
        builtin_id;  // CallableValue: the eta name of a built-in callable; empty for a LAMBDA
    std::size_t parameter_count = 0;  // CallableValue without `builtin_id`
};

// Whether the callable accepts `argc` arguments: a built-in called by its name by the
// catalog's arity rule (true without a name, and for a name that is no built-in); a
// LAMBDA by its parameter count; a built-in callable by its arity; unknown always; any
// other variant code never.
bool callable_accepts_argument_count(const CallableSummary& callable,
                                     std::optional<std::string_view> called_name, std::size_t argc);

// The scope the dependency walks keep around a call: the classes of the bound values,
// the names being bound and not yet given values (LAMBDA parameters), and the
// classification of a defined name (none when there is no such name).
struct CalleeScope {
    std::span<const ClassifiedBinding> bound;  // innermost last
    std::span<const std::string> defining;     // keys
    std::function<std::optional<ExpressionClass>(std::string_view name)> defined_name;
};

// Whether the callee of a call accepts `argc` arguments as the scope resolves it: a bound
// or defined value that is not callable refuses; a LAMBDA by its parameter count; a
// built-in by its arity rule; a callee without a name, a name being defined and anything
// the lookups cannot classify accept.
bool callee_accepts_argument_count(const Expr& callee, std::size_t argc, const CalleeScope& scope);

// Whether an expression may give more than one value, from the syntax tree alone: a
// reference to more than one cell (or to cells of several sheets), a range, union,
// intersection or spill, an array constant, a name, a call that is no built-in or whose
// result may be an array or a reference, a built-in given such an argument at a position
// that takes a value (the function is then applied to each element), an operator with such
// an operand. A single-cell reference, a literal and "@" give one value.
bool may_give_array(const Expr& expression);

}  // namespace gridmint::calculation::functions
