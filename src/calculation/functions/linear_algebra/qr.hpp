#pragma once

// Least squares by Householder QR with column pivoting on an equilibrated design matrix:
// the coefficients, the columns within the numerical rank and the variance factors of the
// estimated coefficients. Every stage is charged to the formula's function-iteration
// budget before it runs.

#include <cstdint>
#include <expected>
#include <vector>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions::linear_algebra {

struct QrSolution {
    std::vector<double> coefficients;  // one per design column, input order; 0 outside the rank
    std::vector<bool> estimated;       // true for the columns within the rank
    std::vector<double>
        variance_factors;  // diagonal of (R^T R)^-1 for the input columns; 0 outside
    std::uint64_t rank = 0;
};

// `design` holds rows x columns values row-major; `y` one value per row. Both are taken
// over and transformed in place. "#VALUE!" for a y of the wrong length or with a
// non-finite value; "#NUM!" for a degenerate reflection, a non-finite intermediate or
// result, or an overflowing size; the FunctionIterations resource-limit error when a
// charge would take the counter past max_function_iterations.
std::expected<QrSolution, CalculationErrorKind> column_pivoted_qr(
    std::vector<double> design, std::uint64_t rows, std::uint64_t columns, std::vector<double> y,
    const EvaluationContext& context, const EvaluationFrame& frame);

}  // namespace gridmint::calculation::functions::linear_algebra
