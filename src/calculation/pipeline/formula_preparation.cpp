/*
 * Finds out, before a formula cell is evaluated, which causes make it unavailable, whether a
 * formula reaches a function of a given volatility, and which function names it calls. The first
 * two questions share one recursive walk over the expression. It follows defined names into their
 * definitions, keeps LET, LAMBDA and MAP names on a stack of bindings, and settles what a shadowed
 * function name stands for before it looks at the arguments. When collecting causes the walk
 * visits everything it can reach; when asking about volatility it stops at the first yes. Causes
 * of a shape shared by several cells are computed once per sheet and kept in the context.
 */
#include "calculation/pipeline/formula_preparation.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>

#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/name_classification.hpp"
#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/pipeline/called_names_walk.hpp"
#include "calculation/scope.hpp"

namespace gridmint::calculation::pipeline {

namespace {

namespace fm = workbook::formula_metadata;
using eval::EvaluationContext;
using Reason = UnavailableReason;

// What a called name denotes when a local binding or a defined name shadows it.
struct ShadowState {
    // NotDefined means that a shadow was found but its value could not be resolved. It differs
    // from an empty optional<ShadowState>, which means that nothing shadows the name and the
    // built-in table decides.
    enum class Kind : std::uint8_t {
        NotDefined = 0,
        Callable = 1,
        Opaque = 2,
        NotCallable = 3,
        Cyclic = 4
    };
    Kind kind = Kind::NotDefined;
    std::string_view builtin;                 // Callable: the built-in it stands for
    std::optional<std::uint16_t> parameters;  // Callable: a LAMBDA of that many parameters
};

struct LocalBinding {
    // Not owned: it points into the expression being walked, which has to outlive the binding.
    const Expr* value = nullptr;  // the LET value; null for a LAMBDA or MAP parameter
    std::string name;             // scope::normalize_name form
    ShadowState shadow;
};

// Where the names of the walked expression resolve: inside a definition the scope the
// definition was found under, else the formula's sheet.
struct NameScope {
    bool explicit_scope = false;
    std::uint32_t scope_sheet_id = 0;
    std::uint64_t sheet_index = 0;
};

// The class of the formula's root, of operands, array elements and invoked callees: places that
// are not directly an argument of a call.
constexpr std::uint8_t kTopUsageClass = 18;
// Used while the bound values of a LET are walked; its body gets the class of LET itself.
constexpr std::uint8_t kLetValueUsageClass = 22;
// The class for arguments of a function that is neither shadowed nor built-in. It is also the one
// class in which a reference across a range of sheets is reported.
constexpr std::uint8_t kGeneralUsageClass = 24;
// A result of builtin_usage_class that is translated where it is used: to the top class for
// callees reached through a shadow or an invocation, and to the general class when a reference is
// examined.
constexpr std::uint8_t kNotBuiltinUsageClass = 25;

enum class Use : std::uint8_t { Unsupported, Volatility };

// A built-in name takes precedence over the arity. Classes without a case of their own,
// MaybeCallable among them, become Opaque, and the arguments of a call to an Opaque name are still
// examined.
ShadowState shadow_of_class(const functions::ExpressionClass& value) {
    using functions::ClassCode;
    switch (value.code) {
        case ClassCode::Callable:
            if (!value.builtin.empty())
                return {ShadowState::Kind::Callable, value.builtin, std::nullopt};
            return {ShadowState::Kind::Callable, {}, value.arity};
        case ClassCode::PlainValue:
            return {ShadowState::Kind::NotCallable, {}, std::nullopt};
        case ClassCode::Unresolved:
            return {ShadowState::Kind::NotDefined, {}, std::nullopt};
        default:
            return {ShadowState::Kind::Opaque, {}, std::nullopt};
    }
}

// The same mapping for defined names. Cyclic arises here and not in shadow_of_class, so a local
// binding never has that state.
ShadowState shadow_of_name(const eval::NameClassification& name) {
    using eval::NameClassKind;
    switch (name.kind) {
        case NameClassKind::NotFound:
            return {ShadowState::Kind::NotDefined, {}, std::nullopt};
        case NameClassKind::KnownArity:
            if (!name.builtin.empty())
                return {ShadowState::Kind::Callable, name.builtin, std::nullopt};
            return {ShadowState::Kind::Callable, {}, name.arity};
        case NameClassKind::NotCallable:
            return {ShadowState::Kind::NotCallable, {}, std::nullopt};
        case NameClassKind::Recursive:
            return {ShadowState::Kind::Cyclic, {}, std::nullopt};
        default:
            return {ShadowState::Kind::Opaque, {}, std::nullopt};
    }
}

// The step counts from the minimum. With a minimum of 2, a step of 2 and no maximum, 4 arguments
// pass because (4 - 2) % 2 is 0, and 5 fail because the remainder is 1. With a step of 0 only the
// minimum itself passes. The minimum is tested before the subtraction, which would otherwise wrap
// around.
bool builtin_accepts(const functions::FunctionDescriptor& descriptor, std::size_t count) {
    if (count > 65535) return false;
    if (count < descriptor.min_args) return false;
    if (descriptor.max_args && count > *descriptor.max_args) return false;
    if (descriptor.arg_step != 0) return (count - descriptor.min_args) % descriptor.arg_step == 0;
    return count == descriptor.min_args;
}

// A loop rather than recursion, so deeply nested parentheses use no stack. The result refers into
// `node` and lives as long as it does.
const Expr& unwrap_parentheses(const Expr& node) {
    const Expr* current = &node;
    while (const auto* inner = current->get_if<expr::Parenthesized>()) current = &*inner->inner;
    return *current;
}

// Changes only the bytes a to z, whatever the locale, so the bytes of UTF-8 characters outside
// ASCII come through unchanged.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Parentheses do not count, so ((SUM)) is still a bare name. Null for every other kind of
// expression.
const expr::Name* bare_name(const Expr& node) {
    return unwrap_parentheses(node).get_if<expr::Name>();
}

// The native stack stays bounded whatever the formula: definitions and nested calls
// deeper than this are not walked further (the evaluator refuses them by its own limits).
constexpr std::uint32_t kMaxWalkDepth = 2048;

// State of a single walk; the guard and the depth must start fresh for each one. The bindings
// travel separately as a stack that each call leaves at the length it found. `causes` must be set
// for the Unsupported use and stays null for the other.
struct Walk {
    const EvaluationContext& context;
    Use use;
    std::uint8_t volatility = 0;                      // Volatility use
    std::vector<UnavailableCause>* causes = nullptr;  // Unsupported use
    // Unsupported: (index, scope, suppress, class); Volatility: (index, scope).
    std::set<std::tuple<std::size_t, std::uint32_t, bool, std::uint8_t>> guard;
    // Counts both nested expressions and entered definitions, so a definition costs two levels:
    // one in enter_definition and one in walk.
    std::uint32_t depth = 0;

