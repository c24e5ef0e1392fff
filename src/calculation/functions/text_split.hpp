#pragma once

// The text-split family: ARRAYTOTEXT, REGEXEXTRACT, REGEXREPLACE, REGEXTEST and TEXTSPLIT.
// The eager path keeps the top-left value of TEXTSPLIT's and REGEXEXTRACT's arrays; the
// array-aware path keeps the whole array.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

EvalValue evaluate_text_split_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                     std::uint8_t index, std::span<const Expr> args);

// Selector 0 REGEXEXTRACT, 1 TEXTSPLIT, with the whole array.
std::expected<ArrayValue, CalculationErrorKind> choose_text_split_path(
    const EvaluationContext& context, const EvaluationFrame& frame, std::uint8_t selector,
    std::span<const Expr> args);

std::expected<ArrayValue, CalculationErrorKind> textsplit(const EvaluationContext& context,
                                                          const EvaluationFrame& frame,
                                                          std::span<const Expr> args);

struct SplitDelimiter {
    std::string text;
    std::string lowered;
    std::uint64_t characters = 0;
};

// The fields of `text` between matches of the delimiters (the longest match wins where
// several start at one character); match_mode 1 compares lower-case forms.
std::expected<std::vector<std::string>, CalculationErrorKind> split_by_delimiters(
    const EvaluationContext& context, const EvaluationFrame& frame, std::string_view text,
    const std::vector<SplitDelimiter>& delimiters, bool ignore_empty, std::int64_t match_mode);

}  // namespace gridmint::calculation::functions
