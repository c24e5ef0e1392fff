/*
 * Turns decimal text into an exact base-ten value and defines the limits and error kinds used in
 * formula calculation. Text is split into sign, exponent and digits; the digits build one integer,
 * the fraction length lowers the exponent, and trailing zeros are then stripped. Malformed or
 * out-of-range text gives nullopt, never a rounded value.
 */
#pragma once
// TEMPORARY stand-ins until decimal/limits/runtime land on main. Delete before finishing.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/int128.hpp"

namespace gridmint::calculation {

// The value is mantissa × 10^exponent. Equality compares fields, so {10, 0} and {1, 1} differ
// unless normalized as parse_decimal does.
struct Decimal {
    base::i128 mantissa = 0;
    std::int32_t exponent = 0;
    friend bool operator==(const Decimal&, const Decimal&) = default;
};

inline std::optional<Decimal> parse_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::int64_t exponent = 0;
    auto e = text.find('e');
    if (e == std::string_view::npos) e = text.find('E');
    if (e != std::string_view::npos) {
        auto exp_text = text.substr(e + 1);
        text = text.substr(0, e);
        bool exp_negative = false;
        if (!exp_text.empty() && (exp_text[0] == '+' || exp_text[0] == '-')) {
            exp_negative = exp_text[0] == '-';
            exp_text.remove_prefix(1);
        }
        if (exp_text.empty()) return std::nullopt;
        for (char c : exp_text) {
            if (c < '0' || c > '9') return std::nullopt;
            exponent = exponent * 10 + (c - '0');
            // Checking per digit keeps the accumulator from overflowing. 2147483648 passes here
            // because it is valid once negated; the later range check rejects it when positive.
            if (exponent > 2147483648LL) return std::nullopt;
        }
        if (exp_negative) exponent = -exponent;
        if (exponent > INT32_MAX || exponent < INT32_MIN) return std::nullopt;
    }
    auto dot = text.find('.');
    std::string_view int_part = text.substr(0, dot);
    std::string_view frac_part = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (int_part.empty() && frac_part.empty()) return std::nullopt;
    base::u128 m = 0;
    // The largest i128 value, so the cast and negation below cannot overflow.
    const base::u128 limit = (~base::u128{0}) >> 1;
    for (std::string_view part : {int_part, frac_part})
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            if (m > (limit - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
            m = m * 10 + static_cast<unsigned>(c - '0');
        }
    // "12.50" gives m = 1250 and exponent -2, then normalizes to 125 and -1.
    exponent -= static_cast<std::int64_t>(frac_part.size());
    if (exponent > INT32_MAX || exponent < INT32_MIN) return std::nullopt;
    // Zero must return before the stripping loop, which would never end on it; "-0" also becomes
    // {0, 0}.
    if (m == 0) return Decimal{0, 0};
    while (m % 10 == 0) {
        m /= 10;
        ++exponent;
    }
    // Stripping raises the exponent, so "10e2147483647" fails only here.
    if (exponent > INT32_MAX) return std::nullopt;
    base::i128 mantissa = static_cast<base::i128>(m);
    return Decimal{negative ? -mantissa : mantissa, static_cast<std::int32_t>(exponent)};
}

enum class CalculationLimitKind : std::uint8_t {
    FormulaTokens = 0,
    FormulaSourceBytes = 1,
    FormulaAstNodes = 2,
    FormulaNestingDepth = 3,
};

struct CalculationLimits {
    std::uint64_t max_formula_tokens = 8192;
    std::uint64_t max_formula_source_bytes = 1048576;
    std::uint64_t max_formula_ast_nodes = 8192;
    std::uint64_t max_formula_nesting_depth = 256;
};

enum class CalculationErrorKind : std::uint8_t {
    // Values run on from 12, so reordering renumbers them.
    Div0 = 12, NA, Name, Null, Num, Ref, Value, Spill, Calc, Unsupported,
};

}  // namespace gridmint::calculation
