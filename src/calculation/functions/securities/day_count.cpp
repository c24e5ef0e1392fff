/*
 * Turns pairs of calendar dates into the day counts, period lengths and coupon dates that bond
 * formulas divide by one another. Schedules are built by moving a fixed date (maturity, first
 * coupon or last interest date) by whole coupon periods through add_coupon_months, and whether
 * that fixed date ends its month decides the day rule for the whole schedule. Spans are measured
 * by day_count_by_basis and divided by quasi_coupon_length under the same basis. The odd-period
 * functions walk period by period, polling for cancellation, and pass on none as soon as a step
 * leaves the supported years. Nothing is kept between calls except constant day numbers computed
 * on first use.
 */
#include "calculation/functions/securities/day_count.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/propagate.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions::securities {

namespace {

using date::days_from_civil;
using date::is_leap_year;
using date::month_length;

constexpr std::int32_t first_year = 0;
constexpr std::int32_t last_year = 9999;
constexpr std::uint32_t cancellation_poll_interval = 256;

// Returns a reference to one of its arguments, so the result must not outlive them or be read
// after they are reassigned. On equal dates both helpers return a.
const CivilDate& later(const CivilDate& a, const CivilDate& b) {
    return is_before(a, b) ? b : a;
}
const CivilDate& earlier(const CivilDate& a, const CivilDate& b) {
    return is_before(b, a) ? b : a;
}

// Counts the steps of a period walk and polls the cancellation check every 256th.
class WalkSteps {
public:
    // Keeps a reference, so the cancellation check must outlive the walk.
    explicit WalkSteps(const CancellationCheck& cancellation) : cancellation_(cancellation) {}
    // The increment comes first, so the first poll falls on step 256 and shorter walks never call
    // the check.
    bool cancelled() { return ++steps_ % cancellation_poll_interval == 0 && cancellation_(); }

private:
    const CancellationCheck& cancellation_;
    std::uint64_t steps_ = 0;
};

// Months are counted from 1 here, so the value is meaningful only as a difference between two
// dates, where the offset cancels out.
std::int64_t month_index(const CivilDate& date) {
    return std::int64_t{date.year} * 12 + date.month;
}

}  // namespace

std::int32_t months_per_period(CouponFrequency frequency) {
    switch (frequency) {
        case CouponFrequency::Annual:
            return 12;
        case CouponFrequency::SemiAnnual:
            return 6;
        case CouponFrequency::Quarterly:
            return 3;
    }
    // Reached only by a value outside the enumerators, which is treated as annual.
    return 12;
}

double coupons_per_year(CouponFrequency frequency) {
    return 12.0 / months_per_period(frequency);
}

// Compares the fields directly rather than serials, so 1900-01-00 and 1900-02-29 also sort in
// their places.
bool is_before(const CivilDate& a, const CivilDate& b) {
    return std::tie(a.year, a.month, a.day) < std::tie(b.year, b.month, b.day);
}

bool is_month_end(const CivilDate& date) {
    return date.day >= month_length(date.year, date.month);
}

// The fictitious leap day needs its own answer because no real day number matches it. Before March
// 1900 days count from 1899-12-31, so 1900-02-28 is 59; from March on the origin is one day
// earlier, so 1900-03-01 is 61 and 60 stays free. Dates before 1900 come out negative.
double serial_1900(const CivilDate& date) {
    if (date.year == 1900 && date.month == 2 && date.day == 29) return 60;
    const std::int64_t days = days_from_civil(date.year, date.month, date.day);
    static const std::int64_t march_first_1900 = days_from_civil(1900, 3, 1);
    static const std::int64_t before_1900 = days_from_civil(1899, 12, 31);
    static const std::int64_t late_origin = days_from_civil(1899, 12, 30);
    return static_cast<double>(days < march_first_1900 ? days - before_1900 : days - late_origin);
}

// Signed: negative when end precedes start. A span across the end of February 1900 includes the
// fictitious day, so 1900-02-28 to 1900-03-01 counts 2.
double day_count(const CivilDate& start, const CivilDate& end) {
    return serial_1900(end) - serial_1900(start);
}

