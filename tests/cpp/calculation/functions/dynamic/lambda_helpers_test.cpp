/*
 * Checks the functions that call a lambda for rows, columns, grid positions or array elements:
 * BYROW, BYCOL, MAKEARRAY, MAP, REDUCE and SCAN. Formulas run against a small number block and are
 * compared as array text or as a scalar. Beyond the values, the tests read the count of lambda
 * invocations to prove that size and iteration limits act before the first call. Limits set on the
 * book's context apply to the formulas that follow.
 */
#include "calculation/functions/dynamic/lambda_helpers.hpp"

#include <gtest/gtest.h>

#include "calculation/functions/function_test_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1:B3 = 1..6 row by row; C1 #N/A.
wb::WorkbookModel helper_workbook() {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    number_block(sheet, 3, 2);
    // C1 lies outside the number block, so formulas over A1:B3 never meet the error; those that
    // include C1 do so on purpose.
    sheet.set_cell(1, 3, wt::error(wb::ErrorValue::NA), {});
    return wt::build({std::move(sheet)});
}

TEST(LambdaHelpers, RowsColumnsAndGrids) {
    FormulaBook book(helper_workbook());
    // BYROW and BYCOL need one value per call, so a two-cell row gives Calc, while a one-column
    // range works. A lambda with the wrong number of parameters gives Value. MAKEARRAY passes
    // indices starting at 1: position (2,3) gives 2 * 10 + 3 = 23. SEQUENCE(1000,1001) asks for
    // 1001000 cells, above the default limit.
    expect_arrays(book,
                  {
                      {"BYROW(A1:B3,LAMBDA(row,SUM(row)))", "{3;7;11}"},
                      {"BYCOL(A1:B3,LAMBDA(col,SUM(col)))", "{9,12}"},
                      {"BYROW(A1:B3,SUM)", "{3;7;11}"},
                      {"BYCOL(A1:B3,SUM)", "{9,12}"},
                      {"BYROW(A1:B3,LAMBDA(row,row))", "Calc"},  // two values per call
                      {"BYROW(A1:A3,LAMBDA(row,row))", "{1;3;5}"},
                      {"BYROW(A1:B3,LAMBDA(a,b,a))", "Value"},
                      {"BYROW(A1:B3,5)", "Value"},
                      {"BYROW(A1:B3,LAMBDA(row,SEQUENCE(1000,1001)))", "ResourceLimit(ArrayCells)"},
                      {"MAKEARRAY(2,3,LAMBDA(i,j,i*10+j))", "{11,12,13;21,22,23}"},
                      // R and C alone read as R1C1 references and cannot be parameters.
                      {"MAKEARRAY(2,3,LAMBDA(r,c,r*10+c))", "Value"},
                      {"MAKEARRAY(0,3,LAMBDA(i,j,1))", "Value"},
                      {"MAKEARRAY(1.5,3,LAMBDA(i,j,1))", "Value"},
                      {"MAKEARRAY(2,\"x\",LAMBDA(i,j,1))", "Value"},
                      {"MAKEARRAY(1,2,LAMBDA(i,j,A1:B3))", "Calc"},
                      {"MAKEARRAY(1,2,LAMBDA(i,j,A2))", "{3,3}"},
                      {"MAKEARRAY(1,2,LAMBDA(i,j,LAMBDA(x,x)))", "Calc"},
                      {"MAKEARRAY(1,2,LAMBDA(i,j,))", "Value"},  // a LAMBDA needs a body
                  });
    EXPECT_EQ(array_text(book.array("MAKEARRAY(1000,1001,LAMBDA(i,j,1))")),
              "ResourceLimit(ArrayCells)");
    // The grid is refused for its size alone, before the lambda has run once.
    EXPECT_EQ(book.counters.callable_invocations, 0u);
    // The limits are checked before the lambda is evaluated or called (scaled down from
    // the defaults of 1000000 cells and iterations to keep the calls few).
    book.context.options.limits.max_array_cells = 10000;
    book.context.options.limits.max_function_iterations = 10000;
    EXPECT_EQ(array_text(book.array("MAKEARRAY(100,101,LAMBDA(i,j,1))")),
              "ResourceLimit(ArrayCells)");
    EXPECT_EQ(book.counters.callable_invocations, 0u);
    // The second check on order: evaluating 1/0 first would give a division error instead of the
    // limit.
    EXPECT_EQ(array_text(book.array("MAKEARRAY(100,101,1/0)")), "ResourceLimit(ArrayCells)");
    auto full = book.array("MAKEARRAY(100,100,LAMBDA(i,j,i))");
    ASSERT_TRUE(full);
    // 100 * 100 equals the limit exactly and is still allowed.
    EXPECT_EQ(full->values.size(), 10000u);
    // The function-iteration counter is shared by the whole formula.
    EXPECT_EQ(book.scalar("SUM(MAKEARRAY(100,60,LAMBDA(i,j,1)),MAKEARRAY(100,60,LAMBDA(i,j,1)))"),
              limit_error(CalculationLimitKind::FunctionIterations));
    // The first grid uses 6000 steps; the second would bring the total to 12000 and is refused
    // before its first call.
    EXPECT_EQ(book.counters.callable_invocations, 6000u);
    // 6000 + 4000 reaches the limit exactly and passes, which also shows that the counter starts
    // afresh for each formula.
    EXPECT_EQ(book.scalar("SUM(MAKEARRAY(100,60,LAMBDA(i,j,1)),MAKEARRAY(100,40,LAMBDA(i,j,1)))"),
              num(10000));
}

