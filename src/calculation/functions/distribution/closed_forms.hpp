#pragma once

// Distribution kernels with closed forms or a single quantile: the Weibull distribution,
// the Fisher transformation and its inverse, and the half-width of a confidence interval
// for a mean from the normal or Student's t distribution.

#include <cstdint>
#include <span>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/distribution/numeric_kernels.hpp"

namespace gridmint::calculation::functions::distribution {

// The Weibull density or distribution function at x >= 0 of shape and scale above 0, else
// "#NUM!" (also the density at 0 of a shape below 1, which is infinite).
KernelResult weibull(double x, double shape, double scale, bool cumulative);

// atanh x for -1 < x < 1, else "#NUM!"; tanh y.
KernelResult fisher(double x);
KernelResult fisher_inverse(double y);

enum class ConfidenceDistribution : std::uint8_t { Normal, StudentT };
// z sd / sqrt(n) with P(|Z| > z) = alpha, Z normal or t with n - 1 degrees of freedom; n
// is truncated. "#NUM!" unless 0 < alpha < 1, sd > 0 and n >= 1; "#DIV/0!" for t of n = 1.
KernelResult confidence_half_width(const IterationBudget& budget, double alpha, double sd,
                                   double size, ConfidenceDistribution distribution);

// The rows of CONFIDENCE.NORM, CONFIDENCE.T, FISHER, FISHERINV and WEIBULL.DIST.
std::span<const FunctionDescriptor> closed_form_rows();

}  // namespace gridmint::calculation::functions::distribution