// Day 31 counts as 30 at both ends. The month is cast to double before subtracting because months
// are unsigned and an earlier end month would wrap around. From 30 November to 28 February of the
// next year: 360 - 270 + 28 - 30 = 88.
double european_days_360(const CivilDate& start, const CivilDate& end) {
    return 360.0 * (end.year - start.year) + 30.0 * (static_cast<double>(end.month) - start.month) +
           std::min<double>(end.day, 30) - std::min<double>(start.day, 30);
}

double day_count_by_basis(const CivilDate& start, const CivilDate& end, DayCountBasis basis) {
    switch (basis) {
        case DayCountBasis::UsThirty360:
            return date::days_360(start, end);
        case DayCountBasis::EuropeanThirty360:
            return european_days_360(start, end);
        case DayCountBasis::ActualActual:
        case DayCountBasis::Actual360:
        case DayCountBasis::Actual365:
            return day_count(start, end);
    }
    return day_count(start, end);
}

double year_basis(DayCountBasis basis, const CivilDate& start, const CivilDate& end) {
    switch (basis) {
        case DayCountBasis::Actual365:
            return 365;
        case DayCountBasis::ActualActual:
            break;
        default:
            return 360;
    }
    auto year_days = [](std::int64_t year) { return is_leap_year(year) ? 366.0 : 365.0; };
    if (start.year == end.year) return year_days(start.year);
    // Comparing month and day tells whether end falls no later than the first anniversary of
    // start, so a span of up to one year is handled apart from longer ones.
    const bool before_anniversary =
        std::tie(end.month, end.day) <= std::tie(start.month, start.day);
    if (end.year == start.year + 1 && before_anniversary) {
        // A span this short gets 366 only if it contains a 29 February, either in the start year
        // on or after start, or in the end year on or before end. From 2023-03-01, an end of
        // 2024-02-28 gives 365 and 2024-02-29 gives 366.
        const bool start_holds = is_leap_year(start.year) &&
                                 std::tie(start.month, start.day) <= std::make_tuple(2u, 29u);
        const bool end_holds =
            is_leap_year(end.year) && std::tie(end.month, end.day) >= std::make_tuple(2u, 29u);
        return start_holds || end_holds ? 366 : 365;
    }
    // Longer spans use the average length of all calendar years touched, both end years counted in
    // full. 2023 to 2025 gives (365 + 366 + 365) / 3, about 365.33.
    const double years = static_cast<double>(end.year) - start.year + 1;
    double total = 0;
    for (std::int64_t year = start.year; year <= end.year; ++year) total += year_days(year);
    return total / years;  // 0 / 0 or 0 / negative when end's year precedes start's
}

std::optional<std::uint64_t> coupon_period_bound(const CivilDate& from, const CivilDate& to,
                                                 CouponFrequency frequency) {
    const std::int64_t months = month_index(to) - month_index(from);
    const std::int64_t per = months_per_period(frequency);
    std::int64_t q = months / per;
    // Division truncates toward zero, so a negative remainder needs one more step down to round to
    // the floor: -7 months at 6 per period gives -2, not -1.
    if (months % per != 0 && months < 0) --q;
    // Checked before the cast, since a negative sum would become a huge unsigned bound. The 2
    // added below leaves room for the partly covered periods at either end.
    if (q < -2) return std::nullopt;
    return static_cast<std::uint64_t>(q + 2);
}

std::optional<CivilDate> add_coupon_months(const CivilDate& date, std::int64_t k,
                                           bool end_of_month) {
    // A zero shift returns the date untouched: no year check, and no move to the month's end even
    // with end_of_month.
    if (k == 0) return date;
    std::int64_t index = 0;
    // The month is made zero-based so that division by 12 splits the index into year and month. A
    // shift too large for 64 bits answers none instead of overflowing.
    if (__builtin_add_overflow(std::int64_t{date.year} * 12 + date.month - 1, k, &index))
        return std::nullopt;
    std::int64_t year = index / 12;
    std::int64_t month = index % 12;
    // Remainders of negative numbers are negative. Without this, index -1 would give year 0 with
    // month -1 and pass the year check below; corrected, it is December of year -1 and is
    // rejected.
    if (month < 0) {
        month += 12;
        --year;
    }
    if (year < first_year || year > last_year) return std::nullopt;
    CivilDate moved{static_cast<std::int32_t>(year), static_cast<std::uint32_t>(month + 1), 0};
    const std::uint32_t length = month_length(moved.year, moved.month);
    // The flag decides whether a short month loses the month-end day: 2023-02-28 plus 6 months is
    // 31 August with it and 28 August without.
    moved.day = end_of_month ? length : std::min(date.day, length);
    return moved;
}

