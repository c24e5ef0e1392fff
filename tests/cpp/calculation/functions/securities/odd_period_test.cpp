/*
 * Checks bond arithmetic in layers, from day counts and coupon schedules up to the ODDFPRICE,
 * ODDFYIELD, ODDLPRICE and ODDLYIELD formulas built on such quantities. The lower layers are
 * called directly with civil dates, and the formulas are evaluated in a FormulaBook with date
 * serials. Much of the data reuses one set of dates around the half year from 2024-01-01 to
 * 2024-07-01, so a fraction checked in one test can be traced into a price in the next. Error
 * order and iteration limits are checked last.
 */
#include "calculation/functions/securities/odd_period.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calculation/functions/function_test_support.hpp"
#include "calculation/functions/securities/day_count.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using namespace gridmint::calculation::functions::securities;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;
using Basis = DayCountBasis;
using Frequency = CouponFrequency;

// Passed to the helpers that take a cancellation check, in tests that do not exercise cancelling.
const CancellationCheck never = CancellationCheck::never();

TEST(DayCounts, BasesAndYearLengths) {
    EXPECT_EQ(day_count({1900, 2, 28}, {1900, 3, 1}), 2);  // the fictitious 1900-02-29 counts
    // Day 0 of January 1900 is a valid input and stands for serial 0, so the count equals the
    // serial of 1900-03-01, which is 61.
    EXPECT_EQ(day_count({1900, 1, 0}, {1900, 3, 1}), 61);
    // The US rule moves the end of February to day 30, and then the 31st to 30 as well, giving 30
    // days. The European rule keeps day 28 and only lowers the 31st, giving 30 + 2 = 32.
    EXPECT_EQ(day_count_by_basis({2023, 2, 28}, {2023, 3, 31}, Basis::UsThirty360), 30);
    EXPECT_EQ(day_count_by_basis({2023, 2, 28}, {2023, 3, 31}, Basis::EuropeanThirty360), 32);
    EXPECT_EQ(day_count_by_basis({2023, 2, 28}, {2023, 3, 31}, Basis::Actual360), 31);
    struct YearCase {
        Basis basis;
        CivilDate start, end;
        double days;
    };
    // Under actual/actual, a span of up to one year takes 365 or 366 days, depending on the leap
    // day. A longer span averages the lengths of the calendar years it touches: 2023 and 2024 give
    // (365 + 366) / 2 = 365.5, even when the end is only one day past the anniversary.
    const std::vector<YearCase> cases = {
        {Basis::ActualActual, {2023, 3, 1}, {2024, 2, 28}, 365},
        {Basis::ActualActual, {2023, 3, 1}, {2024, 3, 1}, 366},    // February 29 inside
        {Basis::ActualActual, {2023, 3, 1}, {2024, 3, 2}, 365.5},  // past the anniversary: average
        {Basis::ActualActual, {2024, 1, 5}, {2024, 9, 1}, 366},
        {Basis::ActualActual, {2024, 2, 1}, {2025, 1, 1}, 366},
        {Basis::ActualActual, {2022, 1, 1}, {2024, 1, 1}, (365.0 + 365 + 366) / 3},
        {Basis::Actual365, {2024, 1, 1}, {2024, 2, 1}, 365},
        {Basis::UsThirty360, {2024, 1, 1}, {2024, 2, 1}, 360},
        {Basis::EuropeanThirty360, {2024, 1, 1}, {2024, 2, 1}, 360},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(year_basis(c.basis, c.start, c.end), c.days) << c.start.year;
    // An end in an earlier year than the start gives NaN. NaN compares unequal even to itself, so
    // it has to be detected with isnan.
    EXPECT_TRUE(std::isnan(year_basis(Basis::ActualActual, {2024, 1, 1}, {2023, 1, 1})));
}

TEST(CouponSchedules, SteppingAndCouponDates) {
    // Without the month-end flag a day lowered by a short month stays lowered.
    auto q1 = add_coupon_months({2023, 8, 30}, -3, false);
    // Each step starts from the previous result, not from the first date. The 30th falls to
    // February 28 here, and the next step therefore lands on November 28.
    auto q2 = add_coupon_months(*q1, -3, false);
    auto q3 = add_coupon_months(*q2, -3, false);
    EXPECT_EQ(*q1, (CivilDate{2023, 5, 30}));
    EXPECT_EQ(*q2, (CivilDate{2023, 2, 28}));
    EXPECT_EQ(*q3, (CivilDate{2022, 11, 28}));
    // With the month-end flag the day is raised to the last of the target month, so April 30
    // becomes October 31 and not October 30.
    EXPECT_EQ(add_coupon_months({2024, 4, 30}, 6, true), (CivilDate{2024, 10, 31}));
    // Stepping past year 9999, or below year 0 in the next check, gives nullopt instead of a
    // wrapped date.
    EXPECT_EQ(add_coupon_months({9999, 12, 1}, 1, false), std::nullopt);
    EXPECT_EQ(add_coupon_months({0, 1, 1}, -1, false), std::nullopt);
    // The bound is the whole months divided by the months per period, plus 2: 18 / 6 + 2 = 5. It
    // is an upper bound, not the number of coupons. Reversed dates have no bound.
    EXPECT_EQ(coupon_period_bound({2024, 1, 1}, {2025, 7, 1}, Frequency::SemiAnnual), 5u);
    EXPECT_EQ(coupon_period_bound({2024, 1, 1}, {2023, 1, 1}, Frequency::Quarterly), std::nullopt);

    auto quarterly = coupon_dates({2024, 3, 15}, {2024, 8, 30}, Frequency::Quarterly,
                                  Basis::ActualActual, false);
    ASSERT_TRUE(quarterly);
    EXPECT_EQ(quarterly->coupons, 2);
    // Six months before August 30 would be February 30, so the day drops to 29. The next date
    // keeps that lowered day and is May 29, not May 30. The counts follow from these dates: 15
    // days from February 29 to March 15 and 90 to May 29.
    EXPECT_EQ(quarterly->previous, (CivilDate{2024, 2, 29}));
    EXPECT_EQ(quarterly->next, (CivilDate{2024, 5, 29}));
    EXPECT_EQ(quarterly->accrued_days, 15);
    EXPECT_EQ(quarterly->period_days, 90);

    auto month_end = coupon_dates({2024, 1, 15}, {2024, 6, 30}, Frequency::SemiAnnual,
                                  Basis::UsThirty360, false);
    ASSERT_TRUE(month_end);
    EXPECT_EQ(month_end->coupons, 1);
    // The maturity is the last day of June, so the schedule stays on month ends and the previous
    // date is the 31st, not the 30th.
    EXPECT_EQ(month_end->previous, (CivilDate{2023, 12, 31}));
    EXPECT_EQ(month_end->next, (CivilDate{2024, 6, 30}));
    EXPECT_EQ(month_end->period_days, 180);
    EXPECT_EQ(next_coupon_serial(*month_end, false), 45473);
    // Serials in the 1904 system are 1462 lower than in the 1900 system for the same date, and the
    // boolean argument selects that system.
    EXPECT_EQ(previous_coupon_serial(*month_end, true), 45291 - 1462);

    // A previous coupon date in 1899 accrues from 1900-01-00 in the 1900 system.
    auto early = coupon_dates({1900, 1, 10}, {1900, 6, 1}, Frequency::SemiAnnual,
                              Basis::ActualActual, false);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->previous, (CivilDate{1899, 12, 1}));
    EXPECT_EQ(early->accrued_days, 10);
    EXPECT_EQ(previous_coupon_serial(*early, false), 0);
    auto early1904 =
        coupon_dates({1900, 1, 10}, {1900, 6, 1}, Frequency::SemiAnnual, Basis::ActualActual, true);
    // The 1904 system does not cut the accrual off at the start of 1900, so it runs from the real
    // previous date: 31 days to January 1 and 9 more to January 10.
    EXPECT_EQ(early1904->accrued_days, 40);
}

