#pragma once

// FIXED: a number as text with a count of decimals, with or without thousands separators.

#include <span>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions {

// The row of FIXED(number, decimals 2, no_commas FALSE).
std::span<const FunctionDescriptor> fixed_decimal_rows();

}  // namespace gridmint::calculation::functions
