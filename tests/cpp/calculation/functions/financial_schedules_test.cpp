/*
 * Tests cumulative loan payments and variable declining balance depreciation at two levels. The
 * kernels are called directly and compared with stored reference rows, then probed for refused
 * domains and for the iteration budget. After that the same calculations run as CUMIPMT, CUMPRINC
 * and VDB formulas through a workbook, which adds argument conversion, omitted arguments and
 * defaults. Domain failures surface as Num at both levels, while a text or a missing required
 * argument gives Value in the formulas.
 */
#include "calculation/functions/financial_schedules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calculation/functions/function_test_support.hpp"
#include "calculation/functions/kernel_references.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::functions;
using gridmint::calculation::testing::kernel_references;
using gridmint::calculation::testing::relatively_close;
using Kind = CalculationErrorKind;

TEST(FinancialSchedules, CumulativePaymentsMatchTheAmortizationWalk) {
    for (const auto* kernel : {"cumulative_interest", "cumulative_principal"}) {
        // Wrapped in string_view so that the text is compared; two const char pointers would be
        // compared by address.
        const PaymentPart part = std::string_view(kernel) == "cumulative_interest"
                                     ? PaymentPart::Interest
                                     : PaymentPart::Principal;
        for (const auto& r : kernel_references(kernel))
            EXPECT_TRUE(relatively_close(
                *cumulative_payment_part(r.number(0), r.number(1), r.number(2), r.number(3),
                                         r.number(4), r.number(5), part),
                r.expected[0]))
                << r.line;
    }
    // Periods and the type are truncated.
    EXPECT_EQ(*cumulative_payment_part(0.01, 12, 1000, 2.9, 5.5, 0.7, PaymentPart::Interest),
              *cumulative_payment_part(0.01, 12, 1000, 2, 5, 0, PaymentPart::Interest));
}

TEST(FinancialSchedules, CumulativePaymentDomains) {
    struct Refused {
        double rate, nper, pv, start, end, type;
    };
    for (const auto& c : std::vector<Refused>{
             {0, 12, 1000, 1, 12, 0},     // the rate must be above 0
             {0.01, 0, 1000, 1, 1, 0},    // as must the count of periods
             {0.01, 12, 0, 1, 12, 0},     // and the loan
             {0.01, 12, 1000, 0, 12, 0},  // periods count from 1
             {0.01, 12, 1000, 6, 5, 0},   // start after end
             {0.01, 12, 1000, 1, 13, 0},  // past the last period
             {0.01, 12, 1000, 1, 12, 2},  // type neither 0 nor 1
             {0.01, 12, 1000, 1, 12, -1},
         }) {
        // Both parts share one set of domain checks, so each refused row must fail for interest
        // and principal alike.
        for (PaymentPart part : {PaymentPart::Interest, PaymentPart::Principal})
            EXPECT_EQ(
                cumulative_payment_part(c.rate, c.nper, c.pv, c.start, c.end, c.type, part).error(),
                Kind::Num)
                << c.rate << " " << c.nper << " " << c.pv << " " << c.start << " " << c.end;
    }
}

TEST(FinancialSchedules, DecliningBalanceMatchesTheSchedule) {
    gridmint::calculation::testing::KernelContext k;
    for (const auto& r : kernel_references("variable_declining_balance")) {
        // The reference columns are not in the order of the struct: 3 and 4 are the start and end
        // of the interval, and 5 and 6 the factor and the no-switch flag.
        const DecliningBalance asset{r.number(0), r.number(1), r.number(2), r.number(5),
                                     r.number(6) != 0};
        EXPECT_TRUE(relatively_close(
            *variable_declining_balance(k.context, k.frame, asset, r.number(3), r.number(4)),
            r.expected[0]))
            << r.line;
    }
    // Periods add up: the whole life is the cost less the salvage once the schedule
    // switches to straight-line; without the switch the balance may stay above it.
    const DecliningBalance switching{10000, 1000, 5, 1.5, false};
    // With factor 1.5 over 5 years each year takes 0.3 of the balance. Without the switch 10000 x
    // 0.7^5 = 1680.70 stays on the books, so only 8319.30 is written off.
    const DecliningBalance declining{10000, 1000, 5, 1.5, true};
    // The switching schedule takes 3000, 2100 and 1470, then 1215 twice, because (3430 - 1000) / 2
    // = 1215 beats 0.3 x 3430 = 1029. The sum is 9000, the cost less the salvage.
    double by_period = 0;
    for (int p = 0; p < 5; ++p)
        by_period += *variable_declining_balance(k.context, k.frame, switching, p, p + 1);
    EXPECT_DOUBLE_EQ(by_period, 9000);
    EXPECT_LT(*variable_declining_balance(k.context, k.frame, declining, 0, 5), 9000);
    // An empty interval is valid and depreciates nothing; only a start after the end is refused.
    EXPECT_EQ(*variable_declining_balance(k.context, k.frame, switching, 2, 2), 0);
}

