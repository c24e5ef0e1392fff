/*
 * Decides whether the arguments of a built-in call fit the function's catalog row, working only on
 * argument counts and syntactic forms, not on values. The two public checks look the name up,
 * apply the arity rule and then the form rule; the analysis-time check goes on to the binding
 * names of LET and LAMBDA. Those two share one helper, which differs for them only in the distance
 * between names and the mode passed to the key rule.
 */
#include "calculation/functions/call_check.hpp"

#include <algorithm>
#include <vector>

#include "calculation/functions/registry.hpp"

namespace gridmint::calculation::functions {
namespace {

// An omitted argument may stand at a Lambda position only with a default for an empty
// argument there, or when the row allows omitted arguments at all.
bool omitted_argument_allowed(const FunctionDescriptor& row, std::size_t position,
                              ArgumentKind kind) {
    if (kind != ArgumentKind::Lambda || row.allows_omitted) return true;
    return row.find_default(position, OmittedSituation::Empty) != nullptr;
}

// Whether the names at positions 0, step, 2 * step, ... before the last argument are bare
// names whose binding keys exist and are distinct.
bool binding_names_acceptable(std::span<const CallArgument> args, std::size_t step,
                              bool parameter_mode, const ScopeNameRules& rules) {
    // Keys are compared rather than the written names, so two spellings that bind under the same
    // key count as duplicates.
    std::vector<std::string> keys;
    keys.reserve(args.size() / step);
    // The bound i + 1 < size leaves out the last argument, the body. With step 2 and five
    // arguments the names are at 0 and 2; with step 1 they are at 0 to 3.
    for (std::size_t i = 0; i + 1 < args.size(); i += step) {
        const CallArgument& name = args[i];
        if (name.form != ArgumentForm::BareName) return false;
        // Without a key rule the loop still goes on, so that later arguments are checked for being
        // bare names.
        if (rules.binding_key == nullptr) continue;
        std::optional<std::string> key = rules.binding_key(name.name, parameter_mode);
        if (!key) return false;
        keys.push_back(std::move(*key));
    }
    // Sorting brings equal keys together, so comparing neighbours finds any duplicate.
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

bool let_bindings_acceptable(std::span<const CallArgument> args, std::uint64_t let_binding_limit,
                             const ScopeNameRules& rules) {
    // Needs at least one argument, since size() - 1 is unsigned and would wrap. Five arguments
    // make two name and value pairs plus the body.
    const std::size_t bindings = (args.size() - 1) / 2;
    if (bindings > let_binding_limit) return false;
    return binding_names_acceptable(args, 2, false, rules);
}

// The scope's parameter-list rule: 1 to 254 arguments, a written body, distinct parameters.
constexpr std::size_t lambda_argument_limit = 254;

bool lambda_parameters_acceptable(std::span<const CallArgument> args, const ScopeNameRules& rules) {
    // A single argument is accepted: it is the body of a LAMBDA without parameters.
    if (args.empty() || args.size() > lambda_argument_limit) return false;
    if (args.back().form == ArgumentForm::Omitted) return false;
    return binding_names_acceptable(args, 1, true, rules);
}

}  // namespace

bool accepts_argument_count(const FunctionDescriptor& row, std::size_t argc) {
    if (argc >= argument_count_bound) return false;
    if (argc < row.min_args) return false;
    if (row.max_args && argc > *row.max_args) return false;
    // A step of zero means a fixed count, and returning here also keeps the remainder below from
    // dividing by zero.
    if (row.arg_step == 0) return argc == row.min_args;
    // The subtraction cannot wrap because smaller counts were refused above. With min_args 3 and
    // arg_step 2, 5 arguments pass and 4 do not.
    return (argc - row.min_args) % row.arg_step == 0;
}

bool builtin_accepts_argument_count(std::string_view id, std::size_t argc) {
    return accepts_argument_count(resolve_builtin_descriptor(id), argc);
}

bool arguments_fit_shape(const FunctionDescriptor& row, std::span<const CallArgument> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The kind depends on the total count as well as the position, so the same index may have
        // another kind in a longer call.
        const std::optional<ArgumentKind> kind = row.argument_kind(i, args.size());
        if (!kind) return false;
        const CallArgument& argument = args[i];
        if (*kind == ArgumentKind::Name) {
            if (argument.form != ArgumentForm::BareName) return false;
            // A Name position is settled by the bare-name test alone; the omitted-argument rule
            // does not apply to it.
            continue;
        }
        if (argument.form == ArgumentForm::Omitted && !omitted_argument_allowed(row, i, *kind))
            return false;
    }
    return true;
}

bool validate_call_arguments(std::string_view name, std::span<const CallArgument> args) {
    const FunctionDescriptor* row = lookup_builtin_function(name);
    if (row == nullptr) return false;
    return accepts_argument_count(*row, args.size()) && arguments_fit_shape(*row, args);
}

bool check_call_arguments(std::string_view name, std::span<const CallArgument> args,
                          std::uint64_t let_binding_limit, const ScopeNameRules& rules) {
    const FunctionDescriptor* row = lookup_builtin_function(name);
    if (row == nullptr) return false;
    if (!accepts_argument_count(*row, args.size()) || !arguments_fit_shape(*row, args))
        return false;
    // The structural checks must come first, because let_bindings_acceptable relies on a non-empty
    // argument list.
    if (row->builtin_role() == BuiltinRole::Let)
        return let_bindings_acceptable(args, let_binding_limit, rules);
    if (row->builtin_role() == BuiltinRole::Lambda)
        return lambda_parameters_acceptable(args, rules);
    return true;
}

bool argument_is_lambda(std::string_view name, std::size_t position, std::size_t argc) {
    const FunctionDescriptor* row = lookup_builtin_function(name);
    if (row == nullptr) return false;
    // An optional without a value compares unequal to Lambda, so a position without a kind gives
    // false.
    return row->argument_kind(position, argc) == ArgumentKind::Lambda;
}

}  // namespace gridmint::calculation::functions
