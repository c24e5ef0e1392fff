#pragma once

// The chi-squared distribution of k degrees of freedom as the gamma distribution of shape
// k / 2 and scale 2: its density, both tails, the quantile of either tail (solved on the
// smaller tail, so that a probability near 1 keeps its digits), and the test of observed
// against expected counts. Degrees of freedom are whole (checked_degrees).

#include <cstdint>
#include <expected>
#include <span>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/distribution/numeric_kernels.hpp"

namespace gridmint::calculation::functions::distribution {

// The density at x >= 0; "#NUM!" for a negative x and at x = 0 for one degree of freedom
// (where it is infinite).
KernelResult chi_squared_density(double x, double degrees);
// P(X <= x) and P(X > x) for x >= 0.
KernelResult chi_squared_lower_tail(const IterationBudget& budget, double x, double degrees);
KernelResult chi_squared_upper_tail(const IterationBudget& budget, double x, double degrees);

enum class ChiSquaredTail : std::uint8_t { Lower, Upper };
// x with P(X <= x) = p (Lower) or P(X > x) = p (Upper), for 0 <= p <= 1: the probability 0
// of the lower tail and 1 of the upper tail are at x = 0, the other end is "#NUM!" (the
// quantile is infinite); a solver that does not converge gives "#N/A".
KernelResult chi_squared_quantile(const IterationBudget& budget, double p, double degrees,
                                  ChiSquaredTail tail);

// The right-tail probability of the statistic sum (o - e)^2 / e over the cells of two
// tables of `rows` x `columns` values each (row-major; cells left out of both tables
// alike are left out of the statistic), with (rows - 1)(columns - 1)
// degrees of freedom, or rows - 1 or columns - 1 for a single column or row. "#N/A" for a
// single cell, "#DIV/0!" for an expected count 0, "#NUM!" for a negative one.
KernelResult chi_squared_test(const IterationBudget& budget, std::span<const double> observed,
                              std::span<const double> expected, std::uint64_t rows,
                              std::uint64_t columns);

// The rows of CHISQ.DIST, CHISQ.DIST.RT, CHISQ.INV, CHISQ.INV.RT and CHISQ.TEST.
std::span<const FunctionDescriptor> chi_squared_rows();

}  // namespace gridmint::calculation::functions::distribution