    // The explicit scope is set only inside a definition; elsewhere the sheet alone decides where
    // a name is looked up. origin_for must follow the same rule, because lookup_shadow_state uses
    // both for one name.
    eval::EvaluationFrame frame_for(const NameScope& scope) const {
        eval::EvaluationFrame frame;
        frame.sheet = scope.sheet_index;
        if (scope.explicit_scope) frame.name_scope = scope.scope_sheet_id;
        return frame;
    }
    eval::NameLookupOrigin origin_for(const NameScope& scope) const {
        eval::NameLookupOrigin origin;
        origin.sheet = scope.sheet_index;
        if (scope.explicit_scope) origin.name_scope = scope.scope_sheet_id;
        return origin;
    }

    // Searches from the back so that the innermost binding wins: in LET(x, 1, LET(x, 2, x)) the
    // last x finds the 2. The pointer goes into the vector and is void once another binding is
    // pushed.
    static const LocalBinding* find_binding(const std::vector<LocalBinding>& bindings,
                                            std::string_view name) {
        const std::string key = scope::normalize_name(name);
        for (auto it = bindings.rbegin(); it != bindings.rend(); ++it)
            if (it->name == key) return &*it;
        return nullptr;
    }

    // A local binding hides a defined name. The empty result means that neither exists, and only
    // then does walk_call turn to the built-in functions.
    std::optional<ShadowState> lookup_shadow_state(
        const NameScope& scope, std::string_view name,
        const std::vector<LocalBinding>& bindings) const {
        if (const LocalBinding* binding = find_binding(bindings, name)) return binding->shadow;
        if (!eval::lookup_sheet_scoped_name(context, frame_for(scope), name)) return std::nullopt;
        return shadow_of_name(eval::lookup_defined_name(context, origin_for(scope), name));
    }

    // Dereferences `causes`, which is null in the Volatility use, so callers have to test `use`
    // first.
    void add_cause(Reason reason, std::optional<std::string> detail = std::nullopt) {
        causes->push_back(UnavailableCause::create(reason, std::move(detail)));
    }

