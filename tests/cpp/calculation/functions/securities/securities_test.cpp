#include "calculation/functions/securities/securities_family.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calculation/functions/function_test_support.hpp"
#include "calculation/functions/securities/money_market.hpp"
#include "calculation/functions/securities/yield_solver.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using namespace gridmint::calculation::functions::securities;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

const EvalValue iterations = limit_error(CalculationLimitKind::FunctionIterations);

wb::WorkbookModel workbook_in(wb::DateSystem system) {
    wb::WorkbookContent content = wt::content_of({wt::new_sheet(1, "Sheet1")});
    content.date_system = system;
    return wb::build_workbook_snapshot(std::move(content)).value();
}

// Serials: 2007-11-08 39394, 2007-11-11 39397, 2008-01-01 39448, 2008-02-15 39493,
// 2008-02-16 39494, 2008-02-29 39507, 2008-03-01 39508, 2008-03-15 39522, 2008-03-31 39538,
// 2008-04-01 39539, 2008-04-13 39551, 2008-05-01 39569, 2008-05-15 39583, 2008-06-01 39600,
// 2008-06-15 39614, 2008-08-31 39691, 2008-10-15 39736, 2008-11-03 39755,
// 2008-11-11 39763, 2009-01-15 39828, 2009-02-28 39872, 2009-03-01 39873,
// 2009-03-31 39903, 2011-01-25 40568, 2011-11-15 40862, 2016-01-01 42370,
// 2016-11-15 42689, 2017-11-15 43054, 2018-01-07 43107, 2018-07-01 43282,
// 2021-03-01 44256, 2024-02-01 45323, 2024-06-01 45444, 2048-01-01 54058.
TEST(SecuritiesFamily, WorkedExamples) {
    FormulaBook book(workbook_in(wb::DateSystem::Excel1900));
    expect_near(
        book,
        {
            {"ACCRINT(39508,39691,39569,0.1,1000,2,0)", 100.0 / 6, 1e-9},
            {"ACCRINTM(39539,39614,0.1,1000,3)", 100 * 75.0 / 365, 1e-9},
            {"DISC(43107,54058,97.975,100,1)", 0.02025 * (31 * 365.0 + 8) / 31 / 10951, 1e-15},
            {"INTRATE(39493,39583,1000000,1014420,2)", 0.05768, 1e-12},
            {"PRICEDISC(39494,39508,0.0525,100,2)", 99.79583333333333, 1e-9},
            {"RECEIVED(39493,39583,1000000,0.0575,2)", 1014584.6544071, 1e-6},
            {"YIELDDISC(39494,39508,99.795,100,2)", 0.0528225719868583, 1e-12},
            {"PRICEMAT(39493,39551,39397,0.061,0.061,0)", 99.98449888, 1e-8},
            {"YIELDMAT(39522,39755,39394,0.0625,100.0123,0)", 0.060954334, 1e-9},
            {"TBILLEQ(39538,39600,0.0914)", 0.094151493565943, 1e-12},
            {"TBILLPRICE(39538,39600,0.09)", 98.45, 1e-9},
            {"TBILLYIELD(39538,39600,98.45)", 0.0914169629253426, 1e-12},
            {"PRICE(39493,43054,0.0575,0.065,100,2,0)", 94.6343616213221, 1e-9},
            {"YIELD(39493,42689,0.0575,95.04287,100,2,0)", 0.065, 1e-8},
            {"DURATION(43282,54058,0.08,0.09,2,1)", 10.9191452815919, 1e-9},
            {"MDURATION(39448,42370,0.08,0.09,2,1)", 5.73566981391884, 1e-9},
            {"ODDFYIELD(39763,44256,39736,39873,0.0575,84.5,100,2,0)", 0.0772455415978166, 1e-8},
            // The solvers invert the prices.
            {"YIELD(39493,43054,0.0575,PRICE(39493,43054,0.0575,0.065,100,2,0),100,2,0)", 0.065,
             1e-8},
            {"ODDFYIELD(39763,44256,39736,39873,0.0785,"
             "ODDFPRICE(39763,44256,39736,39873,0.0785,0.0625,100,2,1),100,2,1)",
             0.0625, 1e-8},
        });
}

