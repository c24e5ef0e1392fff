#pragma once

// Dense square-matrix kernels of the function library: the determinant by Gaussian
// elimination with partial pivoting (MDETERM) and the inverse by LU decomposition with a
// relative singularity tolerance (MINVERSE). Both work in place on the matrix they take
// over and charge their work to the formula's function-iteration budget.

#include <cstdint>
#include <expected>
#include <vector>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions::linear_algebra {

// rows x columns finite values, row-major: element (i, j) at i * columns + j.
struct NumericMatrix {
    std::vector<double> values;
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;

    // "#NUM!" when rows x columns overflows; "#VALUE!" for an empty shape, a value count
    // other than rows x columns, or a value that is not finite.
    static std::expected<NumericMatrix, CalculationErrorKind> create(std::uint64_t rows,
                                                                     std::uint64_t columns,
                                                                     std::vector<double> values);
};

// The determinant, carrying the pivot product as a mantissa and a binary exponent so that
// intermediate products neither overflow nor underflow. "#VALUE!" when not square, "#NUM!"
// for a non-finite step or a result beyond the double range; the empty matrix gives 1.
std::expected<double, CalculationErrorKind> determinant_scaled(NumericMatrix matrix,
                                                               const EvaluationFrame& frame,
                                                               const EvaluationContext& context);

// The n x n inverse. "#VALUE!" when not square; "#NUM!" for n = 0, the zero matrix, a
// pivot at or below n * 2^-52 times the largest magnitude, or a non-finite step. Budget
// or cancellation failures give the FunctionIterations resource-limit error.
std::expected<NumericMatrix, CalculationErrorKind> lu_inverse(NumericMatrix matrix,
                                                              const EvaluationContext& context,
                                                              const EvaluationFrame& frame);

}  // namespace gridmint::calculation::functions::linear_algebra