    // Enters a defined name's definition once per guard key. True when the walk of the
    // definition answered yes (volatility).
    bool enter_definition(const eval::ScopedNameHit& hit, const NameScope& scope, bool suppress,
                          std::uint8_t usage) {
        // The depth is tested before the guard, so a definition refused for depth is not marked as
        // seen and can still be entered from a shallower place.
        if (hit.definition == nullptr || depth >= kMaxWalkDepth) return false;
        // Suppression and usage class decide which causes a definition yields, so the same
        // definition may have to be walked again under another pair. They have no influence on the
        // volatility answer, and fixed values there keep it to one visit per definition.
        auto key = use == Use::Unsupported
                       ? std::tuple{hit.index, hit.scope, suppress, usage}
                       : std::tuple{hit.index, hit.scope, false, std::uint8_t{0}};
        // Also ends the recursion of names that refer to themselves. For volatility the no is
        // right on a repeat, because a yes on the first visit would have ended the whole walk.
        if (!guard.insert(key).second) return false;
        // A definition does not see the local names of the formula that uses it, so it starts with
        // no bindings. The sheet index still comes from the caller.
        std::vector<LocalBinding> fresh;
        ++depth;
        const bool found = walk(hit.definition->expr, NameScope{true, hit.scope, scope.sheet_index},
                                fresh, suppress, usage);
        --depth;
        return found;
    }

    // `eta` is true for a FunctionValue node. A name that cannot be found is then passed over
    // without a cause.
    bool walk_name(std::string_view name, bool eta, const NameScope& scope,
                   std::vector<LocalBinding>& bindings, bool suppress, std::uint8_t usage) {
        if (const LocalBinding* binding = find_binding(bindings, name)) {
            // A LAMBDA or MAP parameter has no value to examine.
            if (binding->value == nullptr) return false;
            // A name bound to a LET value: the preparation examines the value again here.
            if (use == Use::Unsupported) {
                const Expr* value = binding->value;
                return walk(*value, scope, bindings, suppress, usage);
            }
            // For volatility the LET value was already walked before its name was bound, and a yes
            // there would have kept the walk from getting this far.
            return false;
        }
        auto hit = eval::lookup_sheet_scoped_name(context, frame_for(scope), name);
        if (!hit) {
            if (eta) return false;
            // A built-in function's name standing alone is not reported as an unsupported name.
            if (use == Use::Unsupported && !suppress && !functions::lookup_builtin_function(name))
                add_cause(Reason::UnsupportedName, std::string(name));
            return false;
        }
        return enter_definition(*hit, scope, suppress, usage);
    }

    // When causes are collected, every node is visited whatever the earlier ones answered, since
    // each may add its own.
    bool walk_all(std::span<const Expr> nodes, const NameScope& scope,
                  std::vector<LocalBinding>& bindings, bool suppress, std::uint8_t usage) {
        bool found = false;
        for (const Expr& node : nodes) {
            if (walk(node, scope, bindings, suppress, usage)) {
                found = true;
                if (use == Use::Volatility) return true;
            }
        }
        return found;
    }

    // The arguments of a call of `descriptor` (null: not a built-in), with ISREF's
    // suppression and the bare built-in names in lambda positions.
    bool walk_arguments(const functions::FunctionDescriptor* descriptor, std::span<const Expr> args,
                        const NameScope& scope, std::vector<LocalBinding>& bindings, bool suppress,
                        std::uint8_t usage) {
        // Suppression silences only unknown names. An unsupported function or an external
        // reference inside the argument is still reported.
        const bool isref = descriptor != nullptr &&
                           descriptor->reference_semantics.tag ==
                               functions::ReferenceSemanticsTag::ReferenceMetadata &&
                           descriptor->reference_semantics.kind == 0;
        bool found = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            bool arg_suppress = suppress || isref;
            if (!arg_suppress && descriptor != nullptr) {
                // The last argument of MAP counts as a lambda position whatever the descriptor
                // says: in MAP(A1:A3, ABS) that is index 1 of 2.
                const bool lambda_position =
                    descriptor->argument_kind(i, args.size()) == functions::ArgumentKind::Lambda ||
                    (descriptor->name == "MAP" && i + 1 == args.size());
                if (lambda_position) {
                    // walk_name does not report an unshadowed built-in name anyway. The flag
                    // matters when a binding or a defined name has the same spelling, because it
                    // is passed on into that value or definition.
                    if (const expr::Name* name = bare_name(args[i]);
                        name != nullptr &&
                        functions::lookup_builtin_function(name->name) != nullptr)
                        arg_suppress = true;
                }
            }
            if (walk(args[i], scope, bindings, arg_suppress, usage)) {
                found = true;
                if (use == Use::Volatility) return true;
            }
        }
        return found;
    }

