#pragma once

// The time family: DAYS, DAYS360, HOUR, ISOWEEKNUM, MINUTE, SECOND, TIME and WEEKNUM by
// catalog index, over serial date-times of the workbook's date system.

#include <cstdint>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::date {

EvalValue evaluate_time_family(const EvaluationContext& context, const EvaluationFrame& frame,
                               std::uint8_t index, std::span<const Expr> args);

// ISO 8601 week number of a date (one argument); WEEKNUM with return type 21 uses it.
EvalValue evaluate_isoweeknum(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args);

}  // namespace gridmint::calculation::functions::date
