#pragma once

// Securities with regular coupon schedules: ACCRINT, the coupon-date functions
// (COUPDAYBS, COUPDAYS, COUPDAYSNC, COUPNCD, COUPNUM, COUPPCD), DURATION, MDURATION,
// PRICE and YIELD. Members that walk coupon periods pay for the walk up front.

#include <cstdint>

#include "calculation/functions/arguments.hpp"

namespace gridmint::calculation::functions::securities {

enum class CouponMode : std::uint8_t {
    DaysBeforeSettlement,
    PeriodDays,
    DaysToNext,
    NextDate,
    Count,
    PreviousDate
};

EvalValue evaluate_accrint(ArgumentView& arguments);
EvalValue evaluate_coupon_function(ArgumentView& arguments, CouponMode mode);
EvalValue evaluate_duration(ArgumentView& arguments, bool modified);
EvalValue evaluate_price(ArgumentView& arguments);
EvalValue evaluate_yield(ArgumentView& arguments);

}  // namespace gridmint::calculation::functions::securities
