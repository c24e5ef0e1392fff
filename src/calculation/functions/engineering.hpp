#pragma once

// The engineering family: the radix conversions between binary, octal, decimal and
// hexadecimal (ten-digit two's complement), the bit operations on integers below 2^48,
// DELTA, GESTEP and the error functions; the Bessel functions (bessel.hpp), CONVERT
// (unit_conversion.hpp) and the complex number functions (complex_number.hpp).

#include <cstdint>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

EvalValue evaluate_engineering_family(const EvaluationContext& context,
                                      const EvaluationFrame& frame, std::uint8_t index,
                                      std::span<const Expr> args);

}  // namespace gridmint::calculation::functions
