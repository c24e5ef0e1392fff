#pragma once

// The engineering family: the radix conversions between binary, octal, decimal and
// hexadecimal (ten-digit two's complement), the bit operations on integers below 2^48,
// DELTA, GESTEP and the error functions; the Bessel functions (bessel.hpp), CONVERT
// (unit_conversion.hpp) and the complex number functions (complex_number.hpp).

#include <span>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions {

// The family's rows (the complex number functions list theirs in complex_number.hpp).
std::span<const FunctionDescriptor> engineering_rows();

}  // namespace gridmint::calculation::functions
