#pragma once

// The math family: ABS, BASE, CEILING, CEILING.MATH, CEILING.PRECISE, DECIMAL, EVEN, EXP,
// FLOOR, FLOOR.MATH, FLOOR.PRECISE, INT, ISO.CEILING, LN, LOG, LOG10, MDETERM, MOD,
// MROUND, ODD, PI, POWER, QUOTIENT, ROUND, ROUNDDOWN, ROUNDUP, SERIESSUM, SIGN, SQRT,
// SQRTPI and TRUNC, in IEEE double arithmetic. Arguments are evaluated in order and only
// as far as needed; the first error value met is the result.

#include <cstdint>
#include <span>
#include <string>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions {

// The family's rows, in catalog order.
std::span<const FunctionDescriptor> math_rows();

// The digits of `value` in `radix` (2 to 36), upper-case letters beyond 9; "0" for 0.
std::string render_in_radix(std::uint64_t value, std::uint32_t radix);

}  // namespace gridmint::calculation::functions