TEST(CouponSchedules, QuasiCouponFractionsAndOddLastSums) {
    // The arguments are the start, the end and the coupon date that anchors the quasi-coupon
    // periods. An empty span is a valid fraction of 0, while a start after the end, or an end
    // after the coupon date, gives no value.
    EXPECT_EQ(quasi_coupon_fraction({2024, 1, 1}, {2024, 1, 1}, {2024, 7, 1}, Frequency::SemiAnnual,
                                    Basis::UsThirty360, never),
              0.0);
    EXPECT_EQ(quasi_coupon_fraction({2024, 2, 1}, {2024, 1, 1}, {2024, 7, 1}, Frequency::SemiAnnual,
                                    Basis::UsThirty360, never),
              std::nullopt);
    EXPECT_EQ(quasi_coupon_fraction({2024, 1, 1}, {2024, 8, 1}, {2024, 7, 1}, Frequency::SemiAnnual,
                                    Basis::UsThirty360, never),
              std::nullopt);
    // A whole quasi-coupon period is one period under every basis: 182 actual days are
    // not 182 / 180 of an actual/360 half year.
    for (Basis basis : {Basis::UsThirty360, Basis::ActualActual, Basis::Actual360, Basis::Actual365,
                        Basis::EuropeanThirty360}) {
        auto whole = quasi_coupon_fraction({2024, 1, 1}, {2024, 7, 1}, {2024, 7, 1},
                                           Frequency::SemiAnnual, basis, never);
        // The result is nested, so both layers must be tested before **whole is read. The other
        // helpers in this test that return a nested result need the same pair of checks.
        ASSERT_TRUE(whole && *whole);
        // Compared exactly, because a whole period has to count as 1 and not as a quotient of day
        // counts that comes close to it.
        EXPECT_EQ(**whole, 1.0) << static_cast<int>(basis);
    }
    // A long first period: 76 days of the period before the regular one, then a whole one.
    auto long_first = quasi_coupon_fraction({2023, 10, 15}, {2024, 7, 1}, {2024, 7, 1},
                                            Frequency::SemiAnnual, Basis::UsThirty360, never);
    ASSERT_TRUE(long_first && *long_first);
    // The 76 days run from October 15 to January 1 in 30/360 terms: 2 * 30 + 16. They are divided
    // by the 180 days of their own quasi-coupon period, and the whole period after it adds 1.
    EXPECT_DOUBLE_EQ(**long_first, 1 + 76.0 / 180);

    auto sums = odd_last_period_sums({2024, 1, 1}, {2024, 2, 1}, {2024, 6, 1},
                                     Frequency::SemiAnnual, Basis::UsThirty360, never);
    ASSERT_TRUE(sums && *sums);
    // All three sums are divided by the full quasi-coupon period up to July 1, not by the shorter
    // odd period. The accrued part and the part to maturity add up to the coupon: 30 + 120 = 150.
    EXPECT_DOUBLE_EQ((*sums)->coupon, 150.0 / 180);
    EXPECT_DOUBLE_EQ((*sums)->accrued, 30.0 / 180);
    EXPECT_DOUBLE_EQ((*sums)->to_maturity, 120.0 / 180);

    // Under actual/360 and actual/365 the odd last period is measured in actual days over
    // the actual 182 days of its quasi-coupon period.
    for (Basis basis : {Basis::Actual360, Basis::Actual365}) {
        auto actual = odd_last_period_sums({2024, 1, 1}, {2024, 2, 1}, {2024, 6, 1},
                                           Frequency::SemiAnnual, basis, never);
        ASSERT_TRUE(actual && *actual);
        EXPECT_DOUBLE_EQ((*actual)->coupon, 152.0 / 182);
        EXPECT_DOUBLE_EQ((*actual)->accrued, 31.0 / 182);
        EXPECT_DOUBLE_EQ((*actual)->to_maturity, 121.0 / 182);
    }

    // The order here is issue, first coupon, settlement, maturity. The ODDFPRICE formulas below
    // put settlement and maturity first, so dates cannot be copied across in the same order.
    auto setup = odd_first_period_setup({2023, 10, 15}, {2024, 7, 1}, {2024, 3, 1}, {2025, 7, 1},
                                        Frequency::SemiAnnual, Basis::UsThirty360, never);
    ASSERT_TRUE(setup && *setup);
    EXPECT_TRUE((*setup)->long_first);
    // The three coupons are those of July 2024, January 2025 and July 2025.
    EXPECT_EQ((*setup)->coupons, 3);
    // Accrual crosses a quasi-coupon boundary: 76 days up to January 1 and 60 more to March 1 make
    // 136.
    EXPECT_DOUBLE_EQ((*setup)->accrued, 136.0 / 180);
    EXPECT_DOUBLE_EQ((*setup)->to_first_coupon, 120.0 / 180);

    // A first coupon that is also the last pays the odd coupon and the redemption together.
    OddFirstSetup single{0.1, 0.5, 0.25, 1, false};
    // The temporary book lives until the end of this full expression, so its frame is valid
    // throughout the call.
    auto flows = odd_first_cash_flows(single, Frequency::SemiAnnual,
                                      FormulaBook(wt::build({wt::new_sheet(1, "Sheet1")})).frame(),
                                      0.05, 100);
    ASSERT_TRUE(flows);
    // The two payments stay separate entries although they fall at the same time.
    ASSERT_EQ(flows->schedule.size(), 2u);
    EXPECT_EQ(flows->schedule[0].time, 0.25);
    // The half-yearly coupon on 100 at 5% is 2.5, and the odd period counts 0.5 of it, so 1.25 is
    // paid.
    EXPECT_EQ(flows->schedule[0].amount, 1.25);
    EXPECT_EQ(flows->schedule[1].time, 0.25);
    EXPECT_EQ(flows->schedule[1].amount, 100);
}

