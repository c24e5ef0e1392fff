#pragma once

// The calculation limits the fuzz targets calculate under: lower than the defaults, so that
// each input stays quick; the checks are the same.

#include "calculation/limits.hpp"

namespace gridmint::fuzz {

inline calculation::CalculationLimits fuzz_limits() {
    calculation::CalculationLimits limits;
    limits.max_array_cells = 20000;
    limits.max_function_iterations = 200000;
    limits.max_lambda_invocations = 20000;
    limits.max_dependency_edges = 20000;
    limits.max_calculation_work = 50000000;
    return limits;
}

}  // namespace gridmint::fuzz
