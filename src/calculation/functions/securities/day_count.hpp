#pragma once

// Calendar arithmetic of the bond functions: day counts under the five day-count bases,
// the year basis, coupon periods stepped by months with an end-of-month rule, the coupon
// dates around a settlement, and the period sums of bonds with an odd first or last
// period. Everything works on calendar dates; actual-day counts use the 1900 serial
// numbering (with its fictitious 1900-02-29) whatever the workbook's date system.
//
// Kernels that walk periods answer a value, none ("no result": a date outside years 0 to
// 9999, which callers turn into "#NUM!") or an error (a cancellation seen in the walk).

#include <cstdint>
#include <expected>
#include <optional>

#include "calculation/cancellation.hpp"
#include "calculation/functions/date/serials.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions::securities {

using date::CivilDate;

enum class CouponFrequency : std::uint8_t { Annual = 0, SemiAnnual = 1, Quarterly = 2 };

enum class DayCountBasis : std::uint8_t {
    UsThirty360 = 0,
    ActualActual = 1,
    Actual360 = 2,
    Actual365 = 3,
    EuropeanThirty360 = 4,
};

template <class T>
using WalkResult = std::expected<std::optional<T>, CalculationErrorKind>;

std::int32_t months_per_period(CouponFrequency frequency);
double coupons_per_year(CouponFrequency frequency);

// Year, then month, then day.
bool is_before(const CivilDate& a, const CivilDate& b);
// True when the day is the last of its month (or beyond it).
bool is_month_end(const CivilDate& date);

// The 1900 serial numbering: 1900-01-00 is 0, 1900-02-29 is 60, 1900-03-01 is 61.
double serial_1900(const CivilDate& date);
double day_count(const CivilDate& start, const CivilDate& end);
double european_days_360(const CivilDate& start, const CivilDate& end);
double day_count_by_basis(const CivilDate& start, const CivilDate& end, DayCountBasis basis);
double year_basis(DayCountBasis basis, const CivilDate& start, const CivilDate& end);

// An upper bound of the quasi-coupon periods between two dates: the whole periods of
// their month distance (rounded down) plus 2; none below -2 periods.
std::optional<std::uint64_t> coupon_period_bound(const CivilDate& from, const CivilDate& to,
                                                 CouponFrequency frequency);

// The date moved by k months: the day is the month's last with `end_of_month`, else the
// date's day capped at the month's length. None outside years 0 to 9999.
std::optional<CivilDate> add_coupon_months(const CivilDate& date, std::int64_t k,
                                           bool end_of_month);

// The days of the coupon period starting at `date` and spanning k months.
std::optional<double> quasi_coupon_length(const CivilDate& date, std::int32_t k,
                                          DayCountBasis basis, CouponFrequency frequency,
                                          bool end_of_month);

double days_to_cutoff(const CivilDate& start, const CivilDate& end, const CivilDate& cutoff,
                      DayCountBasis basis);
double days_from_cutoff(const CivilDate& start, const CivilDate& end, const CivilDate& cutoff,
                        DayCountBasis basis);

struct CouponRecord {
    double accrued_days = 0;   // A: previous coupon date to settlement
    double days_to_next = 0;   // DSC: settlement to the next coupon date
    double period_days = 0;    // E: days of the coupon period
    std::int64_t coupons = 0;  // n: coupons from the next coupon date to maturity
    CivilDate previous{};      // PCD
    CivilDate next{};          // NCD
};

std::optional<CouponRecord> coupon_dates(const CivilDate& settlement, const CivilDate& maturity,
                                         CouponFrequency frequency, DayCountBasis basis,
                                         bool date1904);
double next_coupon_serial(const CouponRecord& record, bool date1904);
double previous_coupon_serial(const CouponRecord& record, bool date1904);

// The fraction of quasi-coupon periods (anchored at `anchor`) between start and end.
WalkResult<double> quasi_coupon_fraction(const CivilDate& start, const CivilDate& end,
                                         const CivilDate& anchor, CouponFrequency frequency,
                                         DayCountBasis basis,
                                         const CancellationCheck& cancellation);

struct OddLastSums {
    double accrued = 0;      // A
    double coupon = 0;       // DC
    double to_maturity = 0;  // DSC
};

WalkResult<OddLastSums> odd_last_period_sums(const CivilDate& last_interest,
                                             const CivilDate& settlement, const CivilDate& maturity,
                                             CouponFrequency frequency, DayCountBasis basis,
                                             const CancellationCheck& cancellation);

struct OddFirstSetup {
    double accrued = 0;          // A, in coupon periods
    double first_fraction = 0;   // DFC
    double to_first_coupon = 0;  // DSC
    std::int64_t coupons = 0;    // N: coupons from the first coupon to maturity
    bool long_first = false;     // the first period is longer than a regular one
};

WalkResult<OddFirstSetup> odd_first_period_setup(const CivilDate& issue,
                                                 const CivilDate& first_coupon,
                                                 const CivilDate& settlement,
                                                 const CivilDate& maturity,
                                                 CouponFrequency frequency, DayCountBasis basis,
                                                 const CancellationCheck& cancellation);

}  // namespace gridmint::calculation::functions::securities
