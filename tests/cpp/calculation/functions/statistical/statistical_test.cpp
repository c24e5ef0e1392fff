/*
 * Evaluates formula text against a small workbook to check correlation and line fitting, sample
 * variance, normal probabilities, order statistics, ranks, modes and conditional extremes. Cells
 * are written into two sheets, a book is built over them, and tables pair a formula with its
 * expected number or error. Separate tests lower a limit on the book and read its counters, to fix
 * what a formula is charged and how many cells it fetches. The counters start again with each
 * formula, but a changed limit stays with its book.
 */
#include "calculation/functions/statistical/statistical.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calculation/functions/function_test_support.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using gridmint::calculation::testing::expect_scalars;
using gridmint::calculation::testing::FormulaBook;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;
// A separate kind for each limit lets a test tell which one stopped the formula.
constexpr Kind kIterations = resource_limit(CalculationLimitKind::FunctionIterations);
constexpr Kind kArrayCells = resource_limit(CalculationLimitKind::ArrayCells);

// Sheet1: A1:A3 = 10, 20, 30; B1:B3 = 1, 2, 3; C1:C3 = 1, "x", TRUE; D1:D3 = "a", "b", "c";
// E1:E3 = 5, "t", #N/A; H1 never written. Sheet2: A1 = 100.
wb::WorkbookModel sample_workbook() {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    // One pass fills three columns: row 2 gets 20 in A, 2 in B and "b" in D.
    for (std::uint32_t r = 1; r <= 3; ++r) {
        sheet.set_cell(r, 1, wt::number(10.0 * r), {});
        sheet.set_cell(r, 2, wt::number(r), {});
        sheet.set_cell(r, 4, wt::text(std::string(1, static_cast<char>('a' + r - 1))), {});
    }
    sheet.set_cell(1, 3, wt::number(1), {});
    sheet.set_cell(2, 3, wt::text("x"), {});
    sheet.set_cell(3, 3, wt::logical(true), {});
    sheet.set_cell(1, 5, wt::number(5), {});
    sheet.set_cell(2, 5, wt::text("t"), {});
    // The error sits in the last row, so E1:E2 can be used without meeting it and E1:E3 with it.
    sheet.set_cell(3, 5, wt::error(wb::ErrorValue::NA), {});
    wb::Sheet second = wt::new_sheet(2, "Sheet2");
    // Read together with Sheet1!A1, this gives the two numbers 10 and 100.
    second.set_cell(1, 1, wt::number(100), {});
    return wt::build({std::move(sheet), std::move(second)});
}

// Each instance has its own workbook and limits, so tests stay independent.
struct Book : FormulaBook {
    Book() : FormulaBook(sample_workbook()) {}
};

using gridmint::calculation::testing::err;
using gridmint::calculation::testing::num;