    // Classifies the value with the bindings that exist so far and only then pushes the new one,
    // so the classification sees just the earlier names. If f is classified as a LAMBDA of one
    // parameter, walk_call examines the argument of f(2) but not those of f(2, 3).
    void bind_let_value(std::vector<LocalBinding>& bindings, const NameScope& scope,
                        std::string_view name, const Expr& value) {
        std::vector<functions::ClassifiedBinding> classified;
        classified.reserve(bindings.size());
        for (const LocalBinding& binding : bindings) {
            // Opaque, NotDefined and Cyclic keep this undecided class; only a definite Callable or
            // NotCallable replaces it.
            functions::ExpressionClass value_class =
                functions::ExpressionClass::of(functions::ClassCode::MaybeCallable);
            if (binding.shadow.kind == ShadowState::Kind::Callable)
                value_class = binding.shadow.parameters
                                  ? functions::ExpressionClass::lambda(*binding.shadow.parameters)
                                  : functions::ExpressionClass{functions::ClassCode::Callable, 0,
                                                               binding.shadow.builtin, 0};
            else if (binding.shadow.kind == ShadowState::Kind::NotCallable)
                value_class = functions::ExpressionClass::of(functions::ClassCode::PlainValue);
            classified.push_back({binding.name, value_class});
        }
        auto value_class = eval::classify_expression_result_for_pipeline(context, origin_for(scope),
                                                                         value, classified);
        bindings.push_back({&value, scope::normalize_name(name), shadow_of_class(value_class)});
    }

    bool walk_builtin(const functions::FunctionDescriptor& descriptor, const expr::Call& call,
                      const NameScope& scope, std::vector<LocalBinding>& bindings, bool suppress) {
        const std::span<const Expr> args(call.args);
        // A call whose arguments fail this check is not walked at all, so nothing inside it adds a
        // cause or counts as volatile.
        if (!scope::check_call_arguments(call.name, args, context.options.limits.max_let_bindings))
            return false;
        const std::uint8_t usage = functions::builtin_usage_class(call.name);
        // Names bound below are cut off again at this mark, so they do not leak into the
        // expressions that follow. The early returns further down happen before anything has been
        // pushed.
        const std::size_t mark = bindings.size();
        bool found = false;
        const std::string_view id = descriptor.name;
        if (id == "LAMBDA") {
            auto parameters = scope::parameter_list(args);
            if (!parameters) return false;
            // Parameters are Opaque because their values are unknown here; a call through one
            // still has its arguments examined.
            for (const std::string& parameter : parameters->names)
                bindings.push_back(
                    {nullptr, parameter, {ShadowState::Kind::Opaque, {}, std::nullopt}});
            found = walk(*parameters->body, scope, bindings, suppress, usage);
        } else if (id == "LET") {
            // Takes name and value pairs and leaves the last argument as the body. LET(a, 1, b, 2,
            // a+b) has 5 arguments, so i is 0 and then 2, and index 4 remains. Each value is
            // walked before its own name is bound.
            for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
                if (walk(args[i + 1], scope, bindings, suppress, kLetValueUsageClass)) {
                    found = true;
                    if (use == Use::Volatility) break;
                }
                if (const expr::Name* name = bare_name(args[i]))
                    bind_let_value(bindings, scope, name->name, args[i + 1]);
            }
            // The walk stands to the left of || on purpose: with `found` first, a body would be
            // skipped as soon as a value had answered yes. After a volatile hit the body is not
            // needed.
            if (!found || use != Use::Volatility)
                found = walk(args.back(), scope, bindings, suppress, usage) || found;
        } else if (id == "MAP" && !args.empty() &&
                   scope::lambda_definition(unwrap_parentheses(args.back()))) {
            // The arrays are walked before the parameters are bound, because the names of the
            // LAMBDA hold only in its body.
            found = walk_all(args.first(args.size() - 1), scope, bindings, suppress, usage);
            if (!found || use != Use::Volatility) {
                auto parameters = scope::lambda_definition(unwrap_parentheses(args.back()));
                for (const std::string& parameter : parameters->names)
                    bindings.push_back(
                        {nullptr, parameter, {ShadowState::Kind::Opaque, {}, std::nullopt}});
                found = walk(*parameters->body, scope, bindings, suppress, usage) || found;
            }
        } else if (id == "MAP" && use == Use::Volatility) {
            // A MAP without an inline LAMBDA: nothing else is walked.
            return false;
        } else {
            found = walk_arguments(&descriptor, args, scope, bindings, suppress, usage);
        }
        // Restores the stack for the caller; walk_call relies on it when it looks the name up
        // again after a walk.
        bindings.resize(mark);
        return found;
    }

