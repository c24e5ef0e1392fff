#pragma once

// The rows of LET, LAMBDA and the built-ins that take a LAMBDA (BYCOL, BYROW, ISOMITTED,
// MAKEARRAY, MAP, REDUCE, SCAN). Their kernels are the evaluator's own
// (calculation/functions/dynamic/), which evaluates them as part of the formula language.

#include <span>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions {

// The family's rows, in catalog order.
std::span<const FunctionDescriptor> lambda_rows();

}  // namespace gridmint::calculation::functions
