/*
 * Validates the names a LET binds and steps through a LET for callers that inspect expressions
 * instead of computing a result. let_binding_names does the checking for both bound_names_at and
 * let_walk, so they agree on which calls are well formed. let_walk alternates between showing a
 * value to the visitor, evaluating it and binding it, which gives each later expression a frame
 * with the names before it.
 */
#include "calculation/functions/dynamic/let_walk.hpp"

#include <set>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/callables.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/scope.hpp"

namespace gridmint::calculation::functions::dynamic {

namespace {

using Kind = CalculationErrorKind;

}  // namespace

std::expected<std::vector<std::string>, Kind> let_binding_names(
    const eval::EvaluationContext& context, std::span<const Expr> args) {
    // A valid call is name and value pairs plus a final expression, hence an odd count of at least
    // 3. Five arguments give (5 - 1) / 2 = 2 names.
    if (args.size() < 3 || args.size() % 2 == 0) return std::unexpected(Kind::Value);
    const std::size_t count = (args.size() - 1) / 2;
    if (count > context.options.limits.max_let_bindings)
        return std::unexpected(resource_limit(CalculationLimitKind::LetBindings));
    std::vector<std::string> keys;
    keys.reserve(count);
    // Holds views into the strings in keys, so it is filled only after keys is complete. Growing
    // the vector while views exist could move the strings and leave the views dangling.
    std::set<std::string_view> seen;
    // Stops before the final expression: with five arguments i takes 0 and 2.
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const auto* name = args[i].get_if<expr::Name>();
        if (name == nullptr) return std::unexpected(Kind::Value);
        auto key = scope::is_reference_like_name(name->name, false);
        if (!key) return std::unexpected(Kind::Value);
        // The key is kept instead of the written spelling, so two spellings with the same key
        // count as a repeated name.
        keys.push_back(std::move(*key));
    }
    for (const std::string& key : keys)
        if (!seen.insert(key).second) return std::unexpected(Kind::Value);
    return keys;
}

std::optional<std::vector<std::string>> bound_names_at(const eval::EvaluationContext& context,
                                                       const Expr& node) {
    // Parentheses around the call are looked through, so a wrapped LET or LAMBDA reports its names
    // as well.
    const auto* call = without_parentheses(node).get_if<expr::Call>();
    if (call == nullptr) return std::nullopt;
    std::span<const Expr> args(call->args);
    if (builtin_role_of(call->name) == BuiltinRole::Let) {
        auto names = let_binding_names(context, args);
        if (!names) return std::nullopt;
        return std::move(*names);
    }
    if (builtin_role_of(call->name) == BuiltinRole::Lambda) {
        auto parameters = scope::parameter_list(args);
        if (!parameters) return std::nullopt;
        return std::move(parameters->names);
    }
    return std::nullopt;
}

std::optional<Kind> let_walk(const eval::EvaluationContext& context,
                             const eval::EvaluationFrame& frame, std::span<const Expr> args,
                             const LetWalkVisitor& visit) {
    auto names = let_binding_names(context, args);
    if (!names) return names.error();
    eval::EvaluationFrame inner = frame;
    for (std::size_t pair = 0; pair < names->size(); ++pair) {
        const Expr& value_node = args[2 * pair + 1];
        // The visitor runs before the value is bound, so it sees only the earlier names. It
        // receives a reference to inner, which changes on the next lines, so it must copy the
        // frame if it wants to keep it.
        visit(inner, value_node, false);
        eval::expression::EvaluatedValue value =
            eval::expression::evaluate_call(context, inner, value_node);
        if (auto fatal = fatal_error_kind(value)) return fatal;
        inner.bindings = std::make_shared<const eval::expression::Binding>(
            eval::expression::Binding{std::move((*names)[pair]), std::move(value), inner.bindings});
    }
    // The final expression is shown to the visitor but not evaluated here, and it is not reached
    // when a value held a fatal error.
    visit(inner, args.back(), true);
    return std::nullopt;
}

}  // namespace gridmint::calculation::functions::dynamic
