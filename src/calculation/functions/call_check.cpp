#include "calculation/functions/call_check.hpp"

#include <algorithm>
#include <vector>

#include "calculation/functions/registry.hpp"

namespace gridmint::calculation::functions {
namespace {

constexpr FamilyAndIndex lambda_call{FunctionFamily::Dynamic, 3};
constexpr FamilyAndIndex let_call{FunctionFamily::Dynamic, 4};

bool is_call_of(const FunctionDescriptor& row, FamilyAndIndex which) {
    return row.family == which.family && row.index == which.index;
}

// An omitted argument may stand at a Lambda position only with a default for an empty
// argument there, or when the row allows omitted arguments at all.
bool omitted_argument_allowed(const FunctionDescriptor& row, std::size_t position,
                              ArgumentKind kind) {
    if (kind != ArgumentKind::Lambda || row.allows_omitted)
        return true;
    return row.find_default(position, OmittedSituation::Empty) != nullptr;
}

bool let_bindings_acceptable(std::span<const CallArgument> args, std::uint64_t let_binding_limit,
                             const BindingNameRules& rules) {
    const std::size_t bindings = (args.size() - 1) / 2;
    if (bindings > let_binding_limit)
        return false;
    std::vector<std::string> keys;
    keys.reserve(bindings);
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const CallArgument& name = args[i];
        if (name.form != ArgumentForm::BareName)
            return false;
        if (rules.let_binding_key == nullptr)
            continue;
        std::optional<std::string> key = rules.let_binding_key(name.name);
        if (!key)
            return false;
        keys.push_back(std::move(*key));
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

}  // namespace

bool accepts_argument_count(const FunctionDescriptor& row, std::size_t argc) {
    if (argc >= argument_count_bound)
        return false;
    if (argc < row.min_args)
        return false;
    if (row.max_args && argc > *row.max_args)
        return false;
    if (row.arg_step == 0)
        return argc == row.min_args;
    return (argc - row.min_args) % row.arg_step == 0;
}

bool builtin_accepts_argument_count(std::string_view id, std::size_t argc) {
    return accepts_argument_count(resolve_builtin_descriptor(id), argc);
}

bool arguments_fit_shape(const FunctionDescriptor& row, std::span<const CallArgument> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::optional<ArgumentKind> kind = row.argument_kind(i, args.size());
        if (!kind)
            return false;
        const CallArgument& argument = args[i];
        if (*kind == ArgumentKind::Name) {
            if (argument.form != ArgumentForm::BareName)
                return false;
            continue;
        }
        if (argument.form == ArgumentForm::Omitted && !omitted_argument_allowed(row, i, *kind))
            return false;
    }
    return true;
}

bool validate_call_arguments(std::string_view name, std::span<const CallArgument> args) {
    const FunctionDescriptor* row = lookup_builtin_function(name);
    if (row == nullptr)
        return false;
    return accepts_argument_count(*row, args.size()) && arguments_fit_shape(*row, args);
}

bool check_call_arguments(std::string_view name, std::span<const CallArgument> args,
                          std::uint64_t let_binding_limit, const BindingNameRules& rules) {
    const FunctionDescriptor* row = lookup_builtin_function(name);
    if (row == nullptr)
        return false;
    if (!accepts_argument_count(*row, args.size()) || !arguments_fit_shape(*row, args))
        return false;
    if (is_call_of(*row, let_call))
        return let_bindings_acceptable(args, let_binding_limit, rules);
    if (is_call_of(*row, lambda_call) && rules.lambda_parameters_accepted != nullptr) {
        return rules.lambda_parameters_accepted(args);
    }
    return true;
}

bool argument_is_lambda(std::string_view name, std::size_t position, std::size_t argc) {
    const FunctionDescriptor* row = lookup_builtin_function(name);
    if (row == nullptr)
        return false;
    return row->argument_kind(position, argc) == ArgumentKind::Lambda;
}

}  // namespace gridmint::calculation::functions
