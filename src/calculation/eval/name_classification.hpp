#pragma once

// What a defined name stands for when it is called, decided from the syntax of its
// definition without evaluating it: a callable of known arity, a callable of unknown
// arity, a plain value, or a definition that reaches itself through other names. The
// evaluator asks it before it applies a called defined name; the dependency walks and
// the pipeline ask it about names in formulas they analyse.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "calculation/eval/context.hpp"
#include "calculation/functions/expression_class.hpp"

namespace gridmint::calculation::eval {

enum class NameClassKind : std::uint8_t {
    NotFound = 0,      // no defined name of that name in scope
    KnownArity = 1,    // a LAMBDA with its parameter count, or a built-in function value
    UnknownArity = 2,  // may yield a callable; also a definition that did not parse
    NotCallable = 3,
    Recursive = 4,     // the definition reaches itself through defined names
    NestingLimit = 5,  // the chain of names is deeper than max_formula_nesting_depth
};

struct NameClassification {
    NameClassKind kind = NameClassKind::NotFound;
    std::uint16_t arity = 0;   // KnownArity of a LAMBDA
    std::string_view builtin;  // KnownArity of a built-in function value: its eta name
    friend bool operator==(const NameClassification&, const NameClassification&) = default;
};

// Where a lookup starts: the sheet whose scope is searched first (unless a name scope is
// given, as inside a defined name's definition) and the names already entered around it.
struct NameLookupOrigin {
    std::uint64_t sheet = 0;
    std::optional<std::uint32_t> name_scope;
    std::uint32_t depth = 0;  // defined names entered around the lookup

    static NameLookupOrigin of(const EvaluationFrame& frame) {
        return {frame.sheet, frame.name_scope, frame.name_depth};
    }
};

// A defined name found by the scope rule with its parsed definition.
struct ScopedNameHit {
    std::string_view name;    // as the workbook holds it
    std::uint32_t scope = 0;  // 0 for the workbook
    std::size_t index = 0;    // in the workbook's defined names
    const ParsedFormula* definition = nullptr;
};

// The defined name visible from the frame (its name scope, else its sheet's scope, then
// the workbook); none when there is none or its definition did not parse.
std::optional<ScopedNameHit> lookup_sheet_scoped_name(const EvaluationContext& context,
                                                      const EvaluationFrame& frame,
                                                      std::string_view name);

// The classification of a defined name: found by the scope rule (the name scope, else the
// sheet's scope, then the workbook), its definition classified with the nested names it
// mentions classified the same way (a nested name that is no defined name counts as a
// plain value). Every nested entry counts against max_formula_nesting_depth.
NameClassification lookup_defined_name(const EvaluationContext& context,
                                       const NameLookupOrigin& origin, std::string_view name);

// The classification of an expression with the evaluator's name lookups: local bindings
// first, then defined names in the origin's scope.
functions::ExpressionClass classify_expression_result_for_eval(
    const EvaluationContext& context, const NameLookupOrigin& origin, const Expr& expression,
    std::span<const functions::ClassifiedBinding> bindings);

// The same classification as the pipeline runs it: each name that no binding holds is
// looked up afresh with `lookup_defined_name`.
functions::ExpressionClass classify_expression_result_for_pipeline(
    const EvaluationContext& context, const NameLookupOrigin& origin, const Expr& expression,
    std::span<const functions::ClassifiedBinding> bindings);

}  // namespace gridmint::calculation::eval