TEST(SecuritiesFamily, CouponDates) {
    FormulaBook book(workbook_in(wb::DateSystem::Excel1900));
    expect_scalars(book, {
                             {"COUPDAYBS(40568,40862,2,1)", num(71)},
                             {"COUPDAYS(40568,40862,2,1)", num(181)},  // the actual period length
                             {"COUPDAYS(40568,40862,2,3)", num(182.5)},
                             {"COUPDAYS(40568,40862,2)", num(180)},
                             {"COUPDAYSNC(40568,40862,2,1)", num(110)},
                             {"COUPNCD(40568,40862,2,1)", num(40678)},
                             {"COUPNUM(40568,40862,2,1)", num(2)},
                             {"COUPNUM(40861,40862,4)", num(1)},
                             {"COUPPCD(40568,40862,2,1)", num(40497)},
                             // 1900-07-18 matures a year after a coupon date in 1899.
                             {"COUPPCD(10,200,1)", num(0)},
                             {"COUPNUM(40862,40862,2)", err(Kind::Num)},
                             {"COUPNUM(40568,40862,3)", err(Kind::Num)},
                             {"COUPNUM(40568,40862,2,5)", err(Kind::Num)},
                             {"COUPNUM(40568,-1,2)", err(Kind::Value)},
                             {"COUPNUM(40568,40862,#N/A)", err(Kind::NA)},
                         });
    // In the 1904 system a previous coupon date before 1904 counts back from 1904-01-01.
    FormulaBook mac(workbook_in(wb::DateSystem::Excel1904));
    expect_scalars(mac,
                   {
                       {"COUPPCD(10,200,1)", num(-166)},  // 1904-01-11 and 1904-07-19: 1903-07-19
                       {"COUPNCD(10,200,1)", num(200)},
                   });
}

// Where an array may be returned, every argument lifts; each element reads and checks its
// arguments in order, so an unreadable settlement is its error before the frequency is
// looked at.
TEST(SecuritiesFamily, ArraysOfArgumentsGiveOneResultEach) {
    FormulaBook book(workbook_in(wb::DateSystem::Excel1900));
    EXPECT_EQ(array_text(book.array("COUPNUM({40568,\"x\"},40862,{2;3},1)")),
              "{2,Value;Num,Value}");
    EXPECT_EQ(array_text(book.array("COUPDAYS(40568,40862,2,{1,3,0})")), "{181,182.5,180}");
    // A par written empty is 1000 in every element.
    EXPECT_EQ(array_text(book.array("ACCRINTM(39539,{39614,39539},0.1,,3)")),
              array_text(book.array("ACCRINTM(39539,{39614,39539},0.1,1000,3)")));
    EXPECT_EQ(book.scalar("COUPNUM(40568,40862,2,1)"), num(2));
}

