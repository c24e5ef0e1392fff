#pragma once

// Bonds whose first or last coupon period is irregular: ODDFPRICE, ODDFYIELD, ODDLPRICE
// and ODDLYIELD, with the helpers the bond functions share: the date, frequency and basis
// arguments, the up-front charge of a coupon walk, the cash flows of an odd first period
// and their discounting.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/securities/day_count.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions::securities {

// A date argument: the number truncated toward zero, and its calendar date in the
// workbook's date system; a serial that does not convert gives "#VALUE!".
struct DateArgument {
    double serial;
    CivilDate date;
};
std::expected<DateArgument, CalculationErrorKind> date_argument(ArgumentView& arguments,
                                                                std::size_t at);

// Pays for a period walk before it runs: the cancellation check, then `units` (at least
// 1) added to the function-iteration counter within its limit; the error when either fails.
std::optional<CalculationErrorKind> charge_coupon_walk(const EvaluationContext& context,
                                                       const EvaluationFrame& frame,
                                                       std::uint64_t units);

// 1, 2 or 4 (truncated) as a coupon frequency; anything else "#NUM!"; an error passes.
std::expected<CouponFrequency, CalculationErrorKind> parse_frequency_argument(
    ArgumentView& arguments, std::size_t at);
// 0 to 4 (truncated) as a basis, an absent argument 0; anything else "#NUM!".
std::expected<DayCountBasis, CalculationErrorKind> parse_basis_argument(ArgumentView& arguments,
                                                                        std::size_t at);

// A payment `amount` at `time` coupon periods from settlement.
struct CashFlowPoint {
    double time;
    double amount;
};

struct OddFirstFlows {
    std::vector<CashFlowPoint> schedule;
    double accrued;
};

// The odd first coupon, the regular ones and the redemption, per 100 of face value.
std::expected<OddFirstFlows, CalculationErrorKind> odd_first_cash_flows(
    const OddFirstSetup& setup, CouponFrequency frequency, const EvaluationFrame& frame,
    double rate, double redemption);

struct DiscountedSums {
    double present_value;
    double weighted;  // the sum of time x discounted amount
};

// The schedule discounted at yield y with f coupons a year.
std::expected<DiscountedSums, CalculationErrorKind> discount_cash_flows(
    std::span<const CashFlowPoint> schedule, const EvaluationFrame& frame, double f, double yield);

EvalValue evaluate_oddfprice(ArgumentView& arguments);
EvalValue evaluate_oddfyield(ArgumentView& arguments);
EvalValue evaluate_oddlprice(ArgumentView& arguments);
EvalValue evaluate_oddlyield(ArgumentView& arguments);

}  // namespace gridmint::calculation::functions::securities
