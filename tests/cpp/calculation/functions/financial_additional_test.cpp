#include "calculation/functions/financial_additional.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calculation/functions/function_test_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1:A3 -100, blank, 121; B1:B3 0.1, blank, 0.2; C1:C2 0.1, "t"; D1 #N/A;
// E1:E2 100, 200 (no negative flow).
wb::WorkbookModel rates_workbook() {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    sheet.set_cell(1, 1, wt::number(-100), {});
    sheet.set_cell(3, 1, wt::number(121), {});
    sheet.set_cell(1, 2, wt::number(0.1), {});
    sheet.set_cell(3, 2, wt::number(0.2), {});
    sheet.set_cell(1, 3, wt::number(0.1), {});
    sheet.set_cell(2, 3, wt::text("t"), {});
    sheet.set_cell(1, 4, wt::error(wb::ErrorValue::NA), {});
    sheet.set_cell(1, 5, wt::number(100), {});
    sheet.set_cell(2, 5, wt::number(200), {});
    return wb::build_workbook_snapshot(wt::content_of({std::move(sheet)})).value();
}

TEST(FinancialAdditionalFamily, ClosedForms) {
    FormulaBook book(rates_workbook());
    expect_near(book,
                {
                    {"DOLLARDE(1.02,16)", 1.125},
                    {"DOLLARFR(1.125,16)", 1.02},
                    {"DOLLARDE(1.5,10)", 1.5},
                    {"DOLLARDE(-1.02,16.9)", -1.125},  // the fraction truncates; the sign stays
                    {"DOLLARDE(1.1,1)", 1.1},
                    {"EFFECT(0.0525,4)", 0.05354266737075819},
                    {"EFFECT(0.0525,4.9)", 0.05354266737075819},
                    {"NOMINAL(0.05,4.9)", 0.04908893771615741},  // 4 periods
                    {"ISPMT(0.1/12,1,36,8000000)", -64814.81481481482},
                    {"PDURATION(0.025,1,2)", 28.071034525938728},
                    {"PDURATION(0.1,100,100)", 0},
                    {"RRI(2,100,121)", 0.1},
                    {"RRI(2,-100,-121)", 0.1},
                    {"RRI(0.5,100,121)", 0.4641},  // nper is not truncated
                });
}

TEST(FinancialAdditionalFamily, DomainErrorsAndArgumentOrder) {
    FormulaBook book(rates_workbook());
    expect_scalars(book, {
                             {"DOLLARDE(1.1,0.5)", err(Kind::Div0)},
                             {"DOLLARFR(1.1,0)", err(Kind::Div0)},
                             {"DOLLARDE(1.1,-2)", err(Kind::Num)},
                             {"DOLLARDE(#N/A,0)", err(Kind::NA)},
                             // A failed test leaves the later arguments unevaluated.
                             {"EFFECT(0,1/0)", err(Kind::Num)},
                             {"EFFECT(0.05,0.9)", err(Kind::Num)},
                             {"NOMINAL(-0.1,#N/A)", err(Kind::Num)},
                             {"NOMINAL(0.1,#N/A)", err(Kind::NA)},
                             {"ISPMT(0.1,1,0,100)", err(Kind::Div0)},
                             {"PDURATION(0,#N/A,1)", err(Kind::Num)},
                             {"PDURATION(0.1,0,#N/A)", err(Kind::Num)},
                             {"PDURATION(0.1,1,0)", err(Kind::Num)},
                             {"RRI(0,1,2)", err(Kind::Num)},
                             {"RRI(1,0,#N/A)", err(Kind::Num)},
                             {"RRI(2,100,-121)", err(Kind::Num)},  // a root of a negative ratio
                             {"EFFECT(1e300,2)", err(Kind::Num)},
                             {"DOLLARDE(1)", err(Kind::Value)},
                         });
}

TEST(FinancialAdditionalFamily, ScheduleAndCashFlowLists) {
    FormulaBook book(rates_workbook());
    expect_near(book,
                {
                    {"FVSCHEDULE(1,{0.09,0.11,0.1})", 1.33089},
                    {"FVSCHEDULE(1,B1:B3)", 1.32},  // the empty cell is skipped
                    {"FVSCHEDULE(5,E3)", 5},
                    // Only numbers occupy periods: the empty cell is skipped, as are texts
                    // and logicals, (121 / 100)^(1/1) - 1 (the blank was a period: 0.1).
                    {"MIRR(A1:A3,0.1,0.1)", 0.21},
                    {"MIRR({-100,\"x\",TRUE,121},0.1,0.1)", 0.21},
                    {"MIRR({-120000,39000,30000,21000,37000,46000},0.1,0.12)", 0.1260941303659051},
                    // A negative flow at period 0 is not discounted, even at finance rate -1.
                    {"MIRR({-100,121},-1,0)", 0.21},
                });
    expect_scalars(book,
                   {
                       {"FVSCHEDULE(1,C1:C2)", err(Kind::Value)},
                       {"FVSCHEDULE(1,{0.1,TRUE})", err(Kind::Value)},
                       {"FVSCHEDULE(1,D1)", err(Kind::NA)},
                       {"FVSCHEDULE(1e300,{1e300})", err(Kind::Num)},
                       {"FVSCHEDULE(#DIV/0!,D1)", err(Kind::Div0)},
                       {"MIRR(E1:E2,0.1,0.1)", err(Kind::Div0)},
                       {"MIRR({-1,-2},0.1,0.1)", num(-1)},  // nothing comes back (was #DIV/0!)
                       {"MIRR({-100,\"a\"},0.1,0.1)", err(Kind::Div0)},  // one number
                       {"MIRR({-100},0.1,#N/A)", err(Kind::Div0)},
                       {"MIRR({-100,121},0.1,-1)", err(Kind::Div0)},
                       {"MIRR({100,-121},-1,0)", err(Kind::Div0)},
                       {"MIRR({-100,#N/A,121},0.1,0.1)", err(Kind::NA)},
                       {"MIRR({-100,#N/A},1/0,0.1)", err(Kind::NA)},  // the values come first
                       {"MIRR(A1:A3,#VALUE!,0.1)", err(Kind::Value)},
                   });
}

// Where an array may be returned, the numbers apply element by element, each element
// checked on its own; the schedule and the cash flows are collected whole.
TEST(FinancialAdditionalFamily, NumbersAreLiftedOverArrays) {
    FormulaBook book(rates_workbook());
    expect_arrays(book, {
                            {"ISPMT(0.1,{0,1},2,100)", "{-10,-5}"},
                            {"RRI({1,2},100,400)", "{3,1}"},
                            {"EFFECT({0.1,-0.1},1)", "{0.10000000000000009,Num}"},
                            {"FVSCHEDULE({1,2},{0.5,1})", "{3,6}"},
                            // -100 and 121 (the blank between is no period)
                            {"MIRR(A1:A3,0.1,{0.1,-1})", "{0.20999999999999996,Div0}"},
                        });
}

}  // namespace
