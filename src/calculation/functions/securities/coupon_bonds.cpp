#include "calculation/functions/securities/coupon_bonds.hpp"

#include <cmath>
#include <vector>

#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/securities/odd_period.hpp"
#include "calculation/functions/securities/yield_solver.hpp"

namespace gridmint::calculation::functions::securities {

namespace {

using eval::EvaluationContext;
using eval::EvaluationFrame;
using Kind = CalculationErrorKind;
using workbook::DateSystem;

constexpr double default_par = 1000;
constexpr std::uint64_t poll_interval = 256;

bool date1904(const EvaluationContext& context) {
    return context.workbook->date_system() == DateSystem::Excel1904;
}

// Settlement and maturity, `numbers` numbers, the frequency and the optional basis: the
// layout of DURATION, MDURATION, PRICE and YIELD (and, without numbers, of the coupon
// functions).
struct BondArguments {
    DateArgument settlement;
    DateArgument maturity;
    double numbers[3];
    CouponFrequency frequency;
    DayCountBasis basis;
};

std::expected<BondArguments, Kind> read_bond_arguments(const EvaluationContext& context,
                                                       const EvaluationFrame& frame, std::span<const Expr> args,
                                                       std::size_t numbers) {
    BondArguments out{};
    auto settlement = date_argument(context, frame, args[0]);
    if (!settlement) return std::unexpected(settlement.error());
    out.settlement = *settlement;
    auto maturity = date_argument(context, frame, args[1]);
    if (!maturity) return std::unexpected(maturity.error());
    out.maturity = *maturity;
    for (std::size_t i = 0; i < numbers; ++i) {
        auto value = numeric_argument_value(context, frame, args[2 + i]);
        if (!value) return std::unexpected(value.error());
        out.numbers[i] = *value;
    }
    auto frequency = parse_frequency_argument(context, frame, args[2 + numbers]);
    if (!frequency) return std::unexpected(frequency.error());
    out.frequency = *frequency;
    auto basis = parse_basis_argument(context, frame, args, 3 + numbers);
    if (!basis) return std::unexpected(basis.error());
    out.basis = *basis;
    return out;
}

// The up-front charge of a walk over the coupon periods between two dates.
std::optional<Kind> charge_periods_between(const EvaluationContext& context, const EvaluationFrame& frame,
                                           const CivilDate& from, const CivilDate& to, CouponFrequency frequency) {
    auto bound = coupon_period_bound(from, to, frequency);
    if (!bound) return Kind::Num;
    return charge_coupon_walk(context, frame, *bound);
}

// The cash flows after settlement of a bond per 100 of face value, with the coupon
// record they come from; the coupon periods from settlement to maturity are charged first.
struct CouponSchedule {
    std::vector<CashFlowPoint> flows;
    CouponRecord record;
    double coupon;   // C, per period
    double accrued;  // C x A / E
};

std::expected<CouponSchedule, Kind> coupon_schedule(const EvaluationContext& context, const EvaluationFrame& frame,
                                                    const BondArguments& a, double rate, double redemption) {
    if (auto failure = charge_periods_between(context, frame, a.settlement.date, a.maturity.date, a.frequency))
        return std::unexpected(*failure);
    auto record = coupon_dates(a.settlement.date, a.maturity.date, a.frequency, a.basis, date1904(context));
    if (!record) return std::unexpected(Kind::Num);
    if (!date1904(context) && record->previous.year < 1900) return std::unexpected(Kind::Num);
    CouponSchedule schedule{{}, *record, 100 * rate / coupons_per_year(a.frequency), 0};
    const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(record->coupons, 0));
    schedule.flows.reserve(n);
    const double first = record->days_to_next / record->period_days;
    for (std::uint64_t k = 1; k <= n; ++k) {
        if (k % poll_interval == 0 && frame.cancellation()) return std::unexpected(iteration_limit_error);
        const double amount = k == n ? schedule.coupon + redemption : schedule.coupon;
        schedule.flows.push_back({first + static_cast<double>(k - 1), amount});
    }
    schedule.accrued = schedule.coupon * record->accrued_days / record->period_days;
    return schedule;
}

// The number of whole and partial coupon periods of ACCRINT from issue to settlement.
class AccrualWalk {
public:
    AccrualWalk(const EvaluationFrame& frame, std::int32_t months, bool end_of_month)
        : frame_(frame), months_(months), end_of_month_(end_of_month) {}

