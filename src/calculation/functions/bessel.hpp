#pragma once

// BESSELI, BESSELJ, BESSELK and BESSELY: the modified and ordinary Bessel functions of
// integer order, from power series, Hankel's asymptotic expansion, a Gauss-Legendre
// quadrature and three-term recurrences in the order; every loop is capped and charged to
// the function-iteration budget.

#include <cstdint>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

enum class BesselKind : std::uint8_t { I = 0, J = 1, K = 2, Y = 3 };

// At x, a finite number, of the order n in 0..100000 (truncated).
EvalValue bessel_value(const EvaluationContext& context, const EvaluationFrame& frame, double x,
                       double order, BesselKind kind);

}  // namespace gridmint::calculation::functions
