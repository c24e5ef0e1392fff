#pragma once

// Securities with regular coupon schedules: ACCRINT, the coupon-date functions
// (COUPDAYBS, COUPDAYS, COUPDAYSNC, COUPNCD, COUPNUM, COUPPCD), DURATION, MDURATION,
// PRICE and YIELD. Members that walk coupon periods pay for the walk up front.

#include <cstdint>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::securities {

enum class CouponMode : std::uint8_t {
    DaysBeforeSettlement,
    PeriodDays,
    DaysToNext,
    NextDate,
    Count,
    PreviousDate
};

EvalValue evaluate_accrint(const EvaluationContext& context, const EvaluationFrame& frame,
                           std::span<const Expr> args);
EvalValue evaluate_coupon_function(const EvaluationContext& context, const EvaluationFrame& frame,
                                   std::span<const Expr> args, CouponMode mode);
EvalValue evaluate_duration(const EvaluationContext& context, const EvaluationFrame& frame,
                            std::span<const Expr> args, bool modified);
EvalValue evaluate_price(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args);
EvalValue evaluate_yield(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args);

}  // namespace gridmint::calculation::functions::securities
