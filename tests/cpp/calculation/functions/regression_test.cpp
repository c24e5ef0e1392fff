/*
 * Checks LINEST, LOGEST, TREND and GROWTH by evaluating formula text against a small workbook.
 * Each test builds a FormulaBook and hands tables of formulas to expect_tables, which reads a
 * whole array, or to expect_values, which reads a single scalar. Both rely on close, so numbers
 * are compared with a tolerance and errors exactly. The last test lowers the resource limits in
 * the book's context to find where a fit is refused.
 */
#include "calculation/functions/regression.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calculation/functions/function_test_support.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1:A4 = 1, 2, 3, 5; B1:B4 = 1..4; C1:C4 = 1, "x", 3, 5; D1:D4 = 1, #DIV/0!, 3, 5.
wb::WorkbookModel regression_workbook() {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    const double ys[] = {1, 2, 3, 5};
    for (std::uint32_t r = 1; r <= 4; ++r) {
        sheet.set_cell(r, 1, wt::number(ys[r - 1]), {});
        sheet.set_cell(r, 2, wt::number(r), {});
        // Row 2 of columns C and D is left out here and filled after the loop with a text and an
        // error, so each column has exactly one cell that is not a number.
        if (r != 2) {
            sheet.set_cell(r, 3, wt::number(ys[r - 1]), {});
            sheet.set_cell(r, 4, wt::number(ys[r - 1]), {});
        }
    }
    sheet.set_cell(2, 3, wt::text("x"), {});
    sheet.set_cell(2, 4, wt::error(wb::ErrorValue::Div0), {});
    return wt::build({std::move(sheet)});
}

const EvalValue na = err(Kind::NA);

struct TableCase {
    std::string formula;
    std::uint32_t rows;
    std::uint32_t columns;
    // Listed row by row. The list may be shorter than rows times columns, and then only the
    // leading cells are compared: the repeated-column case lists 6 of its 15.
    std::vector<EvalValue> cells;  // numbers compared to a relative 1e-9
};

// The scale comes from the expected value, so the argument order matters. It is never taken below
// 1, which makes the tolerance an absolute 1e-9 around zero: for 0 it is 1e-9, for 8.45 it is
// 8.45e-9. If either side is not a number, the values must be equal, so an error has to match in
// kind.
bool close(const EvalValue& have, const EvalValue& want) {
    if (!want.is_number() || !have.is_number()) return have == want;
    return std::fabs(have.as_number() - want.as_number()) <=
           1e-9 * std::max(1.0, std::fabs(want.as_number()));
}

// Scalar results; numbers compared to a relative 1e-9.
void expect_values(FormulaBook& book, const std::vector<FormulaCase>& cases) {
    for (const auto& c : cases) {
        EvalValue got = book.scalar(c.formula);
        EXPECT_TRUE(close(got, c.expected))
            << c.formula << " gave " << value_text(got) << ", expected " << value_text(c.expected);
    }
}

// The shape is asserted before any cell is read, because the index i counts along the rows and
// means something else under another width. A failed assertion leaves this helper, so the later
// cases of the same call do not run.
void expect_tables(FormulaBook& book, const std::vector<TableCase>& cases) {
    for (const auto& c : cases) {
        auto got = book.array(c.formula);
        ASSERT_TRUE(got.has_value()) << c.formula;
        ASSERT_EQ(got->rows, c.rows) << c.formula << " gave " << array_text(got);
        ASSERT_EQ(got->columns, c.columns) << c.formula << " gave " << array_text(got);
        for (std::size_t i = 0; i < c.cells.size(); ++i) {
            const EvalValue& want = c.cells[i];
            const EvalValue& have = got->values[i];
            EXPECT_TRUE(close(have, want))
                << c.formula << " cell " << i << " gave " << value_text(have);
        }
    }
}

