#pragma once

// REGEXTEST, REGEXEXTRACT and REGEXREPLACE over the engine of regex_common.

#include <cstdint>
#include <expected>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

EvalValue regextest(const EvaluationContext& context, const EvaluationFrame& frame,
                    std::span<const Expr> args);

// Mode 0 the first match (1 x 1), mode 1 every match (one column), mode 2 the groups of
// the first match (one row).
std::expected<ArrayValue, CalculationErrorKind> regexextract(const EvaluationContext& context,
                                                             const EvaluationFrame& frame,
                                                             std::span<const Expr> args);

EvalValue regexreplace(const EvaluationContext& context, const EvaluationFrame& frame,
                       std::span<const Expr> args);

// An integer argument of the REGEX functions and TEXTSPLIT: absent or omitted 0; Blank 0,
// a number, a logical 1 or 0, a text trimmed and read as a decimal number; truncated
// toward zero, within the signed 64-bit range, else "#VALUE!".
std::expected<std::int64_t, CalculationErrorKind> regex_integer_argument(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args,
    std::size_t i);

}  // namespace gridmint::calculation::functions
