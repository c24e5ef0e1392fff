#pragma once

// REGEXTEST, REGEXEXTRACT and REGEXREPLACE over the engine of regex_common.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// Whether `pattern` matches somewhere in `text`.
EvalValue regextest(const EvaluationContext& context, const EvaluationFrame& frame,
                    std::string_view text, std::string_view pattern, bool caseless);

// Mode 0 the first match (1 x 1), mode 1 every match (one column), mode 2 the groups of
// the first match (one row).
std::expected<ArrayValue, CalculationErrorKind> regexextract(const EvaluationContext& context,
                                                             const EvaluationFrame& frame,
                                                             std::span<const Expr> args);

// `text` with the k-th match of `pattern` (every match for 0, counted from the end when
// negative) replaced by the expansion of `replacement`.
EvalValue regexreplace(const EvaluationContext& context, const EvaluationFrame& frame,
                       std::string text, std::string_view pattern, std::string_view replacement,
                       std::int64_t k, bool caseless);

// An integer argument of the REGEX functions and TEXTSPLIT: absent or omitted 0; Blank 0,
// a number, a logical 1 or 0, a text trimmed and read as a decimal number; truncated
// toward zero, within the signed 64-bit range, else "#VALUE!".
std::expected<std::int64_t, CalculationErrorKind> regex_integer_value(
    const EvaluationContext& context, const EvalValue& value);
std::expected<std::int64_t, CalculationErrorKind> regex_integer_argument(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args,
    std::size_t i);
// A case argument of the REGEX functions: such an integer, 0 (case matters) or 1 (ignored).
std::expected<bool, CalculationErrorKind> regex_case_value(const EvaluationContext& context,
                                                           const EvalValue& value);

}  // namespace gridmint::calculation::functions