TEST(RegressionFamily, LinestAndLogestTables) {
    FormulaBook book(regression_workbook());
    // y = 1 + 2a + 3b + 4c over five observations.
    const std::string three = "LINEST({21;16;29;38;47},{1,2,3;2,1,2;3,2,4;4,3,5;5,4,6})";
    // For A1:A4 on B1:B4 the means are 2.75 and 2.5, the x squares sum to 5 and the cross products
    // to 6.5. The slope is 6.5 / 5 = 1.3 and the constant 2.75 - 1.3 * 2.5 = -0.5. The total
    // squares of 8.75 split into 8.45 explained and 0.3 left, and 0.3 over 2 degrees of freedom is
    // 0.15. The slope's error is then sqrt(0.15 / 5) = sqrt(0.03), and F is 8.45 / 0.15.
    expect_tables(
        book,
        {
            {"LINEST({3,5,7,9})", 1, 2, {num(2), num(1)}},
            {three, 1, 4, {num(4), num(3), num(2), num(1)}},
            {"LINEST({2,4,6},{1,2,3},FALSE)", 1, 2, {num(2), num(0)}},
            {"LOGEST({2,4,8},{1,2,3},FALSE)", 1, 2, {num(2), num(1)}},
            {"LOGEST({6,12,24})", 1, 2, {num(2), num(3)}},
            {"LINEST(A1:A4,B1:B4,TRUE,TRUE)",
             5,
             2,
             {num(1.3), num(-0.5), num(std::sqrt(0.03)), num(std::sqrt(0.225)), num(8.45 / 8.75),
              num(std::sqrt(0.15)), num(8.45 / 0.15), num(2), num(8.45), num(0.3)}},
            // A perfect fit: F cannot be formed; the cells beyond column 1 of rows 2 to 4 are
            // empty.
            {"LINEST({1;2;3;4},{1,0;2,1;3,5;4,2},,TRUE)",
             5,
             3,
             {num(0), num(1), num(0), num(0), num(0), num(0), num(1), num(0), na, err(Kind::Num),
              num(1), na, num(5), num(0), na}},
            // No constant: LOGEST shows 1 and the intercept's standard error is "#N/A".
            {"LOGEST({2,4,8},{1,2,3},FALSE,TRUE)", 5, 2, {num(2), num(1), num(0), na}},
            // A repeated x column is dropped: coefficient 0, standard error 0.
            {"LINEST(A1:A4,{1,1;2,2;3,3;4,4},TRUE,TRUE)",
             5,
             3,
             {num(0), num(1.3), num(-0.5), num(0), num(std::sqrt(0.03)), num(std::sqrt(0.225))}},
        });
    // Read as a scalar, a table gives its top left cell. LOGEST refuses a y of 0, which has no
    // logarithm, while two points are enough for a slope.
    expect_values(book, {
                            {three, num(4)},  // the coefficient of the last x column
                            {"LINEST({3,5,7,9})", num(2)},
                            {"LOGEST({1,0,2})", err(Kind::Num)},
                            {"LINEST({1,2},{1,2})", num(1)},
                        });
}

TEST(RegressionFamily, TrendAndGrowthShapes) {
    FormulaBook book(regression_workbook());
    // The first two cases evaluate -0.5 + 1.3x at x = 1 to 4. The cases with two variables fit y =
    // -1 + a + 3b, so the point (1, 0) gives 0 and (0, 1) gives 2. GROWTH on 2, 4, 8 fits 2^x,
    // hence 16 and 32 at x = 4 and 5.
    expect_tables(
        book,
        {
            {"TREND(A1:A4)", 4, 1, {num(0.8), num(2.1), num(3.4), num(4.7)}},
            {"TREND({1,2,3,5})", 1, 4, {num(0.8), num(2.1), num(3.4), num(4.7)}},
            // One x variable: every new cell is a point and the result keeps the new shape.
            {"TREND({3;5;7},{1;2;3},{4,5;6,7})", 2, 2, {num(9), num(11), num(13), num(15)}},
            // Columns layout with p = 2: each new row is a point.
            {"TREND({3;4;6;7},{1,1;2,1;1,2;2,2},{0,0;1,0;0,1})", 3, 1, {num(-1), num(0), num(2)}},
            // Rows layout: each new column is a point.
            {"TREND({3,4,6,7},{1,2,1,2;1,1,2,2},{0,1;0,1})", 1, 2, {num(-1), num(3)}},
            {"TREND({2,4,6},{1,2,3},{4},FALSE)", 1, 1, {num(8)}},
            {"GROWTH({2,4,8})", 1, 3, {num(2), num(4), num(8)}},
            {"GROWTH({2,4,8},,{4,5})", 1, 2, {num(16), num(32)}},
        });
    // New x values must have as many variables as the fit: three columns, or three rows in the
    // rows layout, do not match two. The value 2^1100 is beyond the range of a double, which ends
    // near 2^1024, so it becomes an error instead of infinity.
    expect_values(book, {
                            {"TREND({3;4;6;7},{1,1;2,1;1,2;2,2},{0,0,0;1,0,0})", err(Kind::Ref)},
                            {"TREND({3,4,6,7},{1,2,1,2;1,1,2,2},{0;1;2})", err(Kind::Ref)},
                            {"GROWTH({2,4,8},,{1100})", err(Kind::Num)},
                            {"GROWTH({2,0,8})", err(Kind::Num)},
                            {"TREND({3,5,7},{1,2,3},{10})", num(21)},
                        });
}

