#pragma once

// The information family: ERROR.TYPE, FORMULATEXT, ISBLANK, ISERR, ISERROR, ISEVEN,
// ISFORMULA, ISLOGICAL, ISNA, ISNONTEXT, ISNUMBER, ISODD, ISREF, ISTEXT, N, NA, T and
// TYPE. The value members classify one value and are lifted over an array argument by
// the array-aware dispatcher; ISREF, ISFORMULA and FORMULATEXT look at their argument's
// reference and never evaluate it as a value. A resource-limit or "#UNSUPPORTED!" error
// is never classified: every member passes it on.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

EvalValue evaluate_information_family(const EvaluationContext& context,
                                      const EvaluationFrame& frame, std::uint8_t index,
                                      std::span<const Expr> args);

// The array-aware entry: a value member (by its array mode) over every element of an
// array argument; none (declined) for a count other than one and for a 1 x 1 argument,
// which the eager entry answers.
std::optional<std::expected<ArrayValue, CalculationErrorKind>> evaluate_information_array(
    const EvaluationContext& context, const EvaluationFrame& frame, std::uint8_t array_mode,
    std::span<const Expr> args);

// The classification of one value by a value member (by family index).
EvalValue information_of_value(std::uint8_t index, EvalValue value);

}  // namespace gridmint::calculation::functions