    // A shadow is looked for first, so a binding or defined name with the spelling of a built-in
    // function hides that function. The callee's definition is walked next, and the arguments only
    // when the call could accept them.
    bool walk_call(const expr::Call& call, const NameScope& scope,
                   std::vector<LocalBinding>& bindings, bool suppress) {
        const std::span<const Expr> args(call.args);
        std::optional<ShadowState> shadow = lookup_shadow_state(scope, call.name, bindings);
        if (!shadow) {
            const functions::FunctionDescriptor* descriptor =
                functions::lookup_builtin_function(call.name);
            if (descriptor != nullptr) {
                // An exact match, not a minimum: a function of another volatility does not count,
                // and the walk goes on into its arguments.
                if (use == Use::Volatility &&
                    static_cast<std::uint8_t>(descriptor->volatility) == volatility)
                    return true;
                return walk_builtin(*descriptor, call, scope, bindings, suppress);
            }
            // The function is reported, but its arguments are still walked so that their causes
            // appear as well.
            if (use == Use::Unsupported)
                add_cause(Reason::UnsupportedFunction, ascii_upper(call.name));
            return walk_arguments(nullptr, args, scope, bindings, suppress, kGeneralUsageClass);
        }
        // Stays false for a callee that cannot be called, is cyclic or takes another number of
        // arguments; causes inside the arguments are then not collected.
        bool examine = false;
        std::uint8_t usage = kTopUsageClass;
        const functions::FunctionDescriptor* callee_builtin = nullptr;
        switch (shadow->kind) {
            case ShadowState::Kind::NotDefined:
            case ShadowState::Kind::Opaque:
                examine = true;
                break;
            case ShadowState::Kind::Callable:
                if (!shadow->builtin.empty()) {
                    callee_builtin = functions::lookup_builtin_function(shadow->builtin);
                    examine =
                        callee_builtin != nullptr && builtin_accepts(*callee_builtin, args.size());
                    // Arguments get the class of the built-in function the name stands for, as if
                    // it had been called directly, with the top class in place of the not-built-in
                    // one.
                    const std::uint8_t own = functions::builtin_usage_class(shadow->builtin);
                    usage = own == kNotBuiltinUsageClass ? kTopUsageClass : own;
                } else {
                    examine = shadow->parameters && *shadow->parameters == args.size();
                }
                break;
            case ShadowState::Kind::NotCallable:
            case ShadowState::Kind::Cyclic:
                break;
        }
        bool found = false;
        // A local binding has no definition to enter, and a LET value was walked where it was
        // bound. A cyclic name is entered only when collecting causes, where the guard ends the
        // recursion.
        if (find_binding(bindings, call.name) == nullptr &&
            !(use != Use::Unsupported && shadow->kind == ShadowState::Kind::Cyclic)) {
            if (auto hit = eval::lookup_sheet_scoped_name(context, frame_for(scope), call.name))
                found = enter_definition(*hit, scope, suppress, usage);
        }
        // The name had a shadow at the start, so it must still have one. Failing here means that a
        // nested walk did not restore the bindings.
        if (!lookup_shadow_state(scope, call.name, bindings))
            throw std::logic_error("shadow reachability implies a shadow state");
        if (found && use == Use::Volatility) return true;
        if (examine)
            found = walk_arguments(callee_builtin, args, scope, bindings, suppress, usage) || found;
        return found;
    }

    // Decides whether the arguments of an invocation are walked, and sets `usage` on every path to
    // the class they get. A callee that is not a bare name, such as an inline LAMBDA, accepts any
    // number of arguments here.
    bool callee_accepts_arguments(const NameScope& scope, const Expr& callee, std::size_t count,
                                  const std::vector<LocalBinding>& bindings,
                                  std::uint8_t& usage) const {
        usage = kTopUsageClass;
        const expr::Name* name = bare_name(callee);
        if (name == nullptr) return true;
        std::optional<ShadowState> shadow = lookup_shadow_state(scope, name->name, bindings);
        // A name without a shadow becomes NotDefined, so it shares the case below with an
        // unresolved shadow, and both are looked up among the built-in functions.
        ShadowState state = shadow.value_or(ShadowState{});
        switch (state.kind) {
            case ShadowState::Kind::Opaque:
                return true;
            case ShadowState::Kind::NotCallable:
            case ShadowState::Kind::Cyclic:
                return false;
            case ShadowState::Kind::NotDefined: {
                const functions::FunctionDescriptor* builtin =
                    functions::lookup_builtin_function(name->name);
                // An unknown name does not stop the walk of the arguments; the name itself is
                // reported when the callee is walked.
                if (builtin == nullptr) return true;
                const std::uint8_t own = functions::builtin_usage_class(name->name);
                usage = own == kNotBuiltinUsageClass ? kTopUsageClass : own;
                return builtin_accepts(*builtin, count);
            }
            case ShadowState::Kind::Callable:
                if (!state.builtin.empty()) {
                    const functions::FunctionDescriptor* builtin =
                        functions::lookup_builtin_function(state.builtin);
                    const std::uint8_t own = functions::builtin_usage_class(state.builtin);
                    usage = own == kNotBuiltinUsageClass ? kTopUsageClass : own;
                    return builtin != nullptr && builtin_accepts(*builtin, count);
                }
                return state.parameters && *state.parameters == count;
        }
        return true;
    }

