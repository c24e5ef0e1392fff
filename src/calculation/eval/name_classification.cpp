/*
 * Decides what a defined name or an expression yields when called, by walking parsed definitions
 * without evaluating them. The two halves of NameClassifier call each other: classify_name finds a
 * name and enters its definition, and classify hands the expression to the shared classifier with
 * a resolver that leads back to classify_name for nested names. Results cross that boundary
 * through of_class and as_class, which translate between the name kinds and the expression
 * classes. The classifier's path and finished results last for one top-level call, so nothing
 * carries over between calls.
 */
#include "calculation/eval/name_classification.hpp"

#include <map>
#include <set>

namespace gridmint::calculation::eval {

namespace {

using functions::ClassCode;
using functions::ExpressionClass;

struct FoundName {
    std::size_t index;
    std::uint32_t scope;
};

// The index is the entry's offset in the workbook's defined names, and it also selects the parsed
// definition in the context. A sheet-scoped name hides a workbook name of the same spelling.
std::optional<FoundName> find_name(const EvaluationContext& context, const NameLookupOrigin& origin,
                                   std::string_view name) {
    const auto& workbook = *context.workbook;
    std::uint32_t local = 0;
    // A given scope wins even when it is 0: nested names of a workbook-scoped definition are then
    // sought in the workbook only, not in the calling sheet. A sheet index out of range also
    // leaves 0.
    if (origin.name_scope)
        local = *origin.name_scope;
    else if (origin.sheet < workbook.sheets().size())
        local = workbook.sheets()[origin.sheet].id().value();
    const workbook::DefinedName* found = nullptr;
    if (local != 0) found = workbook.find_defined_name(local, name);
    if (found == nullptr) found = workbook.find_defined_name(0, name);
    if (found == nullptr) return std::nullopt;
    return FoundName{static_cast<std::size_t>(found - workbook.defined_names().data()),
                     found->scope};
}

NameClassification of_class(const ExpressionClass& value) {
    switch (value.code) {
        case ClassCode::Callable:
            return {NameClassKind::KnownArity, value.arity, value.builtin};
        case ClassCode::MaybeCallable:
            return {NameClassKind::UnknownArity, 0, {}};
        case ClassCode::Passed:
            // Undoes the packing in as_class: Recursive travels as the number 4 and is cast back
            // to Recursive here.
            return {static_cast<NameClassKind>(value.passed), 0, {}};
        default:
            return {NameClassKind::NotCallable, 0, {}};
    }
}

ExpressionClass as_class(const NameClassification& name) {
    switch (name.kind) {
        case NameClassKind::KnownArity: {
            ExpressionClass callable = ExpressionClass::lambda(name.arity);
            callable.builtin = name.builtin;
            return callable;
        }
        case NameClassKind::UnknownArity:
            return ExpressionClass::of(ClassCode::MaybeCallable);
        case NameClassKind::Recursive:
        case NameClassKind::NestingLimit:
            return ExpressionClass::pass(static_cast<std::uint8_t>(name.kind));
        // NotFound lands here together with NotCallable, so a nested name that does not exist
        // counts as a plain value.
        default:
            return ExpressionClass::of(ClassCode::PlainValue);
    }
}

// Each nested name is a few native frames; a configured nesting limit beyond this stops here.
constexpr std::uint32_t native_depth_cap = 2048;

// One top-level classification: the names on the current path (a name met again there
// is recursive) and the names already classified, whose answers do not depend on the
// path (a name that meets the path lies on a cycle itself), so that a definition graph
// that shares names is walked once per name.
class NameClassifier {
public:
    explicit NameClassifier(const EvaluationContext& context) : context_(context) {}