TEST(RegressionFamily, ArgumentReadingAndErrors) {
    FormulaBook book(regression_workbook());
    // Text counts as a number only when typed as a single argument: \" 5 \" gives 5, but "2"
    // inside an array constant is an error. Sizes that do not match give Ref. The TREND case with
    // a textual TRUE evaluates -0.5 + 1.3 * 5 = 6.
    expect_values(
        book, {
                  {"LINEST(C1:C4)", err(Kind::Value)},  // a text cell in a range
                  {"LINEST(D1:D4)", err(Kind::Div0)},   // an error cell passes its kind
                  {"LINEST(A1:A4,D1:D4)", err(Kind::Div0)},
                  {"LINEST({1,\"2\",3})", err(Kind::Value)},  // text inside an array constant
                  {"LINEST(\" 5 \")", num(5)},  // a typed single text reads as a number
                  {"LINEST(\"five\")", err(Kind::Value)},
                  {"LINEST(TRUE)", num(1)},
                  {"LINEST(2+3)", num(5)},
                  {"LINEST(A1:A4,{1,2,3,4,5})", err(Kind::Ref)},
                  {"LINEST({1;2;3;4;5},{1,2;2,1;3,3;4,2})", err(Kind::Ref)},
                  {"LINEST(A1:A4,B1:B4,\"x\")", err(Kind::Value)},
                  {"LINEST(A1:A4,B1:B4,TRUE,#N/A)", err(Kind::NA)},
                  {"LINEST(A1:A4,B1:B4,1/0,#N/A)", err(Kind::Div0)},  // arguments are read in order
                  {"TREND(A1:A4,B1:B4,{5},\"TRUE\")", num(6)},
                  {"LINEST(A1:A4,C1:C4)", err(Kind::Value)},
                  {"TREND(A1:A4,B1:B4,C1:C4)", err(Kind::Value)},
              });
}

TEST(RegressionFamily, CellAndIterationBudgets) {
    FormulaBook book(regression_workbook());
    // 4 observations, q = 2, 2 result cells: 16 + 20 + 8 + 16 + 2 = 62 cells of work.
    book.context.options.limits.max_array_cells = 61;
    // One cell short of the 62 needed. With the next limit the same formula succeeds, so a cost
    // equal to the limit is allowed.
    EXPECT_EQ(book.scalar("LINEST(A1:A4,B1:B4)"), limit_error(CalculationLimitKind::ArrayCells));
    book.context.options.limits.max_array_cells = 62;
    EXPECT_TRUE(close(book.scalar("LINEST(A1:A4,B1:B4)"), num(1.3)));
    book.context.options.limits.max_array_cells = 3;
    // The four values of the constant already exceed a limit of 3.
    EXPECT_EQ(book.scalar("LINEST({1,2,3,4})"), limit_error(CalculationLimitKind::ArrayCells));

    // A separate book keeps the lowered cell limit out of this check, so the iteration limit is
    // the one that is hit.
    FormulaBook tight(regression_workbook());
    tight.context.options.limits.max_function_iterations = 20;
    EXPECT_EQ(tight.scalar("LINEST(A1:A4,B1:B4)"),
              limit_error(CalculationLimitKind::FunctionIterations));
}

}  // namespace