    // A bracket in either sheet name is reported first and alone, with that name as the detail.
    // Otherwise a sheet range counts only in the general class: Jan:Mar!A1 passed straight to an
    // unknown function gives the detail Jan:Mar, while the same reference as an operand of + has
    // the top class and gives nothing.
    void reference_causes(const std::optional<std::string>& sheet,
                          const std::optional<std::string>& last, std::uint8_t usage) {
        if (use != Use::Unsupported) return;
        const bool bracket = (sheet && sheet->find('[') != std::string::npos) ||
                             (last && last->find('[') != std::string::npos);
        if (bracket) {
            add_cause(Reason::UnsupportedExpression,
                      sheet && sheet->find('[') != std::string::npos ? *sheet : *last);
            return;
        }
        if (sheet && last && usage == kGeneralUsageClass)
            add_cause(Reason::UnsupportedSheetRange, *sheet + ":" + *last);
    }

    // The heart of the walk: answers whether the node reaches what is sought and adds causes along
    // the way. The branches return from the visitor and not from this method, so the depth is
    // lowered again after each of them.
    bool walk(const Expr& node, const NameScope& scope, std::vector<LocalBinding>& bindings,
              bool suppress, std::uint8_t usage) {
        if (depth >= kMaxWalkDepth) return false;
        ++depth;
        const bool found = node.visit([&](const auto& n) -> bool {
            using T = std::decay_t<decltype(n)>;
            // Kinds of the ambient usage class: the innermost call's one.
            if constexpr (std::is_same_v<T, expr::Reference>) {
                reference_causes(n.sheet, n.last_sheet,
                                 usage == kNotBuiltinUsageClass ? kGeneralUsageClass : usage);
                return false;
            } else if constexpr (std::is_same_v<T, expr::ExternalReference>) {
                if (use == Use::Unsupported) {
                    std::string text = n.workbook;
                    if (n.first_sheet) text += *n.first_sheet;
                    if (n.last_sheet) text += ":" + *n.last_sheet;
                    add_cause(Reason::UnsupportedExpression, std::move(text));
                }
                return false;
            } else if constexpr (std::is_same_v<T, expr::QualifiedName>) {
                // Only a sheet name with a bracket gives a cause; any other qualified name is
                // passed over here and its definition is not entered.
                if (use == Use::Unsupported) {
                    if (n.sheet.find('[') != std::string::npos)
                        add_cause(Reason::UnsupportedName, n.sheet + "!" + n.name);
                }
                return false;
            } else if constexpr (std::is_same_v<T, expr::Name>) {
                return walk_name(n.name, false, scope, bindings, suppress, usage);
            } else if constexpr (std::is_same_v<T, expr::FunctionValue>) {
                return walk_name(n.name, true, scope, bindings, suppress, usage);
            } else if constexpr (std::is_same_v<T, expr::Call>) {
                return walk_call(n, scope, bindings, suppress);
            } else if constexpr (std::is_same_v<T, expr::Invoke>) {
                // The callee is walked before the arguments, and always in the top class; the
                // class from callee_accepts_arguments applies to the arguments alone.
                std::uint8_t call_usage = kTopUsageClass;
                bool any = false;
                const Expr& callee_node = unwrap_parentheses(*n.callee);
                const bool accepts =
                    callee_accepts_arguments(scope, *n.callee, n.args.size(), bindings, call_usage);
                std::optional<ShadowState> shadow;
                if (const auto* name = callee_node.get_if<expr::Name>())
                    shadow = lookup_shadow_state(scope, name->name, bindings);
                // A cyclic callee is not walked, and since callee_accepts_arguments refuses it
                // too, the whole invocation adds nothing.
                if (!shadow || shadow->kind != ShadowState::Kind::Cyclic)
                    any = walk(*n.callee, scope, bindings, suppress, kTopUsageClass);
                if (any && use == Use::Volatility) return true;
                if (accepts) any = walk_all(n.args, scope, bindings, suppress, call_usage) || any;
                return any;
            } else if constexpr (std::is_same_v<T, expr::Parenthesized>) {
                // Parentheses hand on the class of the enclosing call, so a reference in
                // parentheses is treated like a bare argument.
                return walk(*n.inner, scope, bindings, suppress, usage);
            } else if constexpr (std::is_same_v<T, expr::Array>) {
                bool any = false;
                for (const auto& row : n.rows) {
                    any = walk_all(row, scope, bindings, suppress, kTopUsageClass) || any;
                    if (any && use == Use::Volatility) return true;
                }
                return any;
            } else if constexpr (std::is_same_v<T, expr::Union> ||
                                 std::is_same_v<T, expr::Intersection> ||
                                 std::is_same_v<T, expr::RangeExpr> ||
                                 std::is_same_v<T, expr::Binary>) {
                // Operands lose the class of the enclosing call. When causes are collected the
                // right side is walked whatever the left one answered.
                if (walk(*n.left, scope, bindings, suppress, kTopUsageClass) &&
                    use == Use::Volatility)
                    return true;
                return walk(*n.right, scope, bindings, suppress, kTopUsageClass);
            } else if constexpr (std::is_same_v<T, expr::Spill> ||
                                 std::is_same_v<T, expr::ImplicitIntersection> ||
                                 std::is_same_v<T, expr::Unary>) {
                return walk(*n.operand, scope, bindings, suppress, kTopUsageClass);
            } else {
                // Kinds without a branch above contain nothing this walk looks for.
                return false;
            }
        });
        --depth;
        return found;
    }
};