TEST(SecuritiesFamily, AccruedInterest) {
    FormulaBook book(workbook_in(wb::DateSystem::Excel1900));
    expect_near(book,
                {
                    {"ACCRINT(39508,39691,39569,0.1,,2)", 100.0 / 6, 1e-9},  // par 1000
                    {"ACCRINTM(39539,39614,0.1)", 100 * 74.0 / 360, 1e-9},
                    {"ACCRINTM(39539,39614,0.1,,0)", 100 * 74.0 / 360, 1e-9},
                    // Issue 2008-03-01 after P = 2008-02-29: 1 - 1/180 of the first period
                    // (30/360 counts a day from February's end; was 180/180, 87.5), then
                    // 135 / 180 of the next up to 2009-01-15.
                    {"ACCRINT(39508,39691,39828,0.1,1000,2,0)", 87.22222222222223, 1e-9},
                    {"ACCRINT(39508,39691,39828,0.1,1000,2,0,TRUE)", 87.22222222222223, 1e-9},
                    // FALSE keeps the issue's own period and accrues on from P (was 37.5,
                    // which left that period out).
                    {"ACCRINT(39508,39691,39828,0.1,1000,2,0,FALSE)", 87.22222222222223, 1e-9},
                    // A first interest date long after settlement walks back past it.
                    {"ACCRINT(39508,43054,39569,0.1,1000,2,0)", 100 * 60.0 / 360, 1e-9},
                });
    expect_scalars(
        book, {
                  {"ACCRINT(-1,39691,39569,0.1,1000,2)", err(Kind::Value)},
                  {"ACCRINT(39569,39691,39569,0.1,1000,2)", err(Kind::Num)},  // issue = settlement
                  {"ACCRINT(39508,39691,39569,0.1,1000,3)", err(Kind::Num)},
                  {"ACCRINT(39508,39691,39569,0.1,1000,2,5)", err(Kind::Num)},
                  {"ACCRINT(39508,39691,39569,0,1000,2)", err(Kind::Num)},
                  {"ACCRINT(39508,39691,39569,0.1,-1,2)", err(Kind::Num)},
                  {"ACCRINT(39508,39691,39569,0.1,1000,2,0,#N/A)", err(Kind::NA)},
                  {"ACCRINTM(39614,39539,0.1)", err(Kind::Num)},
                  {"ACCRINTM(39539,39614,0.1,0)", err(Kind::Num)},
                  // The relations are tested after every argument is evaluated.
                  {"ACCRINTM(39614,39539,0.1,1000,1/0)", err(Kind::Div0)},
              });
}

// Q(k) is the first interest date moved k periods, P = Q(-1). An issue on or after P
// starts with -D(P, issue) / E; an issue before P with the share of its own period, plus
// (TRUE only) the whole periods up to P. Up to the first interest date, or with FALSE,
// D(P, settlement) / E follows; past it with TRUE the periods to the last date before
// settlement and the rest over E.
TEST(SecuritiesFamily, AccruedInterestOfEveryBasisAndMethod) {
    FormulaBook book(workbook_in(wb::DateSystem::Excel1900));
    expect_near(
        book,
        {
            // Worked cases: an issue after P with FALSE (was 0), and an issue inside the
            // period before P (was 0).
            {"ACCRINT(DATE(2008,3,5),39691,39569,0.1,1000,2,0,FALSE)", 15.5555555555556, 1e-9},
            {"ACCRINT(DATE(2017,1,1),DATE(2017,12,1),DATE(2017,4,1),0.33,3000,2,0,FALSE)", 247.5,
             1e-9},
            {"ACCRINT(DATE(2017,1,1),DATE(2017,12,1),DATE(2017,4,1),0.33,3000,2,0,TRUE)", 247.5,
             1e-9},
            // 2015-11-20 to 2018-05-10 semi-annually with a month-end first interest date
            // 2017-02-28: the period closes at Q(-3) = 2015-08-31 + 6 months, FALSE
            // drops the two whole periods up to P = 2016-08-31.
            {"ACCRINT(42328,42794,43230,0.05,1000,2,0,TRUE)", 123.47222222222223},
            {"ACCRINT(42328,42794,43230,0.05,1000,2,0,FALSE)", 98.47222222222223},
            {"ACCRINT(42328,42794,43230,0.05,1000,2,1,TRUE)", 123.68025620788052},
            {"ACCRINT(42328,42794,43230,0.05,1000,2,1,FALSE)", 99.0946208487645},
            {"ACCRINT(42328,42794,43230,0.05,1000,2,2,TRUE)", 123.88888888888889},
            {"ACCRINT(42328,42794,43230,0.05,1000,2,2,FALSE)", 99.72222222222223},
            {"ACCRINT(42328,42794,43230,0.05,1000,2,3,TRUE)", 123.56164383561644},
            {"ACCRINT(42328,42794,43230,0.05,1000,2,3,FALSE)", 98.35616438356165},
            {"ACCRINT(42328,42794,43230,0.05,1000,2,4,TRUE)", 123.75},
            {"ACCRINT(42328,42794,43230,0.05,1000,2,4,FALSE)", 98.47222222222223},
            // 2014-06-01 to 2015-09-15 annually, first interest 2017-06-30: settlement before
            // P, so D(P, settlement) is negative; FALSE keeps only the issue's own period.
            {"ACCRINT(41791,42916,42262,0.08,500,1,0,TRUE)", 51.55555555555557},
            {"ACCRINT(41791,42916,42262,0.08,500,1,0,FALSE)", -28.444444444444443},
            {"ACCRINT(41791,42916,42262,0.08,500,1,1,TRUE)", 51.50684931506851},
            {"ACCRINT(41791,42916,42262,0.08,500,1,1,FALSE)", -28.493150684931507},
            {"ACCRINT(41791,42916,42262,0.08,500,1,2,TRUE)", 51.111111111111114},
            {"ACCRINT(41791,42916,42262,0.08,500,1,2,FALSE)", -28.88888888888889},
            {"ACCRINT(41791,42916,42262,0.08,500,1,3,TRUE)", 51.50684931506851},
            {"ACCRINT(41791,42916,42262,0.08,500,1,3,FALSE)", -28.493150684931507},
            {"ACCRINT(41791,42916,42262,0.08,500,1,4,TRUE)", 51.55555555555557},
            {"ACCRINT(41791,42916,42262,0.08,500,1,4,FALSE)", -28.444444444444443},
            // An issue after P and a settlement before the first interest date: both methods
            // accrue D(issue, settlement) / E.
            {"ACCRINT(42719,42804,42767,0.06,1000,4,0,TRUE)", 7.666666666666666},
            {"ACCRINT(42719,42804,42767,0.06,1000,4,1,TRUE)", 8.0},
            {"ACCRINT(42719,42804,42767,0.06,1000,4,1,FALSE)", 8.0},
            {"ACCRINT(42719,42804,42767,0.06,1000,4,2,TRUE)", 8.0},
            {"ACCRINT(42719,42804,42767,0.06,1000,4,3,TRUE)", 7.890410958904109},
            {"ACCRINT(42719,42804,42767,0.06,1000,4,4,TRUE)", 7.666666666666666},
        });
}

