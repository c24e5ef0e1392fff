#pragma once

// Checking a call of a built-in against its catalog row: is the argument count accepted,
// is every argument of the syntactic form its position demands, may an omitted argument
// stand where it stands. The parser, the evaluator (which answers "#VALUE!" to a refused
// call), the defined-name analysis and the pipeline share these rules.
//
// The checks see a call's arguments through `CallArgument`, the little they need of a
// syntax node: whether it is a bare name (with its text), an omitted argument, or anything
// else. Callers map their nodes onto this view.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions {

enum class ArgumentForm : std::uint8_t {
    Other,     // any node that is neither of the two below
    BareName,  // a name written alone, as LET names and LAMBDA parameters are
    Omitted,   // an argument position written empty, as in IF(A1,,2)
};

struct CallArgument {
    ArgumentForm form = ArgumentForm::Other;
    std::string_view name;  // the text of a bare name; empty otherwise
};

// Call counts are 16-bit; a call of this many arguments or more is never accepted.
inline constexpr std::size_t argument_count_bound = 65536;

// The arity rule: argc below 65536, at least `min_args`, at most `max_args` when bounded,
// and `min_args` plus a whole number of `arg_step` groups.
bool accepts_argument_count(const FunctionDescriptor& row, std::size_t argc);

// The arity rule for the row of a builtin callable ID (its eta name).
bool builtin_accepts_argument_count(std::string_view id, std::size_t argc);

// The argument-form check, without the arity rule: every position has a kind, Name
// positions hold bare names, and an omitted argument at a Lambda position has a default
// for an empty argument or a row that allows omitted arguments.
bool arguments_fit_shape(const FunctionDescriptor& row, std::span<const CallArgument> args);

// Evaluation-time check of a call: the arity rule and the argument-form check. False for a
// name that is no built-in.
bool validate_call_arguments(std::string_view name, std::span<const CallArgument> args);

// The binding-name rule of the formula language's scopes, which the names of LET and LAMBDA
// calls must also satisfy at analysis time: the normalised key a name binds under, or none
// when it cannot be bound (it reads as a cell reference, holds a refused character, ...).
// `parameter_mode` is true for LAMBDA parameters and false for LET names. When the rule is
// left null, keys are neither checked nor compared; the structural rules still apply.
struct ScopeNameRules {
    std::optional<std::string> (*binding_key)(std::string_view name, bool parameter_mode) = nullptr;
};

// Analysis-time check: `validate_call_arguments`, then for LET at most `let_binding_limit`
// bindings whose names are bare names with distinct keys, and for LAMBDA a parameter list:
// the body (last argument) written, the parameters bare names with distinct keys.
bool check_call_arguments(std::string_view name, std::span<const CallArgument> args,
                          std::uint64_t let_binding_limit, const ScopeNameRules& rules);

// Whether argument `position` of an `argc`-argument call of the named built-in takes a
// callable (kind Lambda). False for names that are no built-in and positions without kind.
bool argument_is_lambda(std::string_view name, std::size_t position, std::size_t argc);

}  // namespace gridmint::calculation::functions
