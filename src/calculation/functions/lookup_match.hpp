#pragma once

// The matching members of the lookup family: VLOOKUP, HLOOKUP and LOOKUP with their two
// passes (exact, then approximate over ascending data), and XLOOKUP and XMATCH with their
// match modes (exact, next smaller, next larger, wildcard) and search modes (forward,
// backward, bisection over ascending or descending data). The family's rows, with its
// reference functions (ADDRESS, CHOOSE, OFFSET, ...), are in lookup.cpp.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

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
