#pragma once

// The text-split family: ARRAYTOTEXT, REGEXEXTRACT, REGEXREPLACE, REGEXTEST and TEXTSPLIT.
// Where a scalar is wanted TEXTSPLIT and REGEXEXTRACT give the top-left value of their
// array; where an array may be returned, the whole array.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// The family's rows.
std::span<const FunctionDescriptor> text_split_rows();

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
