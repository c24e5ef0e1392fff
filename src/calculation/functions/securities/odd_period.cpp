/*
 * Prices bonds with an irregular first or last coupon period and finds their yields, and holds
 * argument parsing and discounting helpers that other securities code calls. Both paths read all
 * arguments, check date order and ranges, bound the number of coupon periods, and pay for the walk
 * before running it. The odd last period then has a closed form with simple interest in both
 * directions. The odd first period builds a schedule of cash flows, which is discounted once for a
 * price or handed to solve_yield for a yield.
 */
#include "calculation/functions/securities/odd_period.hpp"

#include <cmath>
#include <limits>

#include "base/propagate.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/securities/yield_solver.hpp"

namespace gridmint::calculation::functions::securities {

namespace {

using Kind = CalculationErrorKind;

// Number of cash flows handled between two cancellation checks, so that long schedules can be
// stopped without a check on each flow.
constexpr std::uint64_t poll_interval = 256;

// The arguments of the three members: `date_count` dates, three numbers, the frequency
// and the basis.
struct OddArguments {
    DateArgument dates[4];
    double numbers[3];
    CouponFrequency frequency;
    DayCountBasis basis;
};

// The frequency and basis positions follow from date_count: with 3 dates they are 6 and 7, with 4
// dates 7 and 8. Reading stops at the first error, so an earlier bad argument decides the result.
// With 3 dates the fourth slot stays zero.
std::expected<OddArguments, Kind> odd_arguments(ArgumentView& arguments, std::size_t date_count) {
    OddArguments out{};
    for (std::size_t i = 0; i < date_count; ++i) {
        GRIDMINT_TRY_BIND(d, date_argument(arguments, i));
        out.dates[i] = *d;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        GRIDMINT_TRY_BIND(value, arguments.number(date_count + i));
        out.numbers[i] = *value;
    }
    GRIDMINT_TRY_BIND(frequency, parse_frequency_argument(arguments, date_count + 3));
    out.frequency = *frequency;
    GRIDMINT_TRY_BIND(basis, parse_basis_argument(arguments, date_count + 4));
    out.basis = *basis;
    return out;
}

// Coupon per period per 100 of face value.
double coupon_of(double rate, CouponFrequency frequency) {
    // A rate of 0.06 paid twice a year gives 100 * 0.06 / 2 = 3.
    return 100 * rate / coupons_per_year(frequency);
}

// ODDLPRICE and ODDLYIELD share this path; `yield` says whether the third number is a price to
// solve from or a yield to price at. No iteration over yields is needed, because both formulas
// solve the same linear equation.
EvalValue odd_last(ArgumentView& arguments, bool yield) {
    const EvaluationContext& context = arguments.context();
    const EvaluationFrame& frame = arguments.frame();
    auto a = odd_arguments(arguments, 3);
    if (!a) return EvalValue::error(a.error());
    const auto& [settlement, maturity, last_interest, unused] = a->dates;
    const auto [rate, third, redemption] =
        a->numbers;  // third: yld for the price, pr for the yield
    // The dates must run last interest, settlement, maturity, each strictly later. A price must be
    // positive, while a yield may be zero.
    if (!(maturity.serial > settlement.serial && settlement.serial > last_interest.serial) ||
        rate < 0 || (yield ? !(third > 0) : third < 0) || !(redemption > 0))
        return EvalValue::error(Kind::Num);
    // The bound comes from the dates and frequency alone, so the cost is charged before the period
    // walk starts.
    auto bound = coupon_period_bound(last_interest.date, maturity.date, a->frequency);
    if (!bound) return EvalValue::error(Kind::Num);
    if (auto limit = charge_coupon_walk(context, frame, *bound)) return EvalValue::error(*limit);
    auto sums = odd_last_period_sums(last_interest.date, settlement.date, maturity.date,
                                     a->frequency, a->basis, frame.cancellation);
    // Two failures are layered here: the outer one carries an error such as a stopped walk, while
    // an empty inner value means no usable sums and becomes "#NUM!".
    if (!sums) return EvalValue::error(sums.error());
    if (!*sums) return EvalValue::error(Kind::Num);
    // All three are measured in coupon periods, which is why they multiply the coupon c directly
    // and why the yield is divided by f.
    const auto [accrued, coupon_days, to_maturity] = **sums;
    const double f = coupons_per_year(a->frequency);
    const double c = coupon_of(rate, a->frequency);
    if (yield)
        return finite_or_num(f * ((redemption + coupon_days * c) / (third + accrued * c) - 1) /
                             to_maturity);
    // With redemption 100, c 3, coupon_days 1.5, accrued 0.5, to_maturity 1, f 2 and yield 0.06,
    // this is 104.5 / 1.03 - 1.5 = about 99.956. The yield branch above turns that price back into
    // 0.06.
    return finite_or_num((redemption + coupon_days * c) / (to_maturity * (third / f) + 1) -
                         accrued * c);
}

}  // namespace

std::expected<DateArgument, Kind> date_argument(ArgumentView& arguments, std::size_t at) {
    GRIDMINT_TRY_BIND(value, arguments.number(at));
    // The time of day is dropped before the conversion, so callers compare whole serials: 45292.9
    // counts as 45292.
    const double serial = std::trunc(*value);
    auto civil = date::serial_to_date(arguments.context().workbook->date_system(), serial);
    if (!civil) return std::unexpected(Kind::Value);
    return DateArgument{serial, *civil};
}

std::optional<Kind> charge_coupon_walk(const EvaluationContext& context,
                                       const EvaluationFrame& frame, std::uint64_t units) {
    // A cancelled evaluation and a spent budget return the same error, so callers need not tell
    // them apart.
    if (frame.cancellation()) return iteration_limit_error;
    if (!charge_function_iterations(frame.work(), context.options.limits,
                                    std::max<std::uint64_t>(units, 1)))
        return iteration_limit_error;
    return std::nullopt;
}

std::expected<CouponFrequency, Kind> parse_frequency_argument(ArgumentView& arguments,
                                                              std::size_t at) {
    GRIDMINT_TRY_BIND(value, arguments.number(at));
    // A fraction is dropped first, so 2.9 is semi-annual, while 0.5 becomes 0 and fails.
    switch (truncate_to_i32(*value)) {
        case 1:
            return CouponFrequency::Annual;
        case 2:
            return CouponFrequency::SemiAnnual;
        case 4:
            return CouponFrequency::Quarterly;
        default:
            return std::unexpected(Kind::Num);
    }
}

std::expected<DayCountBasis, Kind> parse_basis_argument(ArgumentView& arguments, std::size_t at) {
    // Checking the argument count first keeps arguments.number from being asked for a position
    // that was not supplied.
    if (at >= arguments.size()) return DayCountBasis::UsThirty360;
    GRIDMINT_TRY_BIND(value, arguments.number(at));
    const std::int32_t basis = truncate_to_i32(*value);
    if (basis < 0 || basis > 4) return std::unexpected(Kind::Num);
    // The cast relies on the enumerators having the values 0 to 4 in the order of the worksheet's
    // basis codes; the range check above must match them.
    return static_cast<DayCountBasis>(basis);
}

std::expected<OddFirstFlows, Kind> odd_first_cash_flows(const OddFirstSetup& setup,
                                                        CouponFrequency frequency,
                                                        const EvaluationFrame& frame, double rate,
                                                        double redemption) {
    const double c = coupon_of(rate, frequency);
    // The clamp keeps a zero or negative coupon count from turning into a huge size in the cast
    // below.
    const std::int64_t n = std::max<std::int64_t>(setup.coupons, 1);
    OddFirstFlows flows;
    flows.schedule.reserve(static_cast<std::size_t>(n) + 1);
    // floor(DSC) + (DSC - floor(DSC)) for a long first period is DSC again: one time serves.
    const double first = setup.to_first_coupon;
    // The first coupon is scaled by the length of its period: c 3 with a fraction of 1.4 pays 4.2.
    flows.schedule.push_back({first, c * setup.first_fraction});
    // Starts at 1 because the odd coupon is already in the schedule. With 3 coupons the times are
    // first, first + 1 and first + 2.
    for (std::int64_t k = 1; k < setup.coupons; ++k) {
        if (flows.schedule.size() % poll_interval == 0 && frame.cancellation())
            return std::unexpected(iteration_limit_error);
        flows.schedule.push_back({first + static_cast<double>(k), c});
    }
    // The redemption is a separate point at the time of the last coupon, so 3 coupons give the 4
    // entries reserved above.
    flows.schedule.push_back({first + static_cast<double>(setup.coupons - 1), redemption});
    flows.accrued = c * setup.accrued;
    return flows;
}

// Charges nothing to the iteration budget and only polls for cancellation, so a caller that
// repeats it must charge for each pass, as the yield solver does. A yield at or below -f has no
// finite logarithm; the sums are returned without a check, and callers test the result.
std::expected<DiscountedSums, Kind> discount_cash_flows(std::span<const CashFlowPoint> schedule,
                                                        const EvaluationFrame& frame, double f,
                                                        double yield) {
    // exp(-t * v) equals (1 + yield / f) to the power -t, with the logarithm taken once for the
    // whole schedule; log1p keeps precision for small yields. At yield 0.06 and f 2, a payment of
    // 103 one period away is worth 100.
    const double v = std::log1p(yield / f);
    DiscountedSums sums{0, 0};
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        if (i % poll_interval == poll_interval - 1 && frame.cancellation())
            return std::unexpected(iteration_limit_error);
        const double discounted = schedule[i].amount * std::exp(-schedule[i].time * v);
        sums.present_value += discounted;
        sums.weighted += schedule[i].time * discounted;
    }
    return sums;
}

