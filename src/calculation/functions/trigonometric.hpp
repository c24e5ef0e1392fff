#pragma once

// The trigonometric family (ACOS to TANH, 23 members), the combinatorial family (COMBIN,
// COMBINA, FACT, FACTDOUBLE, GCD, LCM, MULTINOMIAL, PERMUT, PERMUTATIONA) and the sums of
// squares (SUMSQ, SUMX2MY2, SUMX2PY2, SUMXMY2), in IEEE double arithmetic.

#include <cstdint>
#include <expected>
#include <span>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// The rows of the three families, in catalog order.
std::span<const FunctionDescriptor> trigonometric_rows();

// C(n, k) for k <= n as a double rounded to an integer, multiplying min(k, n - k)
// factors: more factors than `budget` give the FunctionIterations resource-limit error,
// an overflow "#NUM!".
std::expected<double, CalculationErrorKind> binomial_coefficient(std::uint64_t budget,
                                                                 std::uint64_t n, std::uint64_t k);

}  // namespace gridmint::calculation::functions
