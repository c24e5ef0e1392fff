#include "calculation/functions/securities/coupon_bonds.hpp"

#include <cmath>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/securities/odd_period.hpp"
#include "calculation/functions/securities/yield_solver.hpp"

namespace gridmint::calculation::functions::securities {

namespace {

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

std::expected<BondArguments, Kind> read_bond_arguments(ArgumentView& arguments,
                                                       std::size_t numbers) {
    BondArguments out{};
    GRIDMINT_TRY_BIND(settlement, date_argument(arguments, 0));
    out.settlement = *settlement;
    GRIDMINT_TRY_BIND(maturity, date_argument(arguments, 1));
    out.maturity = *maturity;
    for (std::size_t i = 0; i < numbers; ++i) {
        GRIDMINT_TRY_BIND(value, arguments.number(2 + i));
        out.numbers[i] = *value;
    }
    GRIDMINT_TRY_BIND(frequency, parse_frequency_argument(arguments, 2 + numbers));
    out.frequency = *frequency;
    GRIDMINT_TRY_BIND(basis, parse_basis_argument(arguments, 3 + numbers));
    out.basis = *basis;
    return out;
}

// The up-front charge of a walk over the coupon periods between two dates.
std::optional<Kind> charge_periods_between(const EvaluationContext& context,
                                           const EvaluationFrame& frame, const CivilDate& from,
                                           const CivilDate& to, CouponFrequency frequency) {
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

std::expected<CouponSchedule, Kind> coupon_schedule(const EvaluationContext& context,
                                                    const EvaluationFrame& frame,
                                                    const BondArguments& a, double rate,
                                                    double redemption) {
    if (auto failure =
            charge_periods_between(context, frame, a.settlement.date, a.maturity.date, a.frequency))
        return std::unexpected(*failure);
    auto record =
        coupon_dates(a.settlement.date, a.maturity.date, a.frequency, a.basis, date1904(context));
    if (!record) return std::unexpected(Kind::Num);
    if (!date1904(context) && record->previous.year < 1900) return std::unexpected(Kind::Num);
    CouponSchedule schedule{{}, *record, 100 * rate / coupons_per_year(a.frequency), 0};
    const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(record->coupons, 0));
    schedule.flows.reserve(n);
    // Under actual/360 and actual/365 the period's nominal length E does not match its
    // actual days; the time to the next coupon is what E leaves after the accrued days.
    const bool nominal_period =
        a.basis == DayCountBasis::Actual360 || a.basis == DayCountBasis::Actual365;
    const double to_next =
        nominal_period ? record->period_days - record->accrued_days : record->days_to_next;
    const double first = to_next / record->period_days;
    for (std::uint64_t k = 1; k <= n; ++k) {
        if (k % poll_interval == 0 && frame.cancellation())
            return std::unexpected(iteration_limit_error);
        const double amount = k == n ? schedule.coupon + redemption : schedule.coupon;
        schedule.flows.push_back({first + static_cast<double>(k - 1), amount});
    }
    schedule.accrued = schedule.coupon * record->accrued_days / record->period_days;
    return schedule;
}

// The coupon periods of ACCRINT from issue to settlement. Q(k) is the first interest
// date moved k periods, each computed from the first interest date with its end-of-month
// rule (k < 0 before it); P = Q(-1) opens the period that the first interest closes, and
// its length E measures every partial period but the one that holds the issue.
class AccrualPeriods {
public:
    AccrualPeriods(const CivilDate& first_interest, CouponFrequency frequency, DayCountBasis basis)
        : first_interest_(first_interest),
          months_(months_per_period(frequency)),
          end_of_month_(is_month_end(first_interest)),
          frequency_(frequency),
          basis_(basis) {}

    std::optional<CivilDate> at(std::int64_t k) const {
        return add_coupon_months(first_interest_, k * months_, end_of_month_);
    }

    // The days of [from, to], two neighbouring quasi-coupon dates.
    double length(const CivilDate& from, const CivilDate& to) const {
        switch (basis_) {
            case DayCountBasis::ActualActual:
                return day_count(from, to);
            case DayCountBasis::Actual365:
                return 365 / coupons_per_year(frequency_);
            default:
                return 360 / coupons_per_year(frequency_);
        }
    }