    // The step that moves a date by `sign` periods; none for a year outside 0 to 9999
    // (reported as "#NUM!") or the cancellation error.
    std::expected<std::optional<CivilDate>, Kind> step(const CivilDate& date, std::int64_t sign) {
        if (++steps_ % poll_interval == 0 && frame_.cancellation()) return std::unexpected(iteration_limit_error);
        return add_coupon_months(date, sign * months_, end_of_month_);
    }

private:
    const EvaluationFrame& frame_;
    std::int32_t months_;
    bool end_of_month_;
    std::uint64_t steps_ = 0;
};

std::expected<double, Kind> accrint_periods(const EvaluationFrame& frame, const CivilDate& issue,
                                            const CivilDate& first_interest, const CivilDate& settlement,
                                            CouponFrequency frequency, DayCountBasis basis, bool from_issue) {
    const std::int32_t months = months_per_period(frequency);
    const bool end_of_month = is_month_end(first_interest);
    AccrualWalk walk(frame, months, end_of_month);
    // Back from the first interest date to the quasi-coupon date on or before issue.
    CivilDate upper = first_interest;
    CivilDate lower{};
    while (true) {
        auto stepped = walk.step(upper, -1);
        if (!stepped) return std::unexpected(stepped.error());
        if (!*stepped) return std::unexpected(Kind::Num);
        if (!is_before(issue, **stepped)) {
            lower = **stepped;
            break;
        }
        upper = **stepped;
    }
    double periods = 0;
    while (true) {
        auto length = quasi_coupon_length(lower, months, basis, frequency, end_of_month);
        if (!length) return std::unexpected(Kind::Num);
        const bool holds_issue = !is_before(issue, lower) && is_before(issue, upper);
        const CivilDate& from = is_before(lower, issue) ? issue : lower;
        const CivilDate& to = is_before(settlement, upper) ? settlement : upper;
        if ((from_issue || !holds_issue) && is_before(from, to)) {
            periods += from == lower && to == upper ? 1 : day_count_by_basis(from, to, basis) / *length;
        }
        if (!is_before(upper, settlement)) return periods;
        lower = upper;
        auto stepped = walk.step(upper, 1);
        if (!stepped) return std::unexpected(stepped.error());
        if (!*stepped) return std::unexpected(Kind::Num);
        upper = **stepped;
    }
}

}  // namespace

EvalValue evaluate_accrint(const EvaluationContext& context, const EvaluationFrame& frame,
                           std::span<const Expr> args) {
    if (args.size() < 6 || args.size() > 8) return EvalValue::error(Kind::Value);
    DateArgument dates[3];
    for (std::size_t i = 0; i < 3; ++i) {
        auto d = date_argument(context, frame, args[i]);
        if (!d) return EvalValue::error(d.error());
        dates[i] = *d;
    }
    const auto& [issue, first_interest, settlement] = dates;
    auto rate = numeric_argument_value(context, frame, args[3]);
    if (!rate) return EvalValue::error(rate.error());
    double par = default_par;
    if (!argument_absent(args, 4)) {
        auto value = numeric_argument_value(context, frame, args[4]);
        if (!value) return EvalValue::error(value.error());
        par = *value;
    }
    auto frequency = parse_frequency_argument(context, frame, args[5]);
    if (!frequency) return EvalValue::error(frequency.error());
    auto basis = parse_basis_argument(context, frame, args, 6);
    if (!basis) return EvalValue::error(basis.error());
    bool from_issue = true;
    if (!argument_absent(args, 7)) {
        auto value = numeric_argument_value(context, frame, args[7]);
        if (!value) return EvalValue::error(value.error());
        from_issue = *value != 0;
    }
    if (issue.serial >= settlement.serial || !(*rate > 0) || !(par > 0)) return EvalValue::error(Kind::Num);
    const CivilDate& walk_end = is_before(first_interest.date, settlement.date) ? settlement.date : first_interest.date;
    if (auto failure = charge_periods_between(context, frame, issue.date, walk_end, *frequency))
        return EvalValue::error(*failure);
    auto periods = accrint_periods(frame, issue.date, first_interest.date, settlement.date, *frequency, *basis,
                                   from_issue);
    if (!periods) return EvalValue::error(periods.error());
    return finite_or_num(par * *rate / coupons_per_year(*frequency) * *periods);
}