TEST(SecuritiesFamily, DiscountMaturityAndBillRules) {
    FormulaBook book(workbook_in(wb::DateSystem::Excel1900));
    expect_near(
        book,
        {
            {"TBILLPRICE(39538,39903,0.01)", 100 * (1 - 0.01 * 365 / 360), 1e-9},  // one year
            {"TBILLPRICE(39507,39872,0.01)", 100 * (1 - 0.01 * 365 / 360), 1e-9},  // Feb 29 capped
            // The bill yield switches formula after 182 days.
            {"TBILLEQ(39538,39538+182,0.05)", 0.052009119407238534, 1e-15},
            {"TBILLEQ(39538,39538+183,0.05)", 0.05201283546825968, 1e-15},
        });
    expect_scalars(
        book,
        {
            {"TBILLPRICE(39538,39904,0.01)", err(Kind::Num)},
            {"TBILLPRICE(39507,39873,0.01)", err(Kind::Num)},
            {"TBILLPRICE(39538,39538+395,0.01)", err(Kind::Num)},  // thirteen months
            {"TBILLPRICE(39538,39903,1)", err(Kind::Num)},         // a price below 0
            {"TBILLYIELD(39538,39600,0)", err(Kind::Num)},
            {"TBILLEQ(39600,39538,0.05)", err(Kind::Num)},
            {"TBILLEQ(39538,39903,2)", err(Kind::Num)},             // no positive bill price
            {"RECEIVED(39493,39583,1000000,4,2)", err(Kind::Num)},  // 4 x 90 / 360 = 1
            {"RECEIVED(39493,39583,1000000,0.0575,5)", err(Kind::Num)},
            {"DISC(39583,39493,97,100)", err(Kind::Num)},
            {"DISC(39493,39583,0,100)", err(Kind::Num)},
            {"INTRATE(39493,39583,1000,-1)", err(Kind::Num)},
            {"PRICEDISC(39493,39583,#N/A,100)", err(Kind::NA)},
            {"YIELDDISC(39493,1e9,99,100)", err(Kind::Value)},
            {"PRICEMAT(39493,39551,39493,0.061,0.061)", err(Kind::Num)},  // issue = settlement
            {"PRICEMAT(39493,39551,39397,-0.01,0.061)", err(Kind::Num)},
            {"PRICEMAT(39493,39551,39397,0.061,-0.01)", err(Kind::Num)},
            {"YIELDMAT(39493,39551,39397,0.061,0)", err(Kind::Num)},
        });
    EXPECT_EQ(tbilleq_yield(0.05, 182), 365 * 0.05 / (360 - 0.05 * 182));
    EXPECT_EQ(tbilleq_yield(1, 364), std::nullopt);  // the bill price 1 - d x DSM / 360 <= 0
    EXPECT_EQ(tbilleq_yield(8, 50), std::nullopt);
}