TEST(FinancialSchedules, DecliningBalanceDomainsAndBudget) {
    gridmint::calculation::testing::KernelContext k;
    struct Refused {
        DecliningBalance asset;
        double start, end;
    };
    // The row with life 0 uses the interval 0 to 0, so that the life itself is at fault and not an
    // end beyond it. The last row ends half a period after a life of 5.
    for (const auto& c : std::vector<Refused>{
             {{-1, 0, 5, 2, false}, 0, 1},
             {{100, -1, 5, 2, false}, 0, 1},
             {{100, 0, 0, 2, false}, 0, 0},
             {{100, 0, 5, 0, false}, 0, 1},
             {{100, 0, 5, 2, false}, -1, 1},
             {{100, 0, 5, 2, false}, 3, 2},
             {{100, 0, 5, 2, false}, 0, 5.5},
         }) {
        EXPECT_EQ(variable_declining_balance(k.context, k.frame, c.asset, c.start, c.end).error(),
                  Kind::Num)
            << c.start << " " << c.end;
    }
    // Set last because it changes the shared context. An interval reaching period 50 needs more
    // than ten iterations, and running out must give the limit error, not a partial sum.
    k.context.options.limits.max_function_iterations = 10;
    EXPECT_EQ(
        variable_declining_balance(k.context, k.frame, {1000, 0, 100, 2, false}, 0, 50).error(),
        gridmint::calculation::testing::kIterationLimit);
}

// CUMIPMT, CUMPRINC and VDB over formulas: the documented examples (given to the cent or
// to ten digits), the defaults of VDB and the domains.
TEST(FinancialScheduleFormulas, ExamplesDefaultsAndDomains) {
    using namespace gridmint::calculation::testing;
    namespace wt = gridmint::workbook::testing;
    gridmint::workbook::Sheet sheet = wt::new_sheet(1, "Sheet1");
    // A1 holds a text that is no number, used below as a type and as a no-switch flag to provoke
    // Value.
    sheet.set_cell(1, 1, wt::text("x"), {});
    FormulaBook book(wt::build({std::move(sheet)}));
    // Each case has its own tolerance, since the expected figures are given to different
    // precision.
    struct Near {
        std::string formula;
        double expected, tolerance;
    };
    // Some rows can be checked by hand. Period 1 of the loan bears 125000 x 0.0075 = 937.50
    // interest, which leaves 68.28 of the 1005.78 payment as principal. VDB to 0.875 takes that
    // share of the first year: 2400 x 1.5 / 10 x 0.875 = 315. Without the switch, 1000 x (1 -
    // 0.6^5) = 922.24.
    for (const Near& c : std::vector<Near>{
             {"CUMIPMT(0.09/12,360,125000,13,24,0)", -11135.23213, 1e-5},
             {"CUMPRINC(0.09/12,360,125000,13,24,0)", -934.1071234, 1e-6},
             {"CUMPRINC(0.09/12,360,125000,1,1,0)", -68.27827118, 1e-7},
             {"VDB(2400,300,10*365,0,1)", 1.32, 0.005},
             {"VDB(2400,300,10*12,0,1)", 40, 0.005},
             {"VDB(2400,300,10,0,1)", 480, 1e-9},
             {"VDB(2400,300,10*12,6,18)", 396.31, 0.005},
             {"VDB(2400,300,10*12,6,18,1.5)", 311.81, 0.005},
             {"VDB(2400,300,10,0,0.875,1.5)", 315, 1e-9},
             {"VDB(1000,0,5,0,5)", 1000, 1e-9},           // switches to straight-line
             {"VDB(1000,0,5,0,5,2,TRUE)", 922.24, 1e-9},  // never switches
             {"VDB(1000,0,5,0,5,,FALSE)", 1000, 1e-9},    // an empty factor is 2
         }) {
        const EvalValue got = book.scalar(c.formula);
        // as_number needs a number, so an error value ends the test here and its text is shown in
        // the message.
        ASSERT_TRUE(got.is_number()) << c.formula << " gave " << value_text(got);
        EXPECT_NEAR(got.as_number(), c.expected, c.tolerance) << c.formula;
    }
    for (const FormulaCase& c : std::vector<FormulaCase>{
             {"CUMIPMT(0,360,125000,1,2,0)", err(Kind::Num)},
             {"CUMIPMT(0.01,360,-1,1,2,0)", err(Kind::Num)},
             {"CUMIPMT(0.01,360,125000,0,2,0)", err(Kind::Num)},
             {"CUMIPMT(0.01,360,125000,3,2,0)", err(Kind::Num)},
             {"CUMIPMT(0.01,360,125000,1,361,0)", err(Kind::Num)},
             {"CUMPRINC(0.01,360,125000,1,2,2)", err(Kind::Num)},
             {"CUMPRINC(0.01,360,125000,1,2,A1)", err(Kind::Value)},
             {"CUMPRINC(0.01,360,125000,1,2)", err(Kind::Value)},
             {"VDB(-1,0,5,0,1)", err(Kind::Num)},
             {"VDB(1000,0,5,2,1)", err(Kind::Num)},
             {"VDB(1000,0,5,0,6)", err(Kind::Num)},
             {"VDB(1000,0,5,0,1,0)", err(Kind::Num)},
             {"VDB(1000,0,5,0,1,2,A1)", err(Kind::Value)},
             {"VDB(1000,0,5,0)", err(Kind::Value)},
         })
        EXPECT_EQ(book.scalar(c.formula), c.expected) << c.formula;
    // The left-out factor and flag must behave exactly as 2 and FALSE, so the two results are
    // compared without a tolerance.
    EXPECT_EQ(book.scalar("VDB(2400,300,10,0,1)"), book.scalar("VDB(2400,300,10,0,1,2,FALSE)"));
}

}  // namespace
