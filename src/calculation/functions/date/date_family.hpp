#pragma once

// The date family: DATE, DATEVALUE, DATEDIF, DAY, EDATE, EOMONTH, MONTH, NETWORKDAYS,
// NETWORKDAYS.INTL, NOW, TODAY, TIMEVALUE, WEEKDAY, WORKDAY, WORKDAY.INTL, YEAR and
// YEARFRAC by catalog index. NOW and TODAY answer the serials of the calculation options;
// no clock is read.

#include <cstdint>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::date {

EvalValue evaluate_date_family(const EvaluationContext& context, const EvaluationFrame& frame,
                               std::uint8_t index, std::span<const Expr> args);

}  // namespace gridmint::calculation::functions::date