// 2024-02-01 to 2024-06-01 semi-annually: one coupon left, 60 days accrued of 180.
TEST(SecuritiesFamily, OneCouponLeftUsesClosedForms) {
    FormulaBook book(workbook_in(wb::DateSystem::Excel1900));
    expect_near(book, {
                          {"PRICE(45323,45444,0.05,0.06,100,2)", 102.5 / 1.02 - 2.5 / 3, 1e-12},
                          {"YIELD(45323,45444,0.05,99.65686274509804,100,2)", 0.06, 1e-12},
                      });
    // Only the walk's up-front charge is paid (4 months / 6 + 2): no solver ran.
    EXPECT_EQ(book.counters.function_iterations, 2u);
    expect_scalars(book,
                   {
                       {"PRICE(45323,45444,0.05,0.06,0,2)", err(Kind::Num)},
                       {"PRICE(45323,45444,0.05,-0.06,100,2)", err(Kind::Num)},
                       {"YIELD(45323,45444,0.05,0,100,2)", err(Kind::Num)},
                       {"YIELD(45444,45323,0.05,99,100,2)", err(Kind::Num)},
                       {"DURATION(45323,45444,-0.05,0.06,2)", err(Kind::Num)},
                       {"MDURATION(45323,45444,0.05,0.06,3)", err(Kind::Num)},
                       {"ODDFYIELD(39763,44256,39736,39873,0.0575,0,100,2,0)", err(Kind::Num)},
                       {"ODDFYIELD(39763,44256,39763,39873,0.0575,84.5,100,2,0)", err(Kind::Num)},
                   });
}

// Under actual/360 and actual/365 the time to the next coupon is E - A, not the actual
// days: the nominal period E is what the coupon periods are counted in.
TEST(SecuritiesFamily, ActualDayBasesCountTheNextCouponFromE) {
    FormulaBook book(workbook_in(wb::DateSystem::Excel1900));
    expect_near(book, {
                          // Settlement on a coupon date: 360 of 360 to the next one (the 365
                          // actual days gave 125.9581).
                          {"PRICE(DATE(2020,3,1),DATE(2030,3,1),0.04,0.05,155,1,2)",
                           126.04349401555694, 1e-9},
                          // 2019-06-15 in a 366-day period: 365 - 106 days to 2020-03-01.
                          {"PRICE(43631,47543,0.04,0.05,155,1,3)", 124.45666294583029, 1e-9},
                          {"PRICE(39493,43054,0.0575,0.065,100,2,2)", 94.63656403002504, 1e-9},
                          {"YIELD(39493,43054,0.0575,94.63656403002504,100,2,2)", 0.065, 1e-9},
                          {"DURATION(43327,54058,0.08,0.09,2,2)", 10.794145281591911, 1e-9},
                          {"MDURATION(43327,54058,0.08,0.09,2,3)", 10.330964220439267, 1e-9},
                      });
    // The coupon function itself still counts the actual days.
    expect_scalars(book, {{"COUPDAYSNC(43631,47543,1,3)", num(260)}});
}