// Dates: 2023-10-15 45214, 2024-01-01 45292, 2024-02-01 45323, 2024-03-01 45352,
// 2024-06-01 45444, 2024-07-01 45474, 2025-07-01 45839.
TEST(OddPeriodSecurities, PricesAndYields) {
    // The sheet stays empty because each formula carries its own serials and numbers.
    FormulaBook book(wt::build({wt::new_sheet(1, "Sheet1")}));
    // The first price can be traced from the sums checked above. The coupon is 2.5 * 150 / 180 =
    // 2.08333, so 102.08333 is paid at maturity. Discounting by 1 + 0.03 * 120 / 180 = 1.02 gives
    // 100.08170, and taking off the accrued 2.5 * 30 / 180 = 0.41667 leaves 99.66503. The yield
    // cases feed a price back in and must recover the yield it was made from.
    expect_near(
        book, {
                  {"ODDLPRICE(45323,45444,45292,0.05,0.06,100,2)", 99.66503267973854, 1e-9},
                  {"ODDLPRICE(45323,45444,45292,0.05,0.06,100,2,0)", 99.66503267973854, 1e-9},
                  {"ODDLYIELD(45323,45444,45292,0.05,ODDLPRICE(45323,45444,45292,0.05,0.06,100,2,1)"
                   ",100,2,1)",
                   0.06, 1e-9},
                  {"ODDLYIELD(45323,45444,45292,0.05,ODDLPRICE(45323,45444,45292,0.05,0.07,100,4,3)"
                   ",100,4,3)",
                   0.07, 1e-9},
                  // A regular first period prices as an ordinary bond.
                  {"ODDFPRICE(45352,45839,45292,45474,0.05,0.06,100,2,0)", 98.72852045696254, 1e-9},
                  // A long first period pays C x DFC with DFC = 1 + 76/180.
                  {"ODDFPRICE(45352,45839,45214,45474,0.05,0.06,100,2,0)", 98.70792342605365, 1e-9},
                  // Its whole quasi-coupon period [2024-01-01, 2024-07-01] counts 1 under the
                  // actual-day bases too (it counted 182/180 and 182/182.5).
                  {"ODDFPRICE(45352,45839,45214,45474,0.05,0.06,100,2,2)", 98.67433875492122, 1e-9},
                  {"ODDFPRICE(45352,45839,45214,45474,0.05,0.06,100,2,3)", 98.71365487284812, 1e-9},
                  {"ODDFYIELD(45352,45839,45214,45474,0.05,98.67433875492122,100,2,2)", 0.06, 1e-9},
                  // The odd last period under actual/360 and actual/365 is that of actual/actual.
                  {"ODDLPRICE(45323,45444,45292,0.05,0.06,100,2,1)", 99.6657558489563, 1e-9},
                  {"ODDLPRICE(45323,45444,45292,0.05,0.06,100,2,2)", 99.6657558489563, 1e-9},
                  {"ODDLPRICE(45323,45444,45292,0.05,0.06,100,2,3)", 99.6657558489563, 1e-9},
                  {"ODDLYIELD(45323,45444,45292,0.05,99.6657558489563,100,2,2)", 0.06, 1e-9},
              });
    // A serial that cannot be read as a date gives Value, while readable dates in the wrong order
    // and numbers out of range give Num. The last case has both a failing rate and a bad frequency
    // and returns Div0, so the numbers are evaluated before the frequency is checked.
    expect_scalars(
        book, {
                  {"ODDFPRICE(45352,45839,45292,45352,0.05,0.06,100,2)", err(Kind::Num)},  // F = S
                  {"ODDFPRICE(45352,45839,45353,45474,0.05,0.06,100,2)", err(Kind::Num)},  // I > S
                  {"ODDFPRICE(45352,45839,45292,45474,0.05,0.06,0,2)", err(Kind::Num)},
                  {"ODDFPRICE(-1,45839,45292,45474,0.05,0.06,100,2)", err(Kind::Value)},
                  {"ODDFPRICE(45352,45839,45292,45474,0.05,0.06,100,3)", err(Kind::Num)},
                  {"ODDFPRICE(45352,45839,45292,45474,0.05,0.06,100,2,1/0)", err(Kind::Div0)},
                  {"ODDLYIELD(45323,45444,45292,0.05,0,100,2)", err(Kind::Num)},
                  {"ODDLYIELD(45323,45444,45292,0.05,99,100,3)", err(Kind::Num)},
                  {"ODDLPRICE(45323,45444,45292,0.05,0.06,100,2,5)", err(Kind::Num)},
                  {"ODDLPRICE(45323,45444,45292,0.05,0.06,100,2,-1)", err(Kind::Num)},
                  {"ODDLPRICE(45323,45444,45292,-0.05,0.06,100,2)", err(Kind::Num)},
                  {"ODDLPRICE(45292,45444,45323,0.05,0.06,100,2)", err(Kind::Num)},  // S before L
                  // the dates are checked before the numbers are evaluated
                  {"ODDLPRICE(45323,-5,45292,1/0,0.06,100,2)", err(Kind::Value)},
                  {"ODDLPRICE(45323,45444,45292,1/0,0.06,100,3)", err(Kind::Div0)},
              });
    // Issue to maturity bounds 18 / 6 + 2 = 5 periods: ODDFPRICE pays 3 x 5.
    book.context.options.limits.max_function_iterations = 14;
    // The limit of 14 is one below the charge of 15, so the call must stop with the limit error
    // instead of returning a price.
    expect_scalars(book, {
                             {"ODDFPRICE(45352,45839,45292,45474,0.05,0.06,100,2)",
                              limit_error(CalculationLimitKind::FunctionIterations)},
                         });
    book.context.options.limits.max_function_iterations =
        1;  // last interest to maturity bounds 2 periods
    // Five months hold no whole half year, so the bound is 0 + 2 = 2, one more than the limit
    // allows.
    expect_scalars(book, {
                             {"ODDLPRICE(45323,45444,45292,0.05,0.06,100,2)",
                              limit_error(CalculationLimitKind::FunctionIterations)},
                         });
}

}  // namespace