// Gives text of the form "bytes 4..7 [code]: message", with the span taken from the error as it
// stands.
std::string parse_failure_detail(const FormulaSyntaxError& error) {
    std::string detail = "bytes ";
    detail += std::to_string(error.start);
    detail += "..";
    detail += std::to_string(error.end);
    detail += " [";
    detail += error.code();
    detail += "]: ";
    detail += error.message();
    return detail;
}

// An array formula passes only at the top left cell of its range: one over B2:B5 passes at B2 and
// fails at B3. A dynamic array without a range passes anywhere, and forms not listed here fail.
bool array_form_passes(const workbook::FormulaCell& formula, std::uint32_t row,
                       std::uint32_t column) {
    return std::visit(
        [&](const auto& form) {
            using T = std::decay_t<decltype(form)>;
            if constexpr (std::is_same_v<T, fm::Normal> || std::is_same_v<T, fm::Shared>) {
                return true;
            } else if constexpr (std::is_same_v<T, fm::LegacyArray>) {
                return form.range.start().row() == row && form.range.start().column() == column;
            } else if constexpr (std::is_same_v<T, fm::DynamicArray>) {
                return !form.range ||
                       (form.range->start().row() == row && form.range->start().column() == column);
            } else {
                return false;
            }
        },
        formula.metadata());
}

// Every called name in walk order, repeats kept. A definition's names are replayed each
// time it is used, and each replayed name is work against the walk's bound.
struct NameList {
    using Calls = std::vector<std::string>;
    static void add(Calls& calls, std::string name) { calls.push_back(std::move(name)); }
    static std::uint64_t merge(Calls& into, const Calls& from) {
        into.insert(into.end(), from.begin(), from.end());
        return from.size();
    }
};

}  // namespace

// The detail is the key of the option, which tells the reader which limit was reached.
UnavailableCause resource_limit_cause(CalculationLimitKind kind) {
    return UnavailableCause::create(Reason::ResourceLimitExceeded,
                                    std::string(limit_option_key(kind)));
}

