#pragma once

// The legacy family: IF, AND, IFERROR, LOWER, TEXT, COUNTIF, COUNTIFS, SUMPRODUCT, INDEX,
// MATCH and the placeholder __XLUDF.DUMMYFUNCTION. IF, COUNTIF, COUNTIFS and INDEX also
// have their own array behaviour.

#include <optional>
#include <span>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// IF where a scalar is wanted, its arguments settling the dispatcher's checks by their
// form (its row is `row`): what its lazy kernel gives through the argument view, read
// straight from the nodes. The condition is read as a scalar and coerced to a logical (its
// error is the result); only the branch it picks is read, an absent else-branch being the
// row's default. Never none.
std::optional<EvalValue> if_of_settled_arguments(const EvaluationContext& context,
                                                 const EvaluationFrame& frame,
                                                 const FunctionDescriptor& row,
                                                 std::span<const Expr> args);

// The family's rows, in catalog order.
std::span<const FunctionDescriptor> legacy_rows();

}  // namespace gridmint::calculation::functions