TEST(LambdaHelpers, MapReduceAndScan) {
    FormulaBook book(helper_workbook());
    // REDUCE returns the last accumulator, SCAN the whole trail, going row by row: over 1 to 4,
    // a*10+v gives 1, 12, 123, 1234. SCAN therefore needs single values, whereas REDUCE accepts an
    // array. MAP refuses shapes that neither match nor broadcast.
    expect_arrays(book,
                  {
                      {"MAP(A1:B2,10,LAMBDA(x,y,x+y))", "{11,12;13,14}"},  // 1 x 1 arrays broadcast
                      {"MAP(A1:B2,A1:C1,LAMBDA(x,y,x+y))", "Value"},
                      {"MAP(A1:B2,LAMBDA(x,y,x))", "Value"},
                      {"MAP(B1:C1,LAMBDA(x,0))", "{0,NA}"},  // error arguments skip the body
                      {"MAP(7,LAMBDA(x,x*2))", "{14}"},
                      {"REDUCE(0,{1,2,3},LAMBDA(a,v,a+v))", "{6}"},
                      {"REDUCE(,{1,2,3},LAMBDA(a,v,a+v))", "{6}"},
                      {"REDUCE(0,{1,2},LAMBDA(a,v,SEQUENCE(v)))",
                       "{1;2}"},  // the accumulator may be an array
                      {"REDUCE(0,A1:B3,LAMBDA(a,v,a+v))", "{21}"},
                      {"REDUCE(0,A1:B3,LAMBDA(a,v,A1:A3))", "{1;3;5}"},
                      {"REDUCE(0,{1,2},SUM)", "{3}"},
                      {"SCAN(0,{1,2,3},LAMBDA(a,v,a+v))", "{1,3,6}"},
                      {"SCAN(,{1,2,3},LAMBDA(a,v,a+v))", "{1,3,6}"},
                      {"SCAN(0,{1,2},LAMBDA(a,v,SEQUENCE(v)))", "Calc"},
                      {"SCAN({1,2},{1,2},LAMBDA(a,v,a+v))", "Calc"},
                      {"SCAN(0,A1:B2,LAMBDA(a,v,a*10+v))", "{1,12;123,1234}"},
                  });
    EXPECT_EQ(book.scalar("REDUCE(,{1,2,3},LAMBDA(a,v,a+v))"), num(6));
    EXPECT_EQ(book.counters.callable_invocations, 2u);  // the first value starts the fold
    EXPECT_EQ(book.scalar("BYROW(A1:B3,LAMBDA(row,SUM(row)))"),
              num(3));  // the scalar road keeps the first value
    // The scan is {1,3,6}, and a scalar read takes its first element.
    EXPECT_EQ(book.scalar("SCAN(0,{1,2,3},LAMBDA(a,v,a+v))"), num(1));
    // As an argument of SUM the array arrives whole: the last call returns {1;2;3}, which adds up
    // to 6.
    EXPECT_EQ(book.scalar("SUM(REDUCE(0,{1,2,3},LAMBDA(a,v,SEQUENCE(v))))"), num(6));
}

}  // namespace