TEST(StatisticalFamily, PairwiseMembers) {
    Book book;
    // A pair counts only if both sides are numbers: {1,"a",3} with {2,4,6} leaves (1, 2) and (3,
    // 6). Errors win over that rule, even opposite a text. SLOPE, INTERCEPT and FORECAST take y
    // before x: for y = 2, 4, 7 and x = 1, 2, 3 the slope is 5 / 2 = 2.5, the intercept 13/3 - 5 =
    // -2/3, and the forecast at 4 is 10 - 2/3 = 9.33. A side without spread gives #DIV/0! in
    // CORREL, as does a constant x in SLOPE.
    expect_scalars(
        book, {
                  {"CORREL({1,2,3},{1,2})", err(Kind::NA)},
                  {"CORREL({1,\"a\",3},{2,4,6})", num(0.9999999999999999)},
                  {"PEARSON({1,\"a\",3},{2,4,6})", num(0.9999999999999999)},
                  {"CORREL({1,2,3},{3,2,1})", num(-0.9999999999999999)},  // no clamping to [-1, 1]
                  {"CORREL({2,2,2},{1,2,3})", err(Kind::Div0)},
                  {"CORREL({1,2,3},{5,5,5})", err(Kind::Div0)},
                  {"CORREL({\"a\",\"b\"},{1,2})", err(Kind::Div0)},
                  {"CORREL({1,#N/A},{1,2})", err(Kind::NA)},
                  {"CORREL({\"a\",1},{#DIV/0!,2})",
                   err(Kind::Div0)},  // the second side's error still counts
                  {"CORREL(A1:A3,B1:B3)", num(0.9999999999999999)},
                  {"CORREL(A:A,B:B)", num(0.9999999999999999)},
                  {"CORREL(C1:C3,B1:B3)", err(Kind::Div0)},  // only (1, 1) is numeric
                  {"COVARIANCE.P({1,2,3},{1,2,3})", num(2.0 / 3.0)},
                  {"COVARIANCE.P(5,7)", num(0)},
                  {"COVARIANCE.S(5,7)", err(Kind::Div0)},
                  {"COVARIANCE.S({1,2,3},{1,2,5})", num(1.9999999999999998)},
                  {"COVAR({1,2,3},{1,2,3})", num(2.0 / 3.0)},
                  {"SLOPE({1,2,3},{1,2,3})", num(1)},
                  {"INTERCEPT({1,2,3},{1,2,3})", num(0)},
                  {"SLOPE({2,4,7},{1,2,3})", num(2.5)},
                  {"INTERCEPT({2,4,7},{1,2,3})", num(-0.666666666666667)},
                  {"SLOPE({1,2,3},{4,4,4})", err(Kind::Div0)},
                  {"FORECAST.LINEAR(4,{1,2,3},{1,2,3})", num(4)},
                  {"FORECAST(4,{2,4,7},{1,2,3})", num(9.333333333333332)},
                  {"FORECAST.LINEAR(\"x\",{1,2,3},{1,2,3})", err(Kind::Value)},
                  {"FORECAST.LINEAR(1,{1,2},{1,1})", err(Kind::Div0)},
                  {"RSQ({1,2,3},{1,2,5})", num(0.9230769230769227)},
                  {"RSQ({1,1},{1,2})", err(Kind::Div0)},
              });
}

TEST(StatisticalFamily, SampleVarianceAndNormal) {
    Book book;
    // Sample variance divides by n - 1: 1 to 4 give 5 / 3, and 10 with 100 gives 2 * 45² / 1 =
    // 4050. One value leaves a divisor of 0. Z.TEST returns the upper tail of the mean's z score:
    // for 1 to 4 against 1 with σ = 1, z = (2.5 - 1) / (1 / 2) = 3, whose tail is 0.00135. Without
    // a σ the sample's own deviation is used, which a single value does not have.
    expect_scalars(
        book, {
                  {"STDEV.S(1)", err(Kind::Div0)},
                  {"VAR.S(1,2,3,4)", num(1.6666666666666667)},
                  {"STDEV.S(2,4,4,4,5,5,7,9)", num(2.138089935299395)},
                  {"STDEV(A1:A3)", num(10)},
                  {"VAR.S(C1:C3,\"3\")", num(2)},  // the text and TRUE in the range are skipped
                  {"VAR.S(\"x\",1)", err(Kind::Value)},
                  {"VAR.S(E1:E3)", err(Kind::NA)},
                  {"VAR.S(Sheet1:Sheet2!A1)", num(4050)},  // a reference over two sheets is read
                  {"VAR.S(1E308,1E308)", err(Kind::Num)},
                  {"NORMSDIST(0)", num(0.5)},
                  {"NORM.S.DIST(0,FALSE)", num(0.3989422804014327)},
                  {"NORM.S.DIST(0,\"true\")", num(0.5)},
                  {"NORM.S.DIST(0,\"maybe\")", err(Kind::Value)},
                  {"NORM.S.DIST(#N/A,\"maybe\")", err(Kind::NA)},
                  {"Z.TEST({5},5)", err(Kind::Div0)},
                  {"Z.TEST({1,2,3},2,0)", err(Kind::Num)},
                  {"Z.TEST({1,2,3},2,1)", num(0.5)},
                  {"Z.TEST({1,2,3},2)", num(0.5)},
                  {"Z.TEST({\"a\"},2)", err(Kind::NA)},
                  {"Z.TEST({1,#N/A},2)", err(Kind::NA)},
                  {"ZTEST({1,2,3,4},1,1)", num(0.0013498980316300957)},
              });
}

