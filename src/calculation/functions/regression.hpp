#pragma once

// The least-squares family: GROWTH, LINEST, LOGEST and TREND. Where an array may be
// returned they give their whole result (predictions, or the coefficient and statistics
// table); elsewhere its top-left value.

#include <span>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions {

// The family's rows.
std::span<const FunctionDescriptor> regression_rows();

}  // namespace gridmint::calculation::functions