// Collects causes in stages. Some stages end the preparation at once, because a formula without
// text or without a parsed shape leaves nothing to walk; others add their cause and let the rest
// run. An empty result means that no cause was found. A cell that holds no formula has none by
// definition.
std::vector<UnavailableCause> prepare_formula_for_evaluation(const EvaluationContext& context,
                                                             std::uint64_t sheet_index,
                                                             std::uint32_t row,
                                                             std::uint32_t column,
                                                             const workbook::CellRecord& record) {
    std::vector<UnavailableCause> causes;
    if (!record.content.is_formula()) return causes;
    const workbook::FormulaCell& formula = record.content.as_formula();
    const eval::CellKey key{sheet_index, row, column};

    if (context.edge_limit_stopped(key))
        causes.push_back(resource_limit_cause(CalculationLimitKind::DependencyEdges));
    // Taken after the edge limit cause, so that this cause alone does not count as a name problem
    // and does not prevent the walk below.
    const std::size_t before_sets = causes.size();
    if (context.circular_name_cells.contains(key))
        causes.push_back(UnavailableCause::create(Reason::UnsupportedName));
    if (context.deep_name_cells.contains(key))
        causes.push_back(resource_limit_cause(CalculationLimitKind::FormulaNestingDepth));
    const bool set_causes = causes.size() != before_sets;
    // Adds a cause without ending the preparation, so a misplaced array formula still shows what
    // else is wrong with it.
    if (!array_form_passes(formula, row, column))
        causes.push_back(UnavailableCause::create(Reason::UnsupportedExpression));

    // The stages append independently and the walk can report the same cause several times.
    // Sorting brings equal causes together, which std::unique needs. The vector is moved out, so
    // this may be called only once, as the last step.
    auto finish = [&] {
        std::stable_sort(causes.begin(), causes.end());
        causes.erase(std::unique(causes.begin(), causes.end()), causes.end());
        return std::move(causes);
    };
    if (!formula.text()) {
        causes.push_back(UnavailableCause::create(Reason::MissingFormulaText));
        return finish();
    }
    if (auto failure = context.parse_errors.find(key); failure != context.parse_errors.end()) {
        // A parse that stopped at a limit is reported as that limit and not as a syntax error.
        if (failure->second.limit)
            causes.push_back(resource_limit_cause(*failure->second.limit));
        else
            causes.push_back(UnavailableCause::create(Reason::ParseError,
                                                      parse_failure_detail(failure->second)));
        return finish();
    }
    // A formula with circular or too deeply nested names is not walked; its causes so far are the
    // answer.
    if (set_causes) return finish();
    // Without a formula map the iterator is only a placeholder. The test below checks the map
    // first, so the placeholder is neither compared nor dereferenced.
    auto found =
        context.formulas ? context.formulas->find(key) : eval::FormulaMap::const_iterator{};
    if (!context.formulas || found == context.formulas->end()) {
        // There is text and no recorded error, yet no parsed shape either, so the cause carries no
        // detail.
        causes.push_back(UnavailableCause::create(Reason::ParseError));
        return finish();
    }
    const FormulaShape& shape = *found->second;
    auto walk_into = [&](std::vector<UnavailableCause>& out) {
        // The walk gets the shape and the sheet but neither row nor column, which is why cells
        // with the same shape on one sheet can share its result.
        Walk walk{context, Use::Unsupported, 0, &out, {}, 0};
        std::vector<LocalBinding> bindings;
        walk.walk(shape.expr, NameScope{false, 0, sheet_index}, bindings, false, kTopUsageClass);
    };
    // One owner means that no other cell uses this shape, so an entry in the memo would not be
    // read again.
    if (found->second.use_count() == 1) {
        walk_into(causes);  // a shape of its own cell
        return finish();
    }
    // The sheet is part of the key because the same name can resolve differently from another
    // sheet. The entry keeps the causes as the walk found them; finish sorts them together with
    // the cell's own.
    auto [memo, first] = context.shape_causes.try_emplace({found->second, sheet_index});
    if (first) walk_into(memo->second);
    causes.insert(causes.end(), memo->second.begin(), memo->second.end());
    return finish();
}

bool formula_reaches_volatility(const EvaluationContext& context, std::uint64_t sheet_index,
                                const Expr& formula, std::uint8_t volatility) {
    // Passes no cause list: in this use the walk only answers yes or no.
    Walk walk{context, Use::Volatility, volatility, nullptr, {}, 0};
    std::vector<LocalBinding> bindings;
    return walk.walk(formula, NameScope{false, 0, sheet_index}, bindings, false, kTopUsageClass);
}

bool requires_missing_volatile_input(const CalculationOptions& options,
                                     const EvaluationContext& context, std::uint64_t sheet_index,
                                     const Expr& formula) {
    // Volatility 1 is tied to the today serial and 2 to the now serial. Since walk_call compares
    // for equality, each needs a walk of its own, and a serial that is given saves its walk. With
    // both given the answer is false without looking at the formula.
    if (!options.today_serial && formula_reaches_volatility(context, sheet_index, formula, 1))
        return true;
    return !options.now_serial && formula_reaches_volatility(context, sheet_index, formula, 2);
}

void collect_called_function_names(const EvaluationContext& context, std::uint64_t sheet_index,
                                   const Expr& formula, std::vector<std::string>& names) {
    // The memo lives for this one call, so nothing is carried over from one formula to the next.
    called_names::CalledNamesWalk<NameList>::Memo memo;
    std::vector<std::string> found =
        called_names::CalledNamesWalk<NameList>(context, memo, sheet_index).run(formula);
    // Appends to what `names` already holds and does not remove repeats, neither within this
    // formula nor against earlier ones.
    names.insert(names.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
}

}  // namespace gridmint::calculation::pipeline