// Covers medians, positions from either end, percentiles, quartiles, ranks and modes. Positions
// are truncated before the range test: 2.9 picks the second largest, while 0.5 becomes 0 and is
// refused. Ranks count from the largest value unless the third argument is 1. In {1,3,3,5} the two
// threes hold places 2 and 3, so RANK.EQ gives 2 and RANK.AVG 2.5. A value that is not in the list
// has no rank and gives #N/A.
TEST(StatisticalFamily, OrderStatistics) {
    Book book;
    // A percentile sits at position p * (n - 1) in the sorted values, counted from 0, with
    // interpolation between neighbours: 0.5 * 3 = 1.5 in 1 to 4 gives 2.5, and the first quartile
    // of 1 to 10 is at 0.25 * 9 = 2.25, giving 3.25. PERCENTRANK runs the other way: 3 lies
    // halfway between 2 (rank 0.5) and 4 (rank 1), hence 0.75. Its result is cut to three digits
    // by default, so 1/3 becomes 0.333.
    expect_scalars(
        book, {
                  {"MEDIAN(3,1,2)", num(2)},
                  {"MEDIAN(4,1,3,2)", num(2.5)},
                  {"MEDIAN(\"x\")", err(Kind::Value)},
                  {"MEDIAN(D1:D3)", err(Kind::Num)},
                  {"MEDIAN(A1:A3,C1:C3)", num(15)},  // 10, 20, 30 and the 1 of C1
                  {"MEDIAN(Sheet1:Sheet2!A1)", err(Kind::Unsupported)},
                  {"MEDIAN(1.7E308,1.7E308)", num(1.7e308)},           // the midpoint sum overflows
                  {"PERCENTILE.INC({-1.7E308,1.7E308},0.5)", num(0)},  // the difference overflows
                  {"LARGE({3,5,1},1)", num(5)},
                  {"LARGE({3,5,1},2.9)", num(3)},
                  {"LARGE({3,5,1},4)", err(Kind::Num)},
                  {"SMALL({3,5,1},0.5)", err(Kind::Num)},
                  {"SMALL({3,5,1},1E300)", err(Kind::Num)},
                  {"SMALL(A1:A3,2)", num(20)},
                  {"SMALL(D1:D3,1)", err(Kind::Num)},
                  {"SMALL(E1:E3,1)", err(Kind::NA)},
                  {"PERCENTILE.INC({1,2,3,4},0.5)", num(2.5)},
                  {"PERCENTILE.INC({1,2,3,4},1)", num(4)},
                  {"PERCENTILE.INC({1,2},1.01)", err(Kind::Num)},
                  {"PERCENTILE.INC({1,2},-0.01)", err(Kind::Num)},
                  {"PERCENTILE({7},0.3)", num(7)},
                  {"PERCENTILE.INC(D1:D3,0.5)", err(Kind::Num)},
                  // quart is truncated toward zero: 1.5 is the first quartile (was the 37.5th
                  // percentile, 2.5), -0.5 the minimum and 4.5 the maximum.
                  {"QUARTILE.INC({1,2,3,4,5},1.5)", num(2)},
                  {"QUARTILE.INC({1,2,3,4,5,6,7,8,9,10},1.3)", num(3.25)},
                  {"QUARTILE({1,2,3,4,5},-0.5)", num(1)},
                  {"QUARTILE({1,2,3,4,5},4.5)", num(5)},
                  {"QUARTILE({1,2,3,4,5},4)", num(5)},
                  {"QUARTILE.INC({1,2,3,4,5},5)", err(Kind::Num)},
                  {"QUARTILE.INC({1,2,3,4,5},-1)", err(Kind::Num)},
                  {"PERCENTRANK.INC({1,2,3,4},2)", num(0.333)},
                  {"PERCENTRANK.INC({1,2,3,4},2.5,5)", num(0.5)},
                  {"PERCENTRANK.INC({1,2,3,4},5)", err(Kind::NA)},
                  {"PERCENTRANK.INC({1,2,3,4},0)", err(Kind::NA)},
                  {"PERCENTRANK.INC({7},7)", num(0)},
                  {"PERCENTRANK.INC({7},8)", err(Kind::NA)},
                  {"PERCENTRANK.INC({1,2},1.5,0.5)", err(Kind::Num)},
                  {"PERCENTRANK.INC({1,2,4},3,1E9)", err(Kind::Num)},  // 10^digits overflows
                  {"PERCENTRANK({1,2,4},3,2)", num(0.75)},
                  {"RANK.EQ(3,{1,3,3,5})", num(2)},
                  {"RANK.AVG(3,{1,3,3,5})", num(2.5)},
                  {"RANK.EQ(3,{1,3,3,5},1)", num(2)},
                  {"RANK.AVG(3,{1,3,3,5},1)", num(2.5)},
                  {"RANK(5,{1,3,3,5},1)", num(4)},
                  {"RANK.EQ(4,{1,3,5})", err(Kind::NA)},
                  {"RANK.EQ(4,D1:D3)", err(Kind::NA)},
                  {"RANK.EQ(20,A1:A3)", num(2)},
                  {"MODE.SNGL(1,2,2,3,3)", num(2)},
                  {"MODE.SNGL(3,3,2,2,2)", num(2)},
                  {"MODE.SNGL(1,2,3)", err(Kind::NA)},
                  {"MODE.SNGL(H1,1,1)", err(Kind::Value)},
                  {"MODE.SNGL(\"1\",\"1\")", err(Kind::NA)},
                  {"MODE({1,2;1,2},E3)", err(Kind::NA)},  // the error value at the end is met
                  {"MODE.SNGL(0,-0,-0)", num(0)},
                  // -0 and 0 are one number, as in MODE.MULT: three zeros outnumber two ones.
                  {"MODE.SNGL(1,1,0,-0,-0)", num(0)},
                  {"MODE.SNGL(-0,0)", num(0)},
              });
}

