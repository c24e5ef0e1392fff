#pragma once

// Names that formulas bind locally (LET names, LAMBDA parameters): how they are keyed and
// compared, which spellings may be bound, how a LAMBDA call splits into parameters and
// body, and how the reference walks open the scopes of LET, LAMBDA and MAP calls so that
// local names shadow defined names of the same spelling.
//
// Nothing here reports errors: a refusal is an absent answer, or "not handled" from a
// scope walk, and the caller decides what it becomes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calculation/functions/call_check.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::scope {

// The comparison key of a local name: one leading "_xlpm." (ASCII case ignored) removed,
// then the full Unicode lower case with the final-sigma rule. Two names are the same local
// binding exactly when their keys are equal byte for byte.
std::string normalize_name(std::string_view name);

// The key of `name` when it may be bound as a local name, none when it may not: a name
// that reads as an A1 or R1C1 cell reference, is empty or longer than 255 characters, or
// holds a character outside the name alphabet. `parameter_mode` (LAMBDA parameters)
// refuses the full stop that LET names may hold.
std::optional<std::string> is_reference_like_name(std::string_view name, bool parameter_mode);

// The rule above in the form the call checks of the function catalog take.
const functions::ScopeNameRules& scope_name_rules();

struct LambdaParameters {
    std::vector<std::string> names;  // keys, in argument order, no two equal
    const Expr* body = nullptr;      // the last argument; borrowed from the call's arguments
};

// The parameters and body of a LAMBDA call's arguments; none for no arguments, 255 or more
// arguments, an omitted body, or a parameter that is no bindable bare name or repeats one.
std::optional<LambdaParameters> parameter_list(std::span<const Expr> args);

// The parameter list of a call of the built-in LAMBDA; none for any other node.
std::optional<LambdaParameters> lambda_definition(const Expr& node);

// The call-check view of argument nodes: bare names with their text, omitted arguments,
// and everything else.
std::vector<functions::CallArgument> call_arguments(std::span<const Expr> args);

// `functions::check_call_arguments` over argument nodes, with the local-name rule.
bool check_call_arguments(std::string_view name, std::span<const Expr> args,
                          std::uint64_t let_binding_limit);

// The local names bound around the node being walked, innermost last.
using NameStack = std::vector<std::string>;

namespace detail {

enum class ScopeCallKind : std::uint8_t {
    NotHandled,  // not LET, LAMBDA or a MAP over a literal LAMBDA: walk it as a plain call
    Refused,     // a malformed LET, LAMBDA or MAP call: handled, and nothing is walked
    Lambda,
    Let,
    Map,
};

struct ScopeCall {
    ScopeCallKind kind = ScopeCallKind::NotHandled;
    std::optional<LambdaParameters> parameters;  // Lambda and Map
};

ScopeCall classify_scope_call(std::string_view name, std::span<const Expr> args,
                              std::uint64_t let_binding_limit);

void truncate(NameStack& stack, std::size_t length);

// `visit(node)` walks one node with the stack as it stands.
template <class Visit>
bool walk_scope(std::string_view name, std::span<const Expr> args, NameStack& stack,
                std::uint64_t let_binding_limit, Visit&& visit) {
    ScopeCall call = classify_scope_call(name, args, let_binding_limit);
    const std::size_t outer = stack.size();
    switch (call.kind) {
        case ScopeCallKind::NotHandled:
            return false;
        case ScopeCallKind::Refused:
            return true;
        case ScopeCallKind::Map:
            for (std::size_t i = 0; i + 1 < args.size(); ++i) visit(args[i]);
            [[fallthrough]];
        case ScopeCallKind::Lambda:
            for (std::string& key : call.parameters->names) stack.push_back(std::move(key));
            visit(*call.parameters->body);
            truncate(stack, outer);
            return true;
        case ScopeCallKind::Let:
            if (args.empty()) return true;
            // A value sees the names bound before it, not its own; the body sees them all.
            for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
                visit(args[i + 1]);
                if (const auto* bound = args[i].get_if<expr::Name>())
                    stack.push_back(normalize_name(bound->name));
            }
            visit(args.back());
            truncate(stack, outer);
            return true;
    }
    return false;
}

}  // namespace detail

// The scope walk of the reference walks. Offered a call before the walk descends into its
// arguments, it answers whether it handled the call: for LET, LAMBDA and MAP over a literal
// LAMBDA it walks the pieces in scope order with `walker(node, stack)`, binding the local
// names on `stack` meanwhile; a malformed call of those is handled with nothing walked.
// The stack is left as it was found.
template <class Walker>
bool walk_lambda_scope(std::string_view name, std::span<const Expr> args, NameStack& stack,
                       std::uint64_t let_binding_limit, Walker&& walker) {
    return detail::walk_scope(name, args, stack, let_binding_limit,
                              [&](const Expr& node) { walker(node, stack); });
}

// The same for walkers that return a flag: every flag is ORed into `flag`, and the walk
// goes on after a true one.
template <class Walker>
bool walk_lambda_scope_for_graph(std::string_view name, std::span<const Expr> args,
                                 NameStack& stack, std::uint64_t let_binding_limit, bool& flag,
                                 Walker&& walker) {
    return detail::walk_scope(name, args, stack, let_binding_limit, [&](const Expr& node) {
        if (walker(node, stack)) flag = true;
    });
}

template <class Walker>
bool walk_lambda_scope_for_names(std::string_view name, std::span<const Expr> args,
                                 NameStack& stack, std::uint64_t let_binding_limit, bool& flag,
                                 Walker&& walker) {
    return walk_lambda_scope_for_graph(name, args, stack, let_binding_limit, flag,
                                       std::forward<Walker>(walker));
}

}  // namespace gridmint::calculation::scope
