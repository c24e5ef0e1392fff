#include "calculation/functions/financial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calculation/functions/function_test_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1:
//   A1:A6 IRR flows -70000, 12000, 15000, 18000, 21000, 26000
//   B1:B5 dated flows -10000, 2750, 4250, 3250, 2750; C1:C5 their dates (2008-01-01 ...)
//   D1 1.1, D2 -1.21 (cancel exactly at 10%); E1 "t", E2 blank, E3 TRUE
//   F1 #N/A; G1:G2 dates with the second before the first; H1:H4 flows without a negative
wb::WorkbookModel finance_workbook() {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    const double irr_flows[] = {-70000, 12000, 15000, 18000, 21000, 26000};
    for (std::uint32_t r = 0; r < 6; ++r) sheet.set_cell(r + 1, 1, wt::number(irr_flows[r]), {});
    const double values[] = {-10000, 2750, 4250, 3250, 2750};
    const double dates[] = {39448, 39508, 39751, 39859, 39904};
    for (std::uint32_t r = 0; r < 5; ++r) {
        sheet.set_cell(r + 1, 2, wt::number(values[r]), {});
        sheet.set_cell(r + 1, 3, wt::number(dates[r]), {});
    }
    sheet.set_cell(1, 4, wt::number(1.1), {});
    sheet.set_cell(2, 4, wt::number(-1.21), {});
    sheet.set_cell(1, 5, wt::text("t"), {});
    sheet.set_cell(3, 5, wt::logical(true), {});
    sheet.set_cell(1, 6, wt::error(wb::ErrorValue::NA), {});
    sheet.set_cell(1, 7, wt::number(39448), {});
    sheet.set_cell(2, 7, wt::number(39447), {});
    for (std::uint32_t r = 0; r < 4; ++r) sheet.set_cell(r + 1, 8, wt::number(100.0 * (r + 1)), {});
    return wb::build_workbook_snapshot(wt::content_of({std::move(sheet)})).value();
}

TEST(FinancialFamily, AnnuitiesPayInAdvanceForAnyNonZeroType) {
    FormulaBook book(finance_workbook());
    expect_near(book, {
                          {"FV(0.05,10,-100)", 1257.789253554884, 1e-9},
                          {"FV(0.05,10,-100,-1000,1)", 2949.57334301007, 1e-9},
                          {"FV(0.05,10,-100,,2)", 1320.6787162326282, 1e-9},  // 2 is 1
                          {"FV(0.05,10,-100,,-0.5)", 1320.6787162326282, 1e-9},
                          {"FV(0,10,-100,-5)", 1005, 0},
                          {"PV(0.05,10,-100)", 772.1734929184817, 1e-9},
                          {"PV(0.05,10,-100,0,2)", 810.7821675644058, 1e-9},
                          {"PMT(0.08/12,120,10000)", -121.32759435535777, 1e-9},
                          {"PMT(0.05,10,1000,0,2)", -123.337690443292, 1e-9},
                          {"PMT(0.2,3,-200,10,5)", 76.83150183150184, 1e-9},
                          {"PMT(0,10,1000,100)", -110, 0},
                          {"NPER(0.01,-100,1000)", 10.58864445942323, 1e-9},
                          {"NPER(0,-100,1000)", 10, 0},
                          {"IPMT(0.1,2,3,1000)", -69.78851963746224, 1e-9},
                          // Paid in advance: the interest of period 1, on 1000 less the first
                          // payment (not the type-0 figure -69.7885...).
                          {"IPMT(0.1,2,3,1000,0,1)", -63.44410876132931, 1e-9},
                          {"PPMT(0.1,2,3,1000)", -332.3262839879151, 1e-9},
                          {"PPMT(0.1,2,3,1000)+IPMT(0.1,2,3,1000)", -402.1148036253776, 1e-9},
                          {"FV(\"0.05\",10,-100)", 1257.789253554884, 1e-9},
                      });
    expect_scalars(book, {
                             {"PMT(0,0,1000)", err(Kind::Num)},        // -1000 / 0
                             {"NPER(0.1,-100,2000)", err(Kind::Num)},  // log of a negative ratio
                             {"PV(0.05,10,F1)", err(Kind::NA)},
                             {"PV(\"x\",F1,1)", err(Kind::Value)},  // the first error wins
                             {"PV(0.05,10)", err(Kind::Value)},
                             {"IPMT(0.1,1,3,1000,0,1)", num(0)},
                             {"IPMT(0,2,3,1000)", num(0)},
                             {"IPMT(0.1,0,3,1000)", err(Kind::Num)},
                             {"IPMT(0.1,4,3,1000)", err(Kind::Num)},
                             {"IPMT(0,4,3,1000)", err(Kind::Num)},  // checks come before rate 0
                             {"PPMT(0.1,4,3,1000)", err(Kind::Num)},
                             {"PPMT(0.1,2,3,1000,F1)", err(Kind::NA)},
                         });
}

