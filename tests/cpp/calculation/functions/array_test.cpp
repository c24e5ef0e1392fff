/*
 * Evaluates formulas that build or transform arrays and compares the results with expected
 * literals, first for values and argument errors, then for the limits on size and work. Each test
 * makes its own book from the same small workbook, so the iteration limit lowered in the last test
 * stays there. Whole results go through expect_arrays, while expect_scalars and book.scalar see
 * one value, which for an array result is its top-left element.
 */
#include "calculation/functions/array.hpp"

#include <gtest/gtest.h>

#include "calculation/functions/function_test_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1:C2 = 1..6 row by row; D1 "x", D2 blank, E1 #N/A, E2 #DIV/0!.
wb::WorkbookModel grid_workbook() {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    number_block(sheet, 2, 3);
    sheet.set_cell(1, 4, wt::text("x"), {});
    sheet.set_cell(1, 5, wt::error(wb::ErrorValue::NA), {});
    sheet.set_cell(2, 5, wt::error(wb::ErrorValue::Div0), {});
    return wt::build({std::move(sheet)});
}

TEST(ArrayFamily, SequenceMunitTranspose) {
    FormulaBook book(grid_workbook());
    // Fractional sizes are cut, so 2.9 rows become 2, and omitted rows count as 1. In the 1E308
    // case the second element would be 2E308, beyond the range of a double, and the whole result
    // becomes Num.
    expect_arrays(book,
                  {
                      {"SEQUENCE(3)", "{1;2;3}"},
                      {"SEQUENCE(2,3,10,-1)", "{10,9,8;7,6,5}"},
                      {"SEQUENCE(2.9)", "{1;2}"},
                      {"SEQUENCE(,3)", "{1,2,3}"},
                      {"SEQUENCE(1,3,0,0.1)", "{0,0.1,0.2}"},  // 0 + 0.1 * 2, not repeated adds
                      {"SEQUENCE(0)", "Num"},
                      {"SEQUENCE(-1)", "Num"},
                      {"SEQUENCE(1,2,1E308,1E308)", "Num"},
                      {"MUNIT(2.5)", "{1,0;0,1}"},
                      {"MUNIT(0)", "Value"},
                      {"TRANSPOSE(A1:C1)", "{1;2;3}"},
                      {"TRANSPOSE({\"a\",#N/A,TRUE})", "{\"a\";NA;TRUE}"},
                      {"TRANSPOSE(A1:C2)", "{1,4;2,5;3,6}"},
                  });
    expect_scalars(book, {{"SEQUENCE(3,3,5)", num(5)}, {"MUNIT(3)", num(1)}});
}

TEST(ArrayFamily, MmultAndMinverse) {
    FormulaBook book(grid_workbook());
    // The top row of the first product is 1*1+2*2+3*3 = 14 and 1*4+2*5+3*6 = 32. The determinant
    // of {4,7;2,6} is 10, and the last digits of its expected inverse depend on the order of the
    // floating-point steps; {1,2;2,4} has determinant 0 and gives Num.
    expect_arrays(book,
                  {
                      {"MMULT(A1:C2,TRANSPOSE(A1:C2))", "{14,32;32,77}"},
                      {"MMULT(A1:C2,A1:C2)", "Value"},
                      {"MMULT(A1:B1,{1;\"2\"})", "Value"},
                      {"MMULT({1,1},D1:D2)", "Value"},  // text and blank are not numbers
                      {"MMULT(E1:E2,{1,1})", "NA"},     // the first error of A wins over B's
                      {"MMULT(E1,E2)", "NA"},
                      {"MINVERSE({4,7;2,6})", "{0.6000000000000001,-0.7000000000000001;-0.2,0.4}"},
                      {"MINVERSE(A1:C2)", "Value"},
                      {"MINVERSE({1,2;2,4})", "Num"},
                      {"MINVERSE({1,\"a\";2,4})", "Value"},
                  });
}

TEST(ArrayFamily, CellAndIterationBudgets) {
    FormulaBook book(grid_workbook());
    const EvalValue cells = limit_error(CalculationLimitKind::ArrayCells);
    const EvalValue iterations = limit_error(CalculationLimitKind::FunctionIterations);
    // 1000*1001 cells break a cap that 1000*1000 still meets. Two arrays of 600000 cells fit one
    // by one, but together their 1200000 break the iteration limit instead.
    expect_scalars(book, {
                             {"SEQUENCE(1000,1001)", cells},
                             {"SEQUENCE(1000,1000)", num(1)},
                             // The counter is shared by every function of the formula.
                             {"SEQUENCE(1000,600)+SEQUENCE(1000,600)", iterations},
                             {"MUNIT(1001)", cells},
                         });
    EXPECT_EQ(book.scalar("SUM(SEQUENCE(1000,600),SEQUENCE(1000,600))"), iterations);
    // 600000 + 400000 cells still fit the shared budget, and n(n+1)/2 gives the sum of each
    // sequence.
    EXPECT_EQ(book.scalar("SUM(SEQUENCE(1000,600),SEQUENCE(1000,400))"),
              num(600000.0 * 600001 / 2 + 400000.0 * 400001 / 2));
    // MMULT charges the multiplications, not the result's cells.
    book.context.options.limits.max_function_iterations = 5;
    EXPECT_EQ(book.scalar("MMULT(A1:C1,{1;1;1})"), num(6));
    // This takes 2*3*1 = 6 multiplications, over the limit of 5, although the result has just 2
    // cells; the call above takes 3.
    EXPECT_EQ(book.scalar("MMULT(A1:C2,{1;1;1})"), iterations);
}

}  // namespace
