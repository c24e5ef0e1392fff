#pragma once

// Small helpers shared by the numeric function families: the finite check of a result and
// saturating truncation of integer arguments.

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>

#include "base/propagate.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/eval_value.hpp"

namespace gridmint::calculation::functions {

// A finite number, or "#NUM!" for an infinity or NaN.
inline EvalValue finite_or_num(double value) {
    if (!std::isfinite(value)) return EvalValue::error(CalculationErrorKind::Num);
    return EvalValue::number(value);
}

// Toward zero into 32 bits, saturating; NaN gives 0.
inline std::int32_t saturating_i32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

}  // namespace gridmint::calculation::functions