// 8000 over 3 periods at 10%: PMT -3216.918... in arrears, -2924.471... in advance. In
// advance the payment at the start of period 3 carries the interest of period 2 on the
// balance left after the second payment (-265.861...). A period is fractional up to, but
// not including, nper + 1.
TEST(FinancialFamily, InterestAndPrincipalOfAPeriod) {
    FormulaBook book(finance_workbook());
    expect_near(book, {
                          {"IPMT(0.1,3,3,8000)", -292.4471299093656, 1e-9},
                          {"IPMT(0.1,3,3,8000,0,1)", -265.861027190332, 1e-9},  // was -292.447...
                          {"PPMT(0.1,3,3,8000)", -2924.471299093656, 1e-9},
                          {"PPMT(0.1,3,3,8000,0,1)", -2658.610271903323, 1e-9},
                          {"PPMT(0.1,2,3,1000,0,1)", -302.11480362537764, 1e-9},
                          {"IPMT(0.1,3.9,3,8000)", -30.5148575624689, 1e-9},
                          {"PPMT(0.1,3.9,3,8000)", -3186.4035714405522, 1e-9},
                      });
    expect_scalars(book, {
                             {"IPMT(0.1,4,3,8000)", err(Kind::Num)},  // nper + 1
                             {"IPMT(0.1,0.9,3,8000)", err(Kind::Num)},
                             {"PPMT(0.1,4,3,8000,0,1)", err(Kind::Num)},
                             {"IPMT(0.1,1,3,8000,0,1)", num(0)},
                         });
}

