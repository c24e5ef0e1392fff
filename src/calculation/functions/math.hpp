#pragma once

// The math family: ABS, BASE, CEILING, CEILING.MATH, CEILING.PRECISE, DECIMAL, EVEN, EXP,
// FLOOR, FLOOR.MATH, FLOOR.PRECISE, INT, ISO.CEILING, LN, LOG, LOG10, MDETERM, MOD,
// MROUND, ODD, PI, POWER, QUOTIENT, ROUND, ROUNDDOWN, ROUNDUP, SERIESSUM, SIGN, SQRT,
// SQRTPI and TRUNC, in IEEE double arithmetic. Arguments are evaluated in order and only
// as far as needed; the first error value met is the result.

#include <cstdint>
#include <span>
#include <string>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

enum class MathMember : std::uint8_t { Abs = 0 };

// The member at `index` (its position in the family) over the call's argument nodes.
EvalValue evaluate_math_family(const EvaluationContext& context, const EvaluationFrame& frame,
                               std::uint8_t index, std::span<const Expr> args);

// The digits of `value` in `radix` (2 to 36), upper-case letters beyond 9; "0" for 0.
std::string render_in_radix(std::uint64_t value, std::uint32_t radix);

}  // namespace gridmint::calculation::functions
