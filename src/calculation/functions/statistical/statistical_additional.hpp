#pragma once

// The statistical additional family: AVEDEV, AVERAGEA, DEVSQ, EXPON.DIST, GAUSS, GEOMEAN,
// HARMEAN, MAXA, MINA, NORM.DIST, PHI, POISSON.DIST, STANDARDIZE, STDEV.P and VAR.P.
// Arguments are evaluated left to right; a parameter out of its range is
// reported before later arguments are evaluated. The A variances' kernel
// (a_variant_variance) is here too; its rows are with the descriptive statistics.

#include <cstdint>
#include <span>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/statistical/statistical.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::statistical {

// The family's rows.
std::span<const FunctionDescriptor> statistical_additional_rows();

enum class AVariantMode : std::uint8_t { Average = 0, Max = 1, Min = 2 };
enum class DeviationMode : std::uint8_t { AverageDeviation = 0, SquaredDeviations = 1 };
enum class MeanMode : std::uint8_t { Geometric = 0, Harmonic = 1 };

// AVERAGEA, MAXA and MINA: logicals count 1 or 0, texts inside references and arrays 0,
// direct texts as the numbers they read as.
EvalValue a_variant_aggregate(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args, AVariantMode mode);
// STDEVA, STDEVPA, VARA and VARPA: the variance of the values counted as AVERAGEA counts
// them.
EvalValue a_variant_variance(const EvaluationContext& context, const EvaluationFrame& frame,
                             std::span<const Expr> args, VarianceKind kind, bool take_square_root);
EvalValue deviation_aggregate(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args, DeviationMode mode);
EvalValue geometric_harmonic_mean(const EvaluationContext& context, const EvaluationFrame& frame,
                                  std::span<const Expr> args, MeanMode mode);
// STDEV.P (with the square root) and VAR.P.
EvalValue population_variance(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args, bool take_square_root);

}  // namespace gridmint::calculation::functions::statistical