// DB by hand: the rate is 1 - (salvage / cost)^(1 / life) rounded to three decimals, and
// each year takes that share of the value still on the books.
//   DB(1000,100,5,p): 1 - 0.1^(1/5) = 0.36904... -> 0.369; year 1 1000 x 0.369 = 369,
//     year 2 (1000 - 369) x 0.369 = 631 x 0.369 = 232.839.
//   DB(1000,100,5,p,7): year 1 holds 7 months, 1000 x 0.369 x 7/12 = 215.25; years 2 to 5
//     leave 784.75, 495.17725, 312.45684475, 197.16026903725, 124.40812976250476 on the
//     books; year 6 holds the other 5 months, 124.408... x 0.369 x 5/12 = 19.12774995...
//   DB(1000,100,10,p): 1 - 0.1^(1/10) = 0.20567... -> 0.206; the books hold 1000, 794,
//     630.436, 500.566184 and 397.449550096 before years 1 to 5, so year 5 is
//     397.449550096 x 0.206 = 81.874607319776.
TEST(FinancialFamily, Depreciation) {
    FormulaBook book(finance_workbook());
    expect_near(book, {
                          {"DB(1000,100,5,1)", 369, 1e-9},  // rate 0.369, rounded from 0.36904
                          {"DB(1000,100,5,2)", 232.839, 1e-9},
                          {"DB(1000,100,5,2.9)", 232.839, 1e-9},
                          {"DB(1000,100,5,1,7)", 215.25, 1e-9},  // 7/12 of the first year
                          {"DB(1000,100,5,6,7)", 19.12774995098511, 1e-9},  // 5/12 of a sixth year
                          {"DDB(2400,300,10,1)", 480, 1e-9},
                          {"DDB(2400,300,10,2)", 384, 1e-9},
                          {"DDB(2400,300,10,10)", 22.122547200000042, 1e-9},
                          {"DDB(2400,300,10,2,1.5)", 306, 1e-9},
                          {"SLN(30000,7500,10)", 2250, 0},
                          {"SYD(30000,7500,10,1)", 4090.909090909091, 1e-9},
                          {"SYD(30000,7500,10,10)", 409.09090909090907, 1e-9},
                          // The period is not checked against the life.
                          {"SYD(30000,7500,10,12)", -409.09090909090907, 1e-9},
                          {"SYD(30000,7500,10,0.5)", 4295.454545454545, 1e-9},
                          {"SYD(290,2,5,0.1)", 113.28, 1e-9},
                      });
    expect_scalars(book, {
                             {"DB(1000,100,5,0.5)", err(Kind::Num)},
                             {"DB(0,100,5,1)", num(0)},  // nothing to depreciate (was #NUM!)
                             {"DB(1000,100,5,1,13)", err(Kind::Num)},  // more than a year's months
                             {"DB(1000,100,5,1,12.9)", num(369)},
                             {"DB(-1,100,5,1)", err(Kind::Num)},
                             {"DB(1000,-1,5,1)", err(Kind::Num)},
                             {"DB(1000,100,5,1,)", err(Kind::Num)},  // an empty month is 0
                             {"DDB(100,100,10,1)", num(0)},
                             {"DDB(100,10,0.5,0.5)", num(90)},
                             {"DDB(100,10,2,1,2)", num(90)},  // factor >= life
                             {"DDB(100,10,2,2,2)", num(0)},
                             {"DDB(100,10,5,1,)", err(Kind::Num)},  // an empty factor is 0
                             {"DDB(100,10,5,6)", err(Kind::Num)},
                             {"DDB(-1,10,5,1)", err(Kind::Num)},
                             {"SLN(1,0,0)", err(Kind::Div0)},  // a division by the life (was #NUM!)
                             {"SLN(1,0,-1)", err(Kind::Num)},
                             {"SYD(1,0,-1,1)", err(Kind::Num)},
                             // A period before the first or after the life (was a negative amount).

                             {"SYD(1,0,2)", err(Kind::Value)},
                         });
    // The years are walked one by one, as many as the iteration limit allows: five here.
    book.context.options.limits.max_function_iterations = 5;
    expect_scalars(book,
                   {
                       {"DB(1000,100,10,6)", limit_error(CalculationLimitKind::FunctionIterations)},
                   });
    expect_near(book, {{"DB(1000,100,10,5)", 81.874607319776, 1e-9}});
}

TEST(FinancialFamily, DomainsOfRatesAndGuesses) {
    FormulaBook book(finance_workbook());
    expect_scalars(book,
                   {
                       // At -100% or below a balance vanishes or alternates in sign.
                       {"PMT(-1,10,100)", err(Kind::Num)},
                       {"PMT(-3,3,100)", err(Kind::Num)},  // the formula gives a number
                       {"PPMT(-1,2,3,100)", err(Kind::Num)},
                       // 0^-2: a division by zero (was #NUM!).
                       {"FV(-1,-2,1)", err(Kind::Div0)},
                       {"FV(-1,2,1)", num(-1)},
                       {"IRR(A1:A6,-1)", err(Kind::Value)},
                       {"IRR(A1:A6,-1.5)", err(Kind::Value)},
                       {"IRR(H1:H4,-1)",
                        err(Kind::Num)},  // the sign check comes first
                                          // fv + pmt = 0 makes -100% a root of every such balance.
                       {"RATE(12,-100,0,100)", err(Kind::Num)},
                   });
    expect_near(book, {
                          {"PMT(-0.5,3,100)", -50.0 / 7, 1e-12},  // 0.125 x 100 x 0.5 / 0.875
                          {"IRR(A1:A6,-0.5)", 0.08663094803653153, 1e-9},
                      });
    book.context.options.financial_solver = FinancialSolverSemantics::ExtendedSearch;
    expect_scalars(book, {{"RATE(12,-100,0,100)", err(Kind::Num)}});
}