EvalValue evaluate_coupon_function(const EvaluationContext& context, const EvaluationFrame& frame,
                                   std::span<const Expr> args, CouponMode mode) {
    if (args.size() < 3 || args.size() > 4) return EvalValue::error(Kind::Value);
    auto a = read_bond_arguments(context, frame, args, 0);
    if (!a) return EvalValue::error(a.error());
    if (a->settlement.serial >= a->maturity.serial) return EvalValue::error(Kind::Num);
    const bool system1904 = date1904(context);
    auto record = coupon_dates(a->settlement.date, a->maturity.date, a->frequency, a->basis, system1904);
    if (!record) return EvalValue::error(Kind::Num);
    const double largest = date::largest_serial(context.workbook->date_system());
    auto serial_result = [&](double serial, bool may_precede_system) {
        if ((serial < 0 && !may_precede_system) || serial > largest) return EvalValue::error(Kind::Num);
        return EvalValue::number(serial);
    };
    switch (mode) {
        case CouponMode::DaysBeforeSettlement: return finite_or_num(record->accrued_days);
        case CouponMode::PeriodDays: return finite_or_num(record->period_days);
        case CouponMode::DaysToNext: return finite_or_num(record->days_to_next);
        case CouponMode::Count: return EvalValue::number(static_cast<double>(record->coupons));
        case CouponMode::NextDate: return serial_result(next_coupon_serial(*record, system1904), false);
        case CouponMode::PreviousDate: {
            // A previous coupon date before the system's first day converts without the
            // range check (0 in the 1900 system, a negative serial in the 1904 system).
            const CivilDate first_day = system1904 ? CivilDate{1904, 1, 1} : CivilDate{1900, 1, 1};
            return serial_result(previous_coupon_serial(*record, system1904), is_before(record->previous, first_day));
        }
    }
    return EvalValue::error(Kind::Unsupported);
}

EvalValue evaluate_duration(const EvaluationContext& context, const EvaluationFrame& frame,
                            std::span<const Expr> args, bool modified) {
    if (args.size() < 5 || args.size() > 6) return EvalValue::error(Kind::Value);
    auto a = read_bond_arguments(context, frame, args, 2);
    if (!a) return EvalValue::error(a.error());
    const auto [coupon, yield, unused] = a->numbers;
    if (a->settlement.serial >= a->maturity.serial || coupon < 0 || yield < 0) return EvalValue::error(Kind::Num);
    auto schedule = coupon_schedule(context, frame, *a, coupon, 100);
    if (!schedule) return EvalValue::error(schedule.error());
    const double f = coupons_per_year(a->frequency);
    auto sums = discount_cash_flows(schedule->flows, frame, f, yield);
    if (!sums) return EvalValue::error(sums.error());
    const double duration = sums->weighted / f / sums->present_value;
    return finite_or_num(modified ? duration / (1 + yield / f) : duration);
}

EvalValue evaluate_price(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args) {
    if (args.size() < 6 || args.size() > 7) return EvalValue::error(Kind::Value);
    auto a = read_bond_arguments(context, frame, args, 3);
    if (!a) return EvalValue::error(a.error());
    const auto [rate, yield, redemption] = a->numbers;
    if (a->settlement.serial >= a->maturity.serial || rate < 0 || yield < 0 || !(redemption > 0))
        return EvalValue::error(Kind::Num);
    auto schedule = coupon_schedule(context, frame, *a, rate, redemption);
    if (!schedule) return EvalValue::error(schedule.error());
    const double f = coupons_per_year(a->frequency);
    const CouponRecord& r = schedule->record;
    const double c = schedule->coupon;
    if (r.coupons == 1) {
        const double e = r.period_days;
        return finite_or_num((c + redemption) / (1 + yield / f * (e - r.accrued_days) / e) -
                             c * r.accrued_days / e);
    }
    auto sums = discount_cash_flows(schedule->flows, frame, f, yield);
    if (!sums) return EvalValue::error(sums.error());
    return finite_or_num(sums->present_value - schedule->accrued);
}

EvalValue evaluate_yield(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args) {
    if (args.size() < 6 || args.size() > 7) return EvalValue::error(Kind::Value);
    auto a = read_bond_arguments(context, frame, args, 3);
    if (!a) return EvalValue::error(a.error());
    const auto [rate, price, redemption] = a->numbers;
    if (a->settlement.serial >= a->maturity.serial || rate < 0 || !(price > 0) || !(redemption > 0))
        return EvalValue::error(Kind::Num);
    auto schedule = coupon_schedule(context, frame, *a, rate, redemption);
    if (!schedule) return EvalValue::error(schedule.error());
    const double f = coupons_per_year(a->frequency);
    const CouponRecord& r = schedule->record;
    if (r.coupons == 1) {
        const double e = r.period_days;
        const double c = schedule->coupon / 100;
        const double p = price / 100 + r.accrued_days / e * c;
        return finite_or_num((redemption / 100 + c - p) / p * f * e / (e - r.accrued_days));
    }
    auto solved = solve_yield(context, frame, -f, yield_solver_settings(context.options.financial_solver),
                              {schedule->flows, f, schedule->accrued, price});
    if (!solved) return EvalValue::error(solved.error());
    return finite_or_num(*solved);
}

}  // namespace gridmint::calculation::functions::securities
