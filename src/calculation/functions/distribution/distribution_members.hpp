#pragma once

// The members of the distribution family, one evaluator each, and the argument checks
// they share. Every argument is read, left to right, before any is checked
// (read_arguments): an error argument is the result whatever the others hold.

#include <cmath>
#include <expected>
#include <span>

#include "calculation/functions/distribution/numeric_kernels.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::distribution {

using Args = std::span<const Expr>;

// Degrees of freedom: truncated toward zero, 1 <= d < 1e10, else "#NUM!".
std::expected<double, Kind> checked_degrees(double value);
// An error as its value, an infinite or NaN number as "#NUM!".
EvalValue kernel_value(const KernelResult& result);
// The gamma density at x >= 0 of shape alpha > 0 and scale beta > 0.
KernelResult gamma_density(double x, double alpha, double beta);

EvalValue norm_inv_value(const EvaluationContext& context, const EvaluationFrame& frame, Args args,
                         bool logarithmic);
EvalValue lognorm_dist(const EvaluationContext& context, const EvaluationFrame& frame, Args args,
                       int mode);

EvalValue t_dist(const EvaluationContext& context, const EvaluationFrame& frame, Args args);
EvalValue t_dist_tail(const EvaluationContext& context, const EvaluationFrame& frame, Args args,
                      bool two_tailed);
EvalValue tdist(const EvaluationContext& context, const EvaluationFrame& frame, Args args);
EvalValue t_inv(const EvaluationContext& context, const EvaluationFrame& frame, Args args);
EvalValue t_inv_2t(const EvaluationContext& context, const EvaluationFrame& frame, Args args);

EvalValue f_dist(const EvaluationContext& context, const EvaluationFrame& frame, Args args);
EvalValue f_dist_rt(const EvaluationContext& context, const EvaluationFrame& frame, Args args);
EvalValue f_inv(const EvaluationContext& context, const EvaluationFrame& frame, Args args,
                bool right_tail);

EvalValue binom_dist(const EvaluationContext& context, const EvaluationFrame& frame, Args args);
EvalValue binom_dist_range(const EvaluationContext& context, const EvaluationFrame& frame,
                           Args args);
EvalValue binom_inv(const EvaluationContext& context, const EvaluationFrame& frame, Args args);
EvalValue negbinom_dist(const EvaluationContext& context, const EvaluationFrame& frame, Args args,
                        bool with_flag);
EvalValue hypgeom_dist(const EvaluationContext& context, const EvaluationFrame& frame, Args args,
                       bool with_flag);

EvalValue gamma_dist(const EvaluationContext& context, const EvaluationFrame& frame, Args args);
EvalValue gamma_inv(const EvaluationContext& context, const EvaluationFrame& frame, Args args);
EvalValue beta_dist(const EvaluationContext& context, const EvaluationFrame& frame, Args args);
EvalValue betadist(const EvaluationContext& context, const EvaluationFrame& frame, Args args);
EvalValue beta_inv(const EvaluationContext& context, const EvaluationFrame& frame, Args args);

}  // namespace gridmint::calculation::functions::distribution
