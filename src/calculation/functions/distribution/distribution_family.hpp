#pragma once

// The distribution family (NORM.INV to TDIST, 29 rows) and the probability kernels that
// the hypothesis tests of the statistical family share with it.

#include <cstdint>
#include <span>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/distribution/numeric_kernels.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::distribution {

// The family's rows.
std::span<const FunctionDescriptor> distribution_rows();

// P(|T| > t) for Student's t with nu degrees of freedom.
KernelResult t_two_tailed_probability(const IterationBudget& budget, double t, double nu);
// t > 0 with P(|T| > t) = q, for 0 < q < 1.
KernelResult t_two_tailed_quantile(const IterationBudget& budget, double q, double nu);
// P(F > e^t) for F with d1 numerator and d2 denominator degrees of freedom.
KernelResult f_upper_tail_from_log_ratio(const IterationBudget& budget, double t, double d1,
                                         double d2);

}  // namespace gridmint::calculation::functions::distribution
