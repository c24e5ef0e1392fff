#pragma once

// The statistical family: CORREL, COVARIANCE.P, COVARIANCE.S, F.TEST, T.TEST, Z.TEST,
// INTERCEPT, LARGE, MAXIFS, MEDIAN, MINIFS, MODE.SNGL, NORMSDIST, NORM.S.DIST, PEARSON,
// PERCENTILE.INC, PERCENTRANK.INC, QUARTILE.INC, RANK.EQ, RANK.AVG, FORECAST.LINEAR, RSQ,
// SLOPE, SMALL, STDEV.S and VAR.S. Arguments are evaluated left to right
// and only as far as needed; the first error met is the result.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/statistical/moments.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::statistical {

// The family's rows.
std::span<const FunctionDescriptor> statistical_rows();

// The positions of the first two arguments (as arrays, row-major) where both values are
// numbers; "#N/A" when the arrays differ in length. An error value on the first side, or
// on the second side of a position not skipped for the first, is the result.
std::expected<std::vector<NumberPair>, CalculationErrorKind> collect_numeric_pairs(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args);

// The pair moments of the first two arguments; "#DIV/0!" when no pair is numeric.
std::expected<PairMomentAccumulator, CalculationErrorKind> pair_moments_of_arguments(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args);

// STDEV.S (with the square root) and VAR.S.
EvalValue sample_variance(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const Expr> args, bool take_square_root);

// The variance of numbers, or its square root: of a sample ("#DIV/0!" below two numbers)
// or of a population ("#DIV/0!" for none).
enum class VarianceKind : std::uint8_t { Sample, Population };
EvalValue variance_of_numbers(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const double> numbers, VarianceKind kind,
                              bool take_square_root);

// The moments of the numbers of one argument evaluated as an array (blanks, texts and
// logicals skipped, the first error value the result, the cancellation check polled per
// value).
std::expected<MomentAccumulator, CalculationErrorKind> argument_sample_moments(
    const EvaluationContext& context, const EvaluationFrame& frame, const Expr& arg);

}  // namespace gridmint::calculation::functions::statistical
