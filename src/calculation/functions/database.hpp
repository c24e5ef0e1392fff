#pragma once

// The database functions (DAVERAGE, DCOUNT, DCOUNTA, DGET, DMAX, DMIN, DPRODUCT, DSTDEV,
// DSTDEVP, DSUM, DVAR, DVARP): one field of the records of a database range (a header row
// and data rows) that a criteria range selects. A criteria column headed by a field name
// holds value conditions on that field; a column headed otherwise holds formulas that are
// evaluated for every record with their relative rows moved to it.

#include <cstdint>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

EvalValue evaluate_database_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                   std::uint8_t index, std::span<const Expr> args);

}  // namespace gridmint::calculation::functions