// Only actual/actual looks at the date and k, and only it can answer none. The other bases use a
// nominal length from the frequency alone: a half year is 182.5 days under actual/365 and 180
// under the 360-day bases.
std::optional<double> quasi_coupon_length(const CivilDate& date, std::int32_t k,
                                          DayCountBasis basis, CouponFrequency frequency,
                                          bool end_of_month) {
    switch (basis) {
        case DayCountBasis::ActualActual: {
            auto shifted = add_coupon_months(date, k, end_of_month);
            if (!shifted) return std::nullopt;
            return day_count(date, *shifted);
        }
        case DayCountBasis::Actual365:
            return 365 / coupons_per_year(frequency);
        default:
            return 360 / coupons_per_year(frequency);
    }
}

// Measures the part of the span from start to end that lies before the cutoff, and is 0 when start
// is on or after it. days_from_cutoff measures the part after it; odd_last_period_sums uses the
// pair to split each period at settlement.
double days_to_cutoff(const CivilDate& start, const CivilDate& end, const CivilDate& cutoff,
                      DayCountBasis basis) {
    if (!is_before(start, cutoff)) return 0;
    return day_count_by_basis(start, earlier(end, cutoff), basis);
}

double days_from_cutoff(const CivilDate& start, const CivilDate& end, const CivilDate& cutoff,
                        DayCountBasis basis) {
    // With start before the cutoff, counting begins at the cutoff, and a span that ends by then
    // contributes nothing. Otherwise the whole span counts.
    if (is_before(start, cutoff))
        return is_before(cutoff, end) ? day_count_by_basis(cutoff, end, basis) : 0;
    return day_count_by_basis(start, end, basis);
}

std::optional<CouponRecord> coupon_dates(const CivilDate& settlement, const CivilDate& maturity,
                                         CouponFrequency frequency, DayCountBasis basis,
                                         bool date1904) {
    const std::int64_t per = months_per_period(frequency);
    const std::int64_t months = month_index(maturity) - month_index(settlement);
    // Whole periods from settlement to maturity by month distance, rounded down. Days are ignored
    // here, so the count may be one short until the candidate date is compared below.
    std::int64_t p = months / per;
    if (months % per != 0 && months < 0) --p;
    const bool end_of_month = is_month_end(maturity);
    auto candidate = add_coupon_months(maturity, -p * per, end_of_month);
    if (!candidate) return std::nullopt;
    CouponRecord record;
    // Settlement 2024-01-20 and maturity 2025-09-15, twice a year: 20 months give p = 3 and
    // candidate 2024-03-15. Settlement is earlier, so coupons is 4, previous 2023-09-15 and next
    // 2024-03-15. When settlement falls on a coupon date the candidate is not after it, p stands,
    // and previous is settlement itself.
    record.coupons = is_before(settlement, *candidate) ? p + 1 : p;
    auto previous = add_coupon_months(maturity, -record.coupons * per, end_of_month);
    if (!previous) return std::nullopt;
    record.previous = *previous;
    // The last coupon date is maturity itself. Stepping forward from previous could lose its day:
    // maturity 30 August has its previous coupon on 28 February in a common year, and six months
    // later is 28 August.
    if (record.coupons == 1) {
        record.next = maturity;
    } else {
        auto next = add_coupon_months(*previous, per, end_of_month);
        if (!next) return std::nullopt;
        record.next = *next;
    }
    // In the 1900 system the accrual cannot start before the system's first day.
    CivilDate accrual_start = record.previous;
    // Day 0 is serial 0, the same floor previous_coupon_serial applies. Only accrued_days uses the
    // limited date; record.previous and the actual/actual period length keep the real one.
    if (!date1904 && is_before(accrual_start, CivilDate{1900, 1, 1}))
        accrual_start = CivilDate{1900, 1, 0};
    const double f = coupons_per_year(frequency);
    switch (basis) {
        case DayCountBasis::ActualActual:
        case DayCountBasis::Actual360:
        case DayCountBasis::Actual365:
            record.accrued_days = day_count(accrual_start, settlement);
            record.days_to_next = day_count(settlement, record.next);
            // Only actual/actual measures the period between its two coupon dates. Under the other
            // two, accrued_days plus days_to_next need not equal period_days.
            record.period_days = basis == DayCountBasis::ActualActual
                                     ? day_count(record.previous, record.next)
                                 : basis == DayCountBasis::Actual360 ? 360 / f
                                                                     : 365 / f;
            break;
        case DayCountBasis::UsThirty360:
            record.accrued_days = date::days_360(accrual_start, settlement);
            record.days_to_next = date::days_360(settlement, record.next);
            record.period_days = 360 / f;
            break;
        case DayCountBasis::EuropeanThirty360:
            record.accrued_days = european_days_360(accrual_start, settlement);
            record.days_to_next = european_days_360(settlement, record.next);
            record.period_days = 360 / f;
            break;
    }
    return record;
}

