#pragma once

// F.TEST and T.TEST: the two-sample variance-ratio test and Student's t tests (paired,
// equal and unequal variances), on the probability kernels of the distribution family.

#include <span>

#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::statistical {

EvalValue f_test(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args);
EvalValue t_test(ArgumentView& a);

}  // namespace gridmint::calculation::functions::statistical