TEST(FinancialFamily, PresentValuesOfCashFlows) {
    FormulaBook book(finance_workbook());
    expect_near(book,
                {
                    {"NPV(0.1,-10000,3000,4200,6800)", 1188.4434123352216, 1e-9},
                    {"NPV(0.1,-10000,{3000,4200},6800)", 1188.4434123352216, 1e-9},
                    {"NPV(0.1,A1:A3,E1:E3)", -70000 / 1.1 + 12000 / 1.21 + 15000 / 1.331, 1e-9},
                    {"XNPV(0.09,B1:B5,C1:C5)", 2086.647602031535, 1e-9},
                });
    expect_scalars(book, {
                             {"NPV(0.1,E1:E3)", num(0)},  // texts, blanks and logicals are skipped
                             {"NPV(0.1,D1:D2)", num(0)},  // cancels exactly: snapped to 0
                             {"NPV(0.1,1.1,-1.21)", num(0)},
                             {"NPV(-1,F1)", err(Kind::Div0)},
                             {"NPV(0.1,1,F1)", err(Kind::NA)},
                             {"NPV(F1,1)", err(Kind::NA)},
                             {"XNPV(0.09,B1:B5,C1:C4)", err(Kind::Num)},
                             {"XNPV(-1,B1:B5,C1:C5)", err(Kind::Num)},
                             {"XNPV(0.09,B1:B2,E1:E2)", err(Kind::Value)},
                             {"XNPV(0.09,B1:B2,F1:G1)", err(Kind::NA)},
                             {"XNPV(0.09,{1,2},{39448,-1})", err(Kind::Value)},  // no date
                             {"XNPV(0.09,B1:B2,G1:G2)", err(Kind::Num)},         // before the first
                             {"XNPV(0.09,{1,\"a\"},C1:C2)", err(Kind::Value)},
                         });
    book.context.options.semantics = ArithmeticSemantics::Ieee754;
    EvalValue residue = book.scalar("NPV(0.1,D1:D2)");
    ASSERT_TRUE(residue.is_number());
    EXPECT_NE(residue.as_number(), 0.0);
    EXPECT_LT(std::fabs(residue.as_number()), 1e-15);

    book.context.options.limits.max_function_iterations = 4;
    expect_scalars(
        book, {{"XNPV(0.09,B1:B5,C1:C5)", limit_error(CalculationLimitKind::FunctionIterations)}});
}

TEST(FinancialFamily, SolversFollowTheirBudget) {
    FormulaBook book(finance_workbook());
    expect_near(book, {
                          {"RATE(12,-100,1000)", 0.029228540769201623, 1e-9},
                          {"RATE(12,-100,1000,0,0,0.5)", 0.029228540769201623, 1e-9},
                          {"IRR(A1:A6)", 0.08663094803653153, 1e-9},
                          {"IRR(A1:A5)", -0.021244848273411016, 1e-9},
                          {"IRR(A1:A6,0.2)", 0.08663094803653153, 1e-9},
                          {"XIRR(B1:B5,C1:C5)", 0.3733625335188315, 1e-9},
                          // Roots that take more than twenty steps from the guess.
                          {"RATE(360,-1000,100000)", 0.009689245822582333, 1e-7},
                          {"IRR({-5,1})", -0.8, 1e-7},
                          {"IRR({-20,1,1,1,1,1})", -0.33528, 1e-5},
                      });
    expect_scalars(book,
                   {
                       {"IRR(H1:H4)", err(Kind::Num)},
                       {"IRR(H1:H4,F1)", err(Kind::Num)},  // the sign check precedes the guess
                       {"IRR(A1:A6,F1)", err(Kind::NA)},
                       {"IRR(F1:F2)", err(Kind::NA)},
                       {"XIRR(H1:H4,C1:C4)", err(Kind::Num)},
                       {"XIRR(B1:B2,G1:G2)", err(Kind::Num)},
                       {"XIRR(B1:B5,C1:C5,F1)", err(Kind::NA)},
                   });

    book.context.options.financial_solver = FinancialSolverSemantics::ExtendedSearch;
    expect_near(book, {
                          {"RATE(360,-1000,100000)", 0.009689245822582333, 1e-9},
                          {"RATE(12,-100,1000)", 0.029228540769201623, 1e-9},
                          {"IRR(A1:A6)", 0.08663094803653153, 1e-12},
                      });

    // Step k of IRR over six flows costs 6k: step 2 is beyond a limit of 11.
    book.context.options.limits.max_function_iterations = 11;
    expect_scalars(
        book, {
                  {"IRR(A1:A6)", limit_error(CalculationLimitKind::FunctionIterations)},
                  {"RATE(360,-1000,100000)", limit_error(CalculationLimitKind::FunctionIterations)},
              });
}

}  // namespace