namespace {

// Counts from 1904-01-01 as 0 in the 1904 system, with no fictitious leap day to skip. Earlier
// dates give negative serials.
double system_serial(const CivilDate& date, bool date1904) {
    if (!date1904) return serial_1900(date);
    static const std::int64_t origin = days_from_civil(1904, 1, 1);
    return static_cast<double>(days_from_civil(date.year, date.month, date.day) - origin);
}

}  // namespace

double next_coupon_serial(const CouponRecord& record, bool date1904) {
    return system_serial(record.next, date1904);
}

double previous_coupon_serial(const CouponRecord& record, bool date1904) {
    if (!date1904 && is_before(record.previous, CivilDate{1900, 1, 1})) return 0;
    return system_serial(record.previous, date1904);
}

// Cuts the span from start to end at the quasi-coupon dates and adds each piece as a share of its
// own period. Needs start <= end <= anchor, and answers none otherwise. Semi-annual 30/360 from
// 2023-11-15 to an end and anchor of 2024-07-15: 60 / 180 up to 2024-01-15, then one whole period,
// about 1.333.
WalkResult<double> quasi_coupon_fraction(const CivilDate& start, const CivilDate& end,
                                         const CivilDate& anchor, CouponFrequency frequency,
                                         DayCountBasis basis,
                                         const CancellationCheck& cancellation) {
    if (start == end) return 0.0;
    if (is_before(end, start) || is_before(anchor, end)) return std::nullopt;
    const std::int32_t per = months_per_period(frequency);
    const bool end_of_month = is_month_end(anchor);
    // One counter serves both loops, so the polling interval runs on from the backward walk into
    // the forward one.
    WalkSteps steps(cancellation);
    // Back from the anchor to the first quasi-coupon date on or before start.
    CivilDate upper = anchor;
    CivilDate lower{};
    while (true) {
        if (steps.cancelled()) return std::unexpected(iteration_limit_error);
        auto stepped = add_coupon_months(upper, -per, end_of_month);
        if (!stepped) return std::nullopt;
        // Stops at the first date not after start, which leaves lower <= start < upper for the
        // forward walk.
        if (!is_before(start, *stepped)) {
            lower = *stepped;
            break;
        }
        upper = *stepped;
    }
    double fraction = 0;
    while (true) {
        if (steps.cancelled()) return std::unexpected(iteration_limit_error);
        auto length = quasi_coupon_length(lower, per, basis, frequency, end_of_month);
        if (!length) return std::nullopt;
        // These may refer to lower and upper themselves, so they must not be read once those are
        // advanced at the end of the pass.
        const CivilDate& from = later(lower, start);
        const CivilDate& to = earlier(upper, end);
        // A whole quasi-coupon period is one period, whatever its days under the basis
        // (181 actual days against the 180 of an actual/360 half year).
        if (from == lower && to == upper)
            fraction += 1;
        else if (is_before(from, to))
            fraction += day_count_by_basis(from, to, basis) / *length;
        // Tested before stepping, so reaching end never requires a further quasi-coupon date,
        // which might lie beyond the last supported year.
        if (!is_before(upper, end)) return fraction;
        lower = upper;
        auto stepped = add_coupon_months(upper, per, end_of_month);
        if (!stepped) return std::nullopt;
        upper = *stepped;
    }
}