    NameClassification classify_name(const NameLookupOrigin& origin, std::string_view name) {
        auto found = find_name(context_, origin, name);
        if (!found) return {};
        if (auto done = finished_.find(found->index); done != finished_.end()) return done->second;
        if (path_.contains(found->index)) return {NameClassKind::Recursive, 0, {}};
        // A missing or null entry is a definition that did not parse; it might still be a
        // callable, so the arity stays open.
        if (found->index >= context_.defined_names.size() || !context_.defined_names[found->index])
            return {NameClassKind::UnknownArity, 0, {}};
        // With a limit of 2, names at depths 0 and 1 are entered and one at depth 2 is refused.
        if (origin.depth >= context_.options.limits.max_formula_nesting_depth ||
            origin.depth >= native_depth_cap)
            return {NameClassKind::NestingLimit, 0, {}};
        // Nested names resolve in the scope of the definition that mentions them, and the empty
        // bindings below keep the caller's local names out of it.
        const NameLookupOrigin inner{origin.sheet, found->scope, origin.depth + 1};
        path_.insert(found->index);
        ExpressionClass value = classify(inner, context_.defined_names[found->index]->expr, {});
        path_.erase(found->index);
        NameClassification result = of_class(value);
        // Hitting the limit depends on how deep this path was; the same name met on a shorter path
        // may still be classified, so that answer is not stored.
        if (result.kind != NameClassKind::NestingLimit) finished_.emplace(found->index, result);
        return result;
    }

    ExpressionClass classify(const NameLookupOrigin& origin, const Expr& expression,
                             std::span<const functions::ClassifiedBinding> bindings) {
        // Captures the origin by reference, so the resolver must not outlive this call.
        functions::NameResolver resolve =
            [&](std::string_view nested) -> std::optional<ExpressionClass> {
            return as_class(classify_name(origin, nested));
        };
        return functions::classify_expression_result(
            expression, bindings, context_.options.limits.max_let_bindings, resolve);
    }

private:
    const EvaluationContext& context_;
    // Keyed by index rather than spelling, so equal names in different scopes stay distinct.
    std::set<std::size_t> path_;
    std::map<std::size_t, NameClassification> finished_;
};

}  // namespace

std::optional<ScopedNameHit> lookup_sheet_scoped_name(const EvaluationContext& context,
                                                      const EvaluationFrame& frame,
                                                      std::string_view name) {
    auto found = find_name(context, NameLookupOrigin::of(frame), name);
    // An unparsed sheet-scoped name gives none; the workbook name it hides is not tried instead.
    if (!found || found->index >= context.defined_names.size() ||
        !context.defined_names[found->index])
        return std::nullopt;
    // The definition is a borrowed pointer, valid only while the context's parsed definitions
    // live.
    return ScopedNameHit{context.workbook->defined_names()[found->index].name, found->scope,
                         found->index, context.defined_names[found->index].get()};
}

NameClassification lookup_defined_name(const EvaluationContext& context,
                                       const NameLookupOrigin& origin, std::string_view name) {
    NameClassifier classifier(context);
    return classifier.classify_name(origin, name);
}

ExpressionClass classify_expression_result_for_eval(
    const EvaluationContext& context, const NameLookupOrigin& origin, const Expr& expression,
    std::span<const functions::ClassifiedBinding> bindings) {
    // One classifier serves the whole expression, so a name mentioned twice is normally walked
    // once.
    NameClassifier classifier(context);
    return classifier.classify(origin, expression, bindings);
}

ExpressionClass classify_expression_result_for_pipeline(
    const EvaluationContext& context, const NameLookupOrigin& origin, const Expr& expression,
    std::span<const functions::ClassifiedBinding> bindings) {
    functions::NameResolver resolve = [&](std::string_view name) -> std::optional<ExpressionClass> {
        NameClassification found = lookup_defined_name(context, origin, name);
        // Unlike the evaluator's resolver, this one reports a missing name as unresolved instead
        // of as a plain value. That holds for names directly in the expression; those nested in
        // definitions go through NameClassifier.
        if (found.kind == NameClassKind::NotFound) return std::nullopt;
        return as_class(found);
    };
    return functions::classify_expression_result(expression, bindings,
                                                 context.options.limits.max_let_bindings, resolve);
}

}  // namespace gridmint::calculation::eval
