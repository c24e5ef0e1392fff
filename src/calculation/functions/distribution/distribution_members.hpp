#pragma once

// The members of the distribution family, one eager kernel each, and the argument checks
// they share. Every argument is read, left to right, before any is checked: an error
// argument is the result whatever the others hold.

#include <cmath>
#include <expected>
#include <span>

#include "calculation/functions/arguments.hpp"
#include "calculation/functions/distribution/numeric_kernels.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"

namespace gridmint::calculation::functions::distribution {

// Degrees of freedom: truncated toward zero, 1 <= d < 1e10, else "#NUM!".
std::expected<double, Kind> checked_degrees(double value);
// An error as its value, an infinite or NaN number as "#NUM!".
EvalValue kernel_value(const KernelResult& result);
// The gamma density at x >= 0 of shape alpha > 0 and scale beta > 0.
KernelResult gamma_density(double x, double alpha, double beta);

EvalValue norm_inv_value(const Values& v, bool logarithmic);
EvalValue lognorm_dist(const Values& v, int mode);

EvalValue t_dist(const Values& v);
EvalValue t_dist_tail(const Values& v, bool two_tailed);
EvalValue tdist(const Values& v);
EvalValue t_inv(const Values& v);
EvalValue t_inv_2t(const Values& v);

EvalValue f_dist(const Values& v);
EvalValue f_dist_rt(const Values& v);
EvalValue f_inv(const Values& v, bool right_tail);

EvalValue binom_dist(const Values& v);
EvalValue binom_dist_range(const Values& v);
EvalValue binom_inv(const Values& v);
EvalValue negbinom_dist(const Values& v, bool with_flag);
EvalValue hypgeom_dist(const Values& v, bool with_flag);

EvalValue gamma_dist(const Values& v);
EvalValue gamma_inv(const Values& v);
EvalValue beta_dist(const Values& v);
EvalValue betadist(const Values& v);
EvalValue beta_inv(const Values& v);

}  // namespace gridmint::calculation::functions::distribution