WalkResult<OddLastSums> odd_last_period_sums(const CivilDate& last_interest,
                                             const CivilDate& settlement, const CivilDate& maturity,
                                             CouponFrequency frequency, DayCountBasis given_basis,
                                             const CancellationCheck& cancellation) {
    // The actual-day bases measure the odd last period as actual/actual does: actual days
    // over the actual days of each quasi-coupon period.
    const DayCountBasis basis =
        given_basis == DayCountBasis::Actual360 || given_basis == DayCountBasis::Actual365
            ? DayCountBasis::ActualActual
            : given_basis;
    const std::int32_t per = months_per_period(frequency);
    const bool end_of_month = is_month_end(last_interest);
    WalkSteps steps(cancellation);
    OddLastSums sums;
    CivilDate start = last_interest;
    // Each pass covers one regular period, the last one cut at maturity but still divided by its
    // full length. Semi-annual 30/360 with last interest 2024-01-15, settlement 2024-03-15 and
    // maturity 2024-10-15: coupon is 1 + 90/180 = 1.5, accrued 60/180, and to_maturity 120/180 +
    // 90/180, about 1.167.
    while (true) {
        if (steps.cancelled()) return std::unexpected(iteration_limit_error);
        auto next = add_coupon_months(start, per, end_of_month);
        if (!next) return std::nullopt;
        const CivilDate end = earlier(*next, maturity);
        auto length = quasi_coupon_length(start, per, basis, frequency, end_of_month);
        if (!length) return std::nullopt;
        sums.coupon += day_count_by_basis(start, end, basis) / *length;
        sums.accrued += days_to_cutoff(start, end, settlement, basis) / *length;
        sums.to_maturity += days_from_cutoff(start, end, settlement, basis) / *length;
        if (!is_before(end, maturity)) return sums;
        start = end;
    }
}

WalkResult<OddFirstSetup> odd_first_period_setup(const CivilDate& issue,
                                                 const CivilDate& first_coupon,
                                                 const CivilDate& settlement,
                                                 const CivilDate& maturity,
                                                 CouponFrequency frequency, DayCountBasis basis,
                                                 const CancellationCheck& cancellation) {
    OddFirstSetup setup;
    // Entry i of targets receives the fraction for entry i of spans, so both lists must stay in
    // the same order.
    double* targets[] = {&setup.first_fraction, &setup.accrued, &setup.to_first_coupon};
    const CivilDate* spans[][2] = {
        {&issue, &first_coupon}, {&issue, &settlement}, {&settlement, &first_coupon}};
    for (std::size_t i = 0; i < 3; ++i) {
        GRIDMINT_TRY_BIND(fraction, quasi_coupon_fraction(*spans[i][0], *spans[i][1], first_coupon,
                                                          frequency, basis, cancellation));
        // None also arises from dates out of order, so a result requires issue <= settlement <=
        // first_coupon. Equal dates are accepted and give a fraction of 0.
        if (!*fraction) return std::nullopt;
        *targets[i] = **fraction;
    }
    const std::int32_t per = months_per_period(frequency);
    auto regular_start = add_coupon_months(first_coupon, -per, is_month_end(first_coupon));
    if (!regular_start) return std::nullopt;
    // Whole periods by month distance, plus 1 because the first coupon itself counts; days are
    // ignored. First coupon 2024-03-15 and maturity 2026-09-15, twice a year: 30 / 6 + 1 = 6.
    setup.coupons = ((std::int64_t{maturity.year} - first_coupon.year) * 12 -
                     std::int64_t{first_coupon.month} + maturity.month) /
                        per +
                    1;
    // A regular first period would begin one period before the first coupon, so an issue date
    // before that makes it long; an issue exactly on it does not.
    setup.long_first = is_before(issue, *regular_start);
    return setup;
}

}  // namespace gridmint::calculation::functions::securities
