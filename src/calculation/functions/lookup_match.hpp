#pragma once

// The matching members of the lookup family: VLOOKUP, HLOOKUP and LOOKUP with their two
// passes (exact, then approximate over ascending data), and XLOOKUP and XMATCH with their
// match modes (exact, next smaller, next larger, wildcard) and search modes (forward,
// backward, bisection over ascending or descending data). The reference members of the
// family (ADDRESS, CHOOSE, OFFSET, ...) live beside these in the family's evaluator.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// Lookup family indexes of the members served here.
inline constexpr std::uint8_t hlookup_index = 4;
inline constexpr std::uint8_t lookup_index = 7;
inline constexpr std::uint8_t vlookup_index = 13;
inline constexpr std::uint8_t xmatch_index = 14;
inline constexpr std::uint8_t xlookup_index = 15;

// True for the lookup family indexes that evaluate_lookup_match_member serves.
constexpr bool is_lookup_match_member(std::uint8_t index) {
    return index == hlookup_index || index == lookup_index || index == vlookup_index ||
           index == xmatch_index || index == xlookup_index;
}

// HLOOKUP, LOOKUP, VLOOKUP, XMATCH or XLOOKUP (its first value) by lookup family index;
// "#UNSUPPORTED!" for the family's other members.
EvalValue evaluate_lookup_match_member(const EvaluationContext& context,
                                       const EvaluationFrame& frame, std::uint8_t index,
                                       std::span<const Expr> args);

// VLOOKUP (`vertical`) or HLOOKUP.
EvalValue lookup_value_in_range(const EvaluationContext& context, const EvaluationFrame& frame,
                                std::span<const Expr> args, bool vertical);

EvalValue lookup_vector(const EvaluationContext& context, const EvaluationFrame& frame,
                        std::span<const Expr> args);

// A row or column of values: the line XLOOKUP returns.
struct ValueLine {
    std::vector<EvalValue> values;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
};

// XLOOKUP: the matched row (vertical) or column (horizontal) of the return array, or the
// if_not_found value as 1 x 1.
std::expected<ValueLine, CalculationErrorKind> xlookup(const EvaluationContext& context,
                                                       const EvaluationFrame& frame,
                                                       std::span<const Expr> args);

EvalValue xmatch(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args);

}  // namespace gridmint::calculation::functions
