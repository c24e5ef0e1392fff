/*
 * Decides which names a formula may bind locally and sorts calls into those that open a scope and
 * those that do not. A name is first reduced to its key, and the alphabet and cell-reference tests
 * then run on that key, so two spellings with one key are treated alike. parameter_list builds on
 * this for LAMBDA arguments, and classify_scope_call combines it with the function catalog's
 * argument check. The header's scope walk acts on that classification, pushing keys on the name
 * stack and using truncate to drop them again.
 */
#include "calculation/scope.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "calculation/functions/registry.hpp"

namespace gridmint::calculation::scope {
namespace {

namespace unicode = base::unicode;

constexpr std::string_view parameter_prefix = "_xlpm.";
constexpr std::size_t max_name_characters = 255;
// A LAMBDA call holds at most 253 parameters and its body.
constexpr std::size_t lambda_argument_bound = 255;

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares byte by byte, folding only A to Z, since the prefix constant is itself lower case.
bool has_parameter_prefix(std::string_view name) {
    if (name.size() < parameter_prefix.size()) return false;
    for (std::size_t i = 0; i < parameter_prefix.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != parameter_prefix[i]) return false;
    }
    return true;
}

// Decimal digits as a number; none when the value leaves 32 bits (always out of range).
std::optional<std::uint32_t> read_u32(std::string_view digits) {
    // Testing the bound after each digit keeps the 64-bit value from wrapping however long the
    // text is. Empty text gives 0, and callers must have made sure that only digits are passed.
    std::uint64_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// True for empty text as well, which the R1C1 test relies on to let RC and R2C through to its own
// empty-column cases.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// The key reads as an A1 cell inside the grid: letters, then digits not starting with 0.
bool reads_as_a1_cell(std::string_view key) {
    std::size_t letters = 0;
    while (letters < key.size() && is_ascii_letter(key[letters])) ++letters;
    // Both a letter part and a remainder are required, so `digits` is never empty when its front
    // is read below.
    if (letters == 0 || letters == key.size()) return false;
    std::string_view digits = key.substr(letters);
    if (!all_digits(digits) || digits.front() == '0') return false;
    std::uint64_t column = 0;
    for (std::size_t i = 0; i < letters; ++i) {
        // Column letters are base 26 with A as 1 and no zero digit: "ab12" gives 1 * 26 + 2 = 28,
        // with row 12. The key is already lower case, hence the upper-casing. The check inside the
        // loop stops a long run of letters before the sum can wrap.
        column = column * 26 + static_cast<std::uint64_t>(ascii_upper(key[i]) - 'A' + 1);
        if (column > UINT32_MAX) return false;
    }
    std::optional<std::uint32_t> row = read_u32(digits);
    return column <= kMaxColumn && row && *row <= kMaxRow;
}

// The key reads as an R1C1 reference (R, C, RC, R2, C3, R2C3, RC3, R2C): these are refused
// only while their numbers stay inside the grid and have no leading zero.
bool reads_as_r1c1_reference(std::string_view key) {
    auto upper_at = [&](std::size_t i) { return ascii_upper(key[i]); };
    // Reading the first character needs a non-empty key, which the alphabet check in
    // is_reference_like_name ensures by running first.
    if (key.size() == 1 && (upper_at(0) == 'R' || upper_at(0) == 'C')) return true;
    if (upper_at(0) != 'R') return false;
    std::size_t pos = 1;
    while (pos < key.size() && is_ascii_digit(key[pos])) ++pos;
    std::string_view row_digits = key.substr(1, pos - 1);
    // R2 and C3 are not matched by this function; the A1 test already refuses them as cells in
    // columns R and C. From here on the key has the form R, optional digits, C, rest.
    if (pos >= key.size() || upper_at(pos) != 'C') return false;
    std::string_view column_digits = key.substr(pos + 1);
    if (!all_digits(column_digits)) return false;

    auto column_in_range = [&] {
        std::optional<std::uint32_t> column = read_u32(column_digits);
        return column && *column <= kMaxColumn;
    };
    if (row_digits.empty()) {
        if (column_digits.empty()) return true;
        // A leading zero means the text is no reference, so a name such as "rc05" stays bindable.
        if (column_digits.front() == '0') return false;
        return column_in_range();
    }
    if (row_digits.front() == '0') return false;
    if (!column_digits.empty() && column_digits.front() == '0') return false;
    std::optional<std::uint32_t> row = read_u32(row_digits);
    const bool row_in_range = row && *row <= kMaxRow;
    // With "r2c" only the row number counts; with "r2c3" both numbers must lie in the grid, and
    // one outside it makes the name bindable.
    if (column_digits.empty()) return row_in_range;
    return row_in_range && column_in_range();
}

bool is_name_start(char32_t c) {
    if (c < 0x80) return is_ascii_letter(static_cast<char>(c)) || c == U'\\' || c == U'_';
    return unicode::is_alphabetic(c);
}

// A backslash is accepted only as the first character, while digits and other numeric characters
// are accepted only after it.
bool is_name_continue(char32_t c, bool parameter_mode) {
    if (c < 0x80) {
        const auto ch = static_cast<char>(c);
        return is_ascii_letter(ch) || is_ascii_digit(ch) || ch == '_' ||
               (!parameter_mode && ch == '.');
    }
    return unicode::is_alphabetic(c) || unicode::is_numeric(c);
}

// Length is counted in Unicode scalars of the key, not in bytes, and after the prefix has been
// removed.
bool has_name_alphabet(std::string_view key, bool parameter_mode) {
    std::size_t characters = 0;
    bool valid = true;
    unicode::for_each_scalar(key, [&](char32_t c, std::size_t, std::size_t) {
        if (characters == 0 ? !is_name_start(c) : !is_name_continue(c, parameter_mode))
            valid = false;
        ++characters;
    });
    return valid && characters >= 1 && characters <= max_name_characters;
}

// Gives the name rule the function-pointer form that ScopeNameRules stores, so the catalog's
// checks and parameter_list apply the same rule.
std::optional<std::string> binding_key(std::string_view name, bool parameter_mode) {
    return is_reference_like_name(name, parameter_mode);
}

bool is_call_of(std::string_view name, functions::BuiltinRole which) {
    return functions::builtin_role_of(name) == which;
}

}  // namespace

std::string normalize_name(std::string_view name) {
    // The prefix goes before lower-casing, so "_XLPM.Rate" and "rate" share the key "rate". A
    // second prefix would stay in the key, where its full stop makes parameter mode refuse it.
    if (has_parameter_prefix(name)) name.remove_prefix(parameter_prefix.size());
    return unicode::to_lower_final_sigma(name);
}

// A returned key means the name does not read as a reference; absence is the refusal. Callers keep
// the key rather than the spelling, because bindings are compared by key.
std::optional<std::string> is_reference_like_name(std::string_view name, bool parameter_mode) {
    std::string key = normalize_name(name);
    if (!has_name_alphabet(key, parameter_mode)) return std::nullopt;
    if (reads_as_a1_cell(key) || reads_as_r1c1_reference(key)) return std::nullopt;
    return key;
}

const functions::ScopeNameRules& scope_name_rules() {
    static constexpr functions::ScopeNameRules rules{&binding_key};
    return rules;
}

std::optional<LambdaParameters> parameter_list(std::span<const Expr> args) {
    // With the bound at 255, the longest accepted list has 254 arguments: 253 parameters and the
    // body.
    if (args.empty() || args.size() >= lambda_argument_bound || args.back().is<expr::Omitted>())
        return std::nullopt;
    LambdaParameters parameters;
    parameters.body = &args.back();
    // A lone argument is the body of a LAMBDA without parameters, which is valid and leaves
    // `names` empty.
    if (args.size() == 1) return parameters;

    parameters.names.reserve(args.size() - 1);
    for (const Expr& arg : args.first(args.size() - 1)) {
        const auto* name = arg.get_if<expr::Name>();
        if (name == nullptr) return std::nullopt;
        std::optional<std::string> key = is_reference_like_name(name->name, true);
        if (!key) return std::nullopt;
        parameters.names.push_back(std::move(*key));
    }
    // Sorting views instead of the strings leaves `names` in argument order, which callers depend
    // on. Equal keys end up side by side, so parameters written X and x are caught as a repeat.
    // The views point into `names`, which must not change while they are in use.
    std::vector<std::string_view> sorted(parameters.names.begin(), parameters.names.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
    return parameters;
}

std::optional<LambdaParameters> lambda_definition(const Expr& node) {
    const auto* call = node.get_if<expr::Call>();
    if (call == nullptr || !is_call_of(call->name, functions::BuiltinRole::Lambda))
        return std::nullopt;
    return parameter_list(call->args);
}

std::vector<functions::CallArgument> call_arguments(std::span<const Expr> args) {
    std::vector<functions::CallArgument> out;
    out.reserve(args.size());
    for (const Expr& arg : args) {
        // The name goes out as written, not as a key.
        if (const auto* name = arg.get_if<expr::Name>())
            out.push_back({functions::ArgumentForm::BareName, name->name});
        else if (arg.is<expr::Omitted>())
            out.push_back({functions::ArgumentForm::Omitted, {}});
        else
            out.push_back({functions::ArgumentForm::Other, {}});
    }
    return out;
}

bool check_call_arguments(std::string_view name, std::span<const Expr> args,
                          std::uint64_t let_binding_limit) {
    std::vector<functions::CallArgument> view = call_arguments(args);
    return functions::check_call_arguments(name, view, let_binding_limit, scope_name_rules());
}

namespace detail {

ScopeCall classify_scope_call(std::string_view name, std::span<const Expr> args,
                              std::uint64_t let_binding_limit) {
    using functions::BuiltinRole;
    const BuiltinRole which = functions::builtin_role_of(name);
    // Leaving here for other functions avoids building the argument view for ordinary calls.
    if (which != BuiltinRole::Lambda && which != BuiltinRole::Let && which != BuiltinRole::Map)
        return {};
    // This check precedes the look at the argument shapes, so a malformed MAP is Refused even when
    // its last argument is no LAMBDA.
    if (!check_call_arguments(name, args, let_binding_limit))
        return {ScopeCallKind::Refused, std::nullopt};

    if (which == BuiltinRole::Let) return {ScopeCallKind::Let, std::nullopt};
    if (which == BuiltinRole::Lambda) {
        std::optional<LambdaParameters> parameters = parameter_list(args);
        if (!parameters) return {};
        // The scope walk dereferences `parameters` for the Lambda and Map kinds without testing
        // it, so those kinds must be returned only with a parameter list.
        return {ScopeCallKind::Lambda, std::move(parameters)};
    }
    // MAP opens a scope only over a LAMBDA written in place as its last argument.
    if (args.empty()) return {};
    // When the last argument is something else, such as a name bound to a LAMBDA, there are no
    // parameters to bind here and MAP is walked as a plain call.
    const auto* lambda = args.back().get_if<expr::Call>();
    if (lambda == nullptr || !is_call_of(lambda->name, BuiltinRole::Lambda)) return {};
    std::optional<LambdaParameters> parameters = parameter_list(lambda->args);
    if (!parameters) return {};
    return {ScopeCallKind::Map, std::move(parameters)};
}

// `length` must not exceed the current size. The walk passes the size it saved before pushing, so
// only names added since then go and the outer bindings stay.
void truncate(NameStack& stack, std::size_t length) {
    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(length), stack.end());
}

}  // namespace detail

}  // namespace gridmint::calculation::scope