    double days(const CivilDate& from, const CivilDate& to) const {
        return day_count_by_basis(from, to, basis_);
    }

    // The k with Q(k - 1) < date <= Q(k): from the months between the dates, then moved
    // over a day-of-month difference. None when a date leaves years 0 to 9999.
    std::optional<std::int64_t> index_on_or_after(const CivilDate& date) const {
        const std::int64_t months =
            (std::int64_t{date.year} * 12 + date.month) -
            (std::int64_t{first_interest_.year} * 12 + first_interest_.month);
        std::int64_t k = months / months_ + (months % months_ > 0 ? 1 : 0);
        while (true) {
            auto q = at(k);
            if (!q) return std::nullopt;
            if (!is_before(*q, date)) break;
            ++k;
        }
        while (true) {
            auto q = at(k - 1);
            if (!q) return std::nullopt;
            if (is_before(*q, date)) return k;
            --k;
        }
    }

private:
    CivilDate first_interest_;
    std::int32_t months_;
    bool end_of_month_;
    CouponFrequency frequency_;
    DayCountBasis basis_;
};

// The periods S of par x rate / frequency x S. With calc_method FALSE (`from_issue`
// clear) the whole periods between the one that holds the issue and P are left out, and
// the accrual past the first interest date is measured from P as if P's period went on.
std::expected<double, Kind> accrint_periods(const CivilDate& issue, const CivilDate& first_interest,
                                            const CivilDate& settlement, CouponFrequency frequency,
                                            DayCountBasis basis, bool from_issue) {
    const AccrualPeriods q(first_interest, frequency, basis);
    auto p = q.at(-1);
    if (!p) return std::unexpected(Kind::Num);
    const double e = q.length(*p, first_interest);
    double before_p = 0;      // issue to P, whole periods included
    double issue_period = 0;  // the share of the period that holds the issue
    if (!is_before(issue, *p)) {
        before_p = issue_period = -q.days(*p, issue) / e;
    } else {
        auto k = q.index_on_or_after(issue);
        if (!k) return std::unexpected(Kind::Num);
        auto opening = q.at(*k - 1);
        auto closing = q.at(*k);
        if (!opening || !closing) return std::unexpected(Kind::Num);
        issue_period = q.days(issue, *closing) / q.length(*opening, *closing);
        before_p = issue_period + static_cast<double>(-1 - *k);
    }
    if (!is_before(first_interest, settlement) || !from_issue)
        return (from_issue ? before_p : issue_period) + q.days(*p, settlement) / e;
    auto after = q.index_on_or_after(settlement);
    if (!after) return std::unexpected(Kind::Num);
    const std::int64_t j = *after - 1;  // Q(j) is the last date before settlement
    auto last = q.at(j);
    if (!last) return std::unexpected(Kind::Num);
    return before_p + static_cast<double>(j + 1) + q.days(*last, settlement) / e;
}

}  // namespace

EvalValue evaluate_accrint(ArgumentView& arguments) {
    const EvaluationContext& context = arguments.context();
    const EvaluationFrame& frame = arguments.frame();
    DateArgument dates[3];
    for (std::size_t i = 0; i < 3; ++i) {
        auto d = date_argument(arguments, i);
        if (!d) return EvalValue::error(d.error());
        dates[i] = *d;
    }
    const auto& [issue, first_interest, settlement] = dates;
    auto rate = arguments.number(3);
    if (!rate) return EvalValue::error(rate.error());
    double par = default_par;
    if (arguments.given(4)) {
        auto value = arguments.number(4);
        if (!value) return EvalValue::error(value.error());
        par = *value;
    }
    auto frequency = parse_frequency_argument(arguments, 5);
    if (!frequency) return EvalValue::error(frequency.error());
    auto basis = parse_basis_argument(arguments, 6);
    if (!basis) return EvalValue::error(basis.error());
    bool from_issue = true;
    if (arguments.given(7)) {
        auto value = arguments.number(7);
        if (!value) return EvalValue::error(value.error());
        from_issue = *value != 0;
    }
    if (issue.serial >= settlement.serial || !(*rate > 0) || !(par > 0))
        return EvalValue::error(Kind::Num);
    // The periods from issue on are paid for as the other coupon functions pay for theirs,
    // though accrint_periods finds its few dates by month arithmetic without a walk.
    const CivilDate& walk_end =
        is_before(first_interest.date, settlement.date) ? settlement.date : first_interest.date;
    if (auto failure = charge_periods_between(context, frame, issue.date, walk_end, *frequency))
        return EvalValue::error(*failure);
    auto periods = accrint_periods(issue.date, first_interest.date, settlement.date, *frequency,
                                   *basis, from_issue);
    if (!periods) return EvalValue::error(periods.error());
    return finite_or_num(par * *rate / coupons_per_year(*frequency) * *periods);
}

EvalValue evaluate_coupon_function(ArgumentView& arguments, CouponMode mode) {
    const EvaluationContext& context = arguments.context();
    auto a = read_bond_arguments(arguments, 0);
    if (!a) return EvalValue::error(a.error());
    if (a->settlement.serial >= a->maturity.serial) return EvalValue::error(Kind::Num);
    const bool system1904 = date1904(context);
    auto record =
        coupon_dates(a->settlement.date, a->maturity.date, a->frequency, a->basis, system1904);
    if (!record) return EvalValue::error(Kind::Num);
    const double largest = date::largest_serial(context.workbook->date_system());
    auto serial_result = [&](double serial, bool may_precede_system) {
        if ((serial < 0 && !may_precede_system) || serial > largest)
            return EvalValue::error(Kind::Num);
        return EvalValue::number(serial);
    };
    switch (mode) {
        case CouponMode::DaysBeforeSettlement:
            return finite_or_num(record->accrued_days);
        case CouponMode::PeriodDays:
            return finite_or_num(record->period_days);
        case CouponMode::DaysToNext:
            return finite_or_num(record->days_to_next);
        case CouponMode::Count:
            return EvalValue::number(static_cast<double>(record->coupons));
        case CouponMode::NextDate:
            return serial_result(next_coupon_serial(*record, system1904), false);
        case CouponMode::PreviousDate: {
            // A previous coupon date before the system's first day converts without the
            // range check (0 in the 1900 system, a negative serial in the 1904 system).
            const CivilDate first_day = system1904 ? CivilDate{1904, 1, 1} : CivilDate{1900, 1, 1};
            return serial_result(previous_coupon_serial(*record, system1904),
                                 is_before(record->previous, first_day));
        }
    }
    return EvalValue::error(Kind::Unsupported);
}

EvalValue evaluate_duration(ArgumentView& arguments, bool modified) {
    const EvaluationContext& context = arguments.context();
    const EvaluationFrame& frame = arguments.frame();
    auto a = read_bond_arguments(arguments, 2);
    if (!a) return EvalValue::error(a.error());
    const auto [coupon, yield, unused] = a->numbers;
    if (a->settlement.serial >= a->maturity.serial || coupon < 0 || yield < 0)
        return EvalValue::error(Kind::Num);
    auto schedule = coupon_schedule(context, frame, *a, coupon, 100);
    if (!schedule) return EvalValue::error(schedule.error());
    const double f = coupons_per_year(a->frequency);
    auto sums = discount_cash_flows(schedule->flows, frame, f, yield);
    if (!sums) return EvalValue::error(sums.error());
    const double duration = sums->weighted / f / sums->present_value;
    return finite_or_num(modified ? duration / (1 + yield / f) : duration);
}

EvalValue evaluate_price(ArgumentView& arguments) {
    const EvaluationContext& context = arguments.context();
    const EvaluationFrame& frame = arguments.frame();
    auto a = read_bond_arguments(arguments, 3);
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

EvalValue evaluate_yield(ArgumentView& arguments) {
    const EvaluationContext& context = arguments.context();
    const EvaluationFrame& frame = arguments.frame();
    auto a = read_bond_arguments(arguments, 3);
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
    auto solved =
        solve_yield(context, frame, -f, yield_solver_settings(context.options.financial_solver),
                    {schedule->flows, f, schedule->accrued, price});
    if (!solved) return EvalValue::error(solved.error());
    return finite_or_num(*solved);
}

}  // namespace gridmint::calculation::functions::securities