TEST(StatisticalFamily, RankChargesOneIterationPerValue) {
    Book book;
    // Three values use the budget exactly and still pass; the fourth value is the one that exceeds
    // it.
    book.context.options.limits.max_function_iterations = 3;
    EXPECT_EQ(book.scalar("RANK.EQ(1,{1,2,3})"), num(3));
    EXPECT_EQ(book.scalar("RANK.EQ(1,{1,2,3,4})"), err(kIterations));
}

TEST(StatisticalFamily, ConditionalExtremes) {
    Book book;
    // The criteria choose rows first, and the first range is then read in those rows alone. With
    // ">1" rows 2 and 3 qualify, so the extremes are 20 and 30. If no row matches, or the matching
    // cells hold no number, the answer is 0 and not an error. The ranges must agree in shape, and
    // an array constant is refused as the range to search.
    expect_scalars(
        book,
        {
            {"MAXIFS(A1:A3,B1:B3,\">1\")", num(30)},
            {"MINIFS(A1:A3,B1:B3,\">1\")", num(20)},
            {"MINIFS(A1:A3,B1:B3,\">1\",A1:A3,\"<30\")", num(20)},
            {"MAXIFS(A1:A3,B1:B3,\">5\")", num(0)},
            {"MAXIFS(A1:A3,B1:B4,\"x\")", err(Kind::Value)},
            {"MAXIFS(E1:E2,B1:B2,\">0\")", num(5)},  // a text in the first range is ignored
            {"MINIFS(E1:E2,B1:B2,\">1\")", num(0)},
            // An error where the criteria hold is the result (was: ignored like a text).
            {"MAXIFS(E1:E3,B1:B3,\">0\")", err(Kind::NA)},
            {"MINIFS(E1:E3,B1:B3,\"<3\")", num(5)},  // the #N/A row does not match and is not read
            {"MAXIFS({1,2},B1:B2,\">0\")", err(Kind::Value)},
            {"MAXIFS(A1:A3,D1:D3,\"b\")", num(20)},
            {"MAXIFS(A1:A3,B1:B3,1/0)",
             num(0)},  // an error value is a criterion that matches that error
        });
}

TEST(StatisticalFamily, ConditionalExtremesReadOnlyStoredRowsUnderTheBudget) {
    Book book;
    // Rows 1 to 3 only: three criteria cells and the two matching cells of column A.
    EXPECT_EQ(book.scalar("MAXIFS(A:A,B:B,\">1\")"), num(30));
    // Three cells of B are tested, and A2 and A3 are fetched for the matching rows; A1 is left
    // alone.
    EXPECT_EQ(book.counters.fetched_cells, 5u);
    book.context.options.limits.max_array_cells = 5;  // 3 rows x 1 column x 2 ranges = 6
    EXPECT_EQ(book.scalar("MAXIFS(A1:A3,B1:B3,\">1\")"), err(kArrayCells));
    // The size is refused from the ranges' shape, before a cell is fetched.
    EXPECT_EQ(book.counters.fetched_cells, 0u);
}

}  // namespace