namespace {

// ODDFPRICE (the third number a yield) and ODDFYIELD (the third number a price).
EvalValue odd_first(ArgumentView& arguments, bool yield) {
    const EvaluationContext& context = arguments.context();
    const EvaluationFrame& frame = arguments.frame();
    auto a = odd_arguments(arguments, 4);
    if (!a) return EvalValue::error(a.error());
    const auto& [settlement, maturity, issue, first_coupon] = a->dates;
    const auto [rate, third, redemption] = a->numbers;
    // The dates must run issue, settlement, first coupon, maturity, each strictly later.
    if (!(settlement.serial > issue.serial) || !(maturity.serial > first_coupon.serial) ||
        !(first_coupon.serial > settlement.serial) || rate < 0 ||
        (yield ? !(third > 0) : third < 0) || !(redemption > 0))
        return EvalValue::error(Kind::Num);
    auto bound = coupon_period_bound(issue.date, maturity.date, a->frequency);
    if (!bound) return EvalValue::error(Kind::Num);
    std::uint64_t units = 0;
    // A product too large for 64 bits is replaced by the maximum; a wrapped value could be small
    // and pass the limit.
    if (__builtin_mul_overflow(*bound, std::uint64_t{3}, &units))
        units = std::numeric_limits<std::uint64_t>::max();
    if (auto limit = charge_coupon_walk(context, frame, units)) return EvalValue::error(*limit);
    auto setup = odd_first_period_setup(issue.date, first_coupon.date, settlement.date,
                                        maturity.date, a->frequency, a->basis, frame.cancellation);
    if (!setup) return EvalValue::error(setup.error());
    if (!*setup) return EvalValue::error(Kind::Num);
    auto flows = odd_first_cash_flows(**setup, a->frequency, frame, rate, redemption);
    if (!flows) return EvalValue::error(flows.error());
    const double f = coupons_per_year(a->frequency);
    if (yield) {
        // The lower limit is -f because 1 + yield / f must stay positive. The solver charges the
        // budget for each trial yield on top of the walk charged above.
        auto solved =
            solve_yield(context, frame, -f, yield_solver_settings(context.options.financial_solver),
                        {flows->schedule, f, flows->accrued, third});
        if (!solved) return EvalValue::error(solved.error());
        return finite_or_num(*solved);
    }
    auto sums = discount_cash_flows(flows->schedule, frame, f, third);
    if (!sums) return EvalValue::error(sums.error());
    // The discounted flows include interest already earned by the seller, so the accrued part is
    // taken off to give the quoted price.
    return finite_or_num(sums->present_value - flows->accrued);
}

}  // namespace

EvalValue evaluate_oddfprice(ArgumentView& arguments) {
    return odd_first(arguments, false);
}

EvalValue evaluate_oddfyield(ArgumentView& arguments) {
    return odd_first(arguments, true);
}

EvalValue evaluate_oddlprice(ArgumentView& arguments) {
    return odd_last(arguments, false);
}

EvalValue evaluate_oddlyield(ArgumentView& arguments) {
    return odd_last(arguments, true);
}

}  // namespace gridmint::calculation::functions::securities