TEST(SecuritiesFamily, CouponWalksArePaidUpFront) {
    FormulaBook book(workbook_in(wb::DateSystem::Excel1900));
    book.context.options.limits.max_function_iterations = 1000;
    // About 40000 quarterly periods from 1900 to 9999.
    for (const char* formula :
         {"PRICE(1,2958465,0.05,0.06,100,4)", "DURATION(1,2958465,0.05,0.06,4)",
          "YIELD(1,2958465,0.05,99,100,4)", "ACCRINT(1,2958465,2958465,0.05,100,4)"}) {
        EXPECT_EQ(book.scalar(formula), iterations) << formula;
        EXPECT_EQ(book.counters.function_iterations, 0u) << formula;
    }
    // 2008-02-15 to 2016-11-15 bounds 19 periods: the walk is paid, the solver's first
    // evaluation of the 18 cash flows is not.
    book.context.options.limits.max_function_iterations = 19 + 17;
    EXPECT_EQ(book.scalar("YIELD(39493,42689,0.0575,95.04287,100,2,0)"), iterations);
    book.context.options.limits.max_function_iterations = 1000000;
    auto token = CancellationToken::create();
    token->cancel();
    book.cancellation = CancellationCheck::token_flag(*token);
    EXPECT_EQ(book.scalar("PRICE(39493,43054,0.0575,0.065,100,2,0)"), iterations);
}

TEST(SecuritiesFamily, SolverOptionSetsThePrecision) {
    FormulaBook book(workbook_in(wb::DateSystem::Excel1900));
    const std::string formula = "YIELD(39493,43054,0.0575,94.6343616213221,100,2,0)";
    book.context.options.financial_solver = FinancialSolverSemantics::ExtendedSearch;
    EvalValue extended = book.scalar(formula);
    ASSERT_TRUE(extended.is_number());
    EXPECT_NEAR(extended.as_number(), 0.065, 1e-12);
}

// g(y) = 100 / (1 + y) - price with one flow at one period: the yield is 100 / price - 1.
struct SolverCase {
    YieldSolverSettings settings;
    double price;
    std::optional<double> yield;  // none: "#NUM!"
};

TEST(YieldSolver, NewtonBracketingAndBudgets) {
    FormulaBook book(workbook_in(wb::DateSystem::Excel1900));
    const CashFlowPoint flow[] = {{1, 100}};
    const YieldSolverSettings excel{100, 0.1, 1e-7};
    const std::vector<SolverCase> cases = {
        {excel, 95, 100.0 / 95 - 1},
        {{1000, 0.1, 1e-12}, 95, 100.0 / 95 - 1},
        // Newton's first step from 0.1 lands below -1: the bracket search finds -0.5.
        {excel, 200, -0.5},
        {{20, 0.1, 1e-7}, 200, std::nullopt},  // bisection needs more evaluations
        {{0, 0.1, 1e-7}, 95, std::nullopt},
        {{100, -5, 1e-7}, 95, 100.0 / 95 - 1},  // a guess at or below the bound starts at bound + 1
        {excel, -10, std::nullopt},             // g stays positive: no sign change
    };
    for (const auto& c : cases) {
        book.counters = {};
        auto got = solve_yield(book.context, book.frame(), -1, c.settings, {flow, 1, 0, c.price});
        if (!c.yield) {
            EXPECT_EQ(got, std::unexpected(Kind::Num))
                << c.price << " " << c.settings.max_evaluations;
            continue;
        }
        ASSERT_TRUE(got) << c.price << " " << c.settings.max_evaluations;
        EXPECT_NEAR(*got, *c.yield, 1e-9) << c.price;
        // One function iteration per evaluation of the single flow, within the cap.
        EXPECT_LE(book.counters.function_iterations, c.settings.max_evaluations);
    }
    book.context.options.limits.max_function_iterations = 2;
    book.counters = {};
    EXPECT_EQ(solve_yield(book.context, book.frame(), -1, excel, {flow, 1, 0, 200}),
              std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations)));
}

}  // namespace
