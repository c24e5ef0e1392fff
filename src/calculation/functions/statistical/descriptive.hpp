#pragma once

// Kernels over lists of numbers: the skewness of a sample or a population, the excess
// kurtosis of a sample, the trimmed mean, the standard error of a least-squares line, the
// probability of an interval of a discrete distribution given as values and probabilities,
// and the bin counts of a frequency table. The moment kernels fold through
// `sample_moments`, one function iteration per value.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/statistical/moments.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::statistical {

enum class MomentBasis : std::uint8_t { Sample, Population };

// The sample or population skewness; "#DIV/0!" for fewer than 3 numbers or numbers that
// do not vary.
std::expected<double, CalculationErrorKind> skewness(std::span<const double> numbers,
                                                     MomentBasis basis,
                                                     const EvaluationContext& context,
                                                     const EvaluationFrame& frame);
// The sample excess kurtosis; "#DIV/0!" for fewer than 4 numbers or numbers that do not vary.
std::expected<double, CalculationErrorKind> kurtosis(std::span<const double> numbers,
                                                     const EvaluationContext& context,
                                                     const EvaluationFrame& frame);
// The mean once floor(n fraction / 2) numbers are dropped at each end (numbers are sorted
// in place); "#NUM!" unless 0 <= fraction < 1 and there is a number.
std::expected<double, CalculationErrorKind> trimmed_mean(std::vector<double>& numbers,
                                                         double fraction);
// The standard error of y predicted from x by the least-squares line over the (x, y)
// pairs; "#DIV/0!" for fewer than 3 pairs or x that does not vary.
std::expected<double, CalculationErrorKind> regression_standard_error(
    std::span<const NumberPair> pairs, const EvaluationContext& context,
    const EvaluationFrame& frame);
// The total probability of the values in [lower, upper] (just `lower` without an upper
// limit, 0 for upper < lower). "#NUM!" for a probability <= 0 or > 1, or probabilities
// that do not add up to 1; "#N/A" for lists of different lengths.
std::expected<double, CalculationErrorKind> interval_probability(std::span<const double> values,
                                                                 std::span<const double> p,
                                                                 double lower,
                                                                 std::optional<double> upper);
// One count per bin, in the bins' order, of the numbers above the next smaller bin and at
// most the bin (a bin repeated counts them at its first place, then 0), and last the
// count of the numbers above every bin.
std::vector<double> frequency_counts(std::span<const double> numbers, std::span<const double> bins);

// The members over their argument nodes. KURT, SKEW and SKEW.P read the numbers of every
// argument (as MEDIAN does); TRIMMEAN those of its first; STEYX (known y, known x) and
// PROB (values, probabilities, lower, upper) the positions of their first two arguments
// where both hold numbers. FREQUENCY (data, bins) gives a column of bins + 1 counts.
enum class MomentShape : std::uint8_t { Kurtosis, SampleSkewness, PopulationSkewness };
EvalValue moment_shape(const EvaluationContext& context, const EvaluationFrame& frame,
                       std::span<const Expr> args, MomentShape shape);
EvalValue trimmed_mean_of_arguments(const EvaluationContext& context, const EvaluationFrame& frame,
                                    std::span<const Expr> args);
EvalValue regression_standard_error_of_arguments(const EvaluationContext& context,
                                                 const EvaluationFrame& frame,
                                                 std::span<const Expr> args);
EvalValue interval_probability_of_arguments(const EvaluationContext& context,
                                            const EvaluationFrame& frame,
                                            std::span<const Expr> args);
std::expected<ArgumentValues, CalculationErrorKind> frequency_table(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args);

// The rows of FREQUENCY, KURT, MODE.MULT, PERCENTILE.EXC, PERCENTRANK.EXC, PROB,
// QUARTILE.EXC, SKEW, SKEW.P, STEYX, TRIMMEAN and the A variances (STDEVA, STDEVPA, VARA,
// VARPA), over the kernels here and those of the order statistics and of the statistical
// additional family.
std::span<const FunctionDescriptor> descriptive_rows();

}  // namespace gridmint::calculation::functions::statistical
