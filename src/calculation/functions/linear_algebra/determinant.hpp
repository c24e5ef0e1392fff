#pragma once

// The determinant of a dense square matrix by Gaussian elimination with partial pivoting.
// The product of the pivots is carried as a mantissa in [0.5, 1) and a separate binary
// exponent, so that large and small matrices do not overflow or underflow on the way.

#include <cstdint>
#include <expected>
#include <vector>

#include "calculation/eval/context.hpp"
#include "calculation/runtime/eval_value.hpp"

namespace gridmint::calculation::functions::linear_algebra {

// `values` holds n x n finite numbers in row-major order and is eliminated in place. The
// work is charged to the function-iteration budget and the cancellation check is polled
// per pivot row ("#RESOURCE!" of kind FunctionIterations); a non-finite intermediate or an
// exponent beyond the double range gives "#NUM!", one below it the determinant 0.
std::expected<double, CalculationErrorKind> determinant_scaled(std::vector<double> values, std::uint64_t n,
                                                               const eval::EvaluationContext& context,
                                                               const eval::EvaluationFrame& frame);

}  // namespace gridmint::calculation::functions::linear_algebra
