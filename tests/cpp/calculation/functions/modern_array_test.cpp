/*
 * Evaluates formula strings that take, stack, filter, sort, pad and trim arrays, and compares each
 * result with an expected text or value. Every test builds its own FormulaBook from the same small
 * sheet, so a limit or stop request set on one book does not reach the next test. In the expected
 * arrays commas part columns and semicolons part rows; a bare error name is used where the result
 * comes to a single error. Limits and stop requests are set after a test's plain cases, so the
 * order of statements within a test matters.
 */
#include <gtest/gtest.h>

#include "calculation/functions/function_test_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1:C4 = 1..12 row by row; D1:D3 = 3, 1, 2; E1:E3 = "b", "a", "c"; F1 = #N/A;
// G1:G3 = 1, 1, 0 beside H1:H3 = "b", "a", "c"; I1 "x", I2 blank, I3 empty text;
// within the blank block J1:M5 only K2 = 1 and L3 = "" (an empty text).
wb::WorkbookModel shaping_workbook() {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    number_block(sheet, 4, 3);
    // The keys are distinct and unsorted: ascending gives 1, 2, 3 and descending 3, 2, 1, and
    // neither equals the input order.
    const double d[] = {3, 1, 2};
    const char* e[] = {"b", "a", "c"};
    // Rows 1 and 2 tie on 1 while their partners in H, "b" and "a", are not in alphabetical order,
    // so a sort that loses the input order of ties gives a visibly different result.
    const double g[] = {1, 1, 0};
    // Sheet rows and columns count from 1 and the C++ arrays from 0, hence row - 1. Columns 4, 5,
    // 7 and 8 are D, E, G and H.
    for (std::uint32_t row = 1; row <= 3; ++row) {
        sheet.set_cell(row, 4, wt::number(d[row - 1]), {});
        sheet.set_cell(row, 5, wt::text(e[row - 1]), {});
        sheet.set_cell(row, 7, wt::number(g[row - 1]), {});
        sheet.set_cell(row, 8, wt::text(e[row - 1]), {});
    }
    // F2 and F3 stay unset, so F1:F3 reads as an error followed by two blanks, which the SORTBY
    // cases rely on.
    sheet.set_cell(1, 6, wt::error(wb::ErrorValue::NA), {});
    sheet.set_cell(1, 9, wt::text("x"), {});
    sheet.set_cell(3, 9, wt::text(""), {});
    // K2 and L3 are opposite corners of the smallest block with content in J1:M5, so trimming all
    // four sides leaves K2:L3.
    sheet.set_cell(2, 11, wt::number(1), {});
    sheet.set_cell(3, 12, wt::text(""), {});
    return wt::build({std::move(sheet)});
}

// A positive count works from the start, a negative one from the end, and an omitted one leaves
// that side whole. Counts are converted first: "2" becomes 2, TRUE becomes 1 and 1.9 is cut to 1.
// A count beyond the size gives Num, while a request that leaves nothing gives Calc, such as TAKE
// of 0 rows or DROP of all three.
TEST(ModernArray, TakeAndDrop) {
    FormulaBook book(shaping_workbook());
    // DROP(A1:C3,1,-2) loses row 1 and the last two columns, which leaves A2:A3, or {4;7}.
    expect_arrays(book, {
                            {"TAKE(A1:C3,2)", "{1,2,3;4,5,6}"},
                            {"TAKE(A1:C3,-1)", "{7,8,9}"},
                            {"TAKE(A1:C3,,2)", "{1,2;4,5;7,8}"},
                            {"TAKE(A1:C3,-1,-1)", "{9}"},
                            {"TAKE(A1:C3,3)", "{1,2,3;4,5,6;7,8,9}"},
                            {"TAKE(A1:C3,4)", "Num"},  // refused, not clamped
                            {"TAKE(A1:C3,0)", "Calc"},
                            {"TAKE(A1:C3,\"2\")", "{1,2,3;4,5,6}"},
                            {"TAKE(A1:C3,\"two\")", "Value"},
                            {"TAKE(A1:C3,TRUE)", "{1,2,3}"},
                            {"TAKE(A1:C3,I2)", "Calc"},  // a blank count is 0
                            {"TAKE(A1:C3,F1)", "NA"},
                            {"TAKE(A1:C3,1.9)", "{1,2,3}"},
                            {"TAKE(A1:C3)", "Value"},
                            {"DROP(A1:C3,1)", "{4,5,6;7,8,9}"},
                            {"DROP(A1:C3,-1)", "{1,2,3;4,5,6}"},
                            {"DROP(A1:C3,3)", "Calc"},
                            {"DROP(A1:C3,-3)", "Calc"},
                            {"DROP(A1:C3,4)", "Num"},
                            {"DROP(A1:C3,1,-2)", "{4;7}"},
                            {"TAKE({1,#N/A;2,3},1,-1)", "NA"},  // error values are data
                            {"DROP({1,#N/A;2,3},1)", "{2,3}"},
                        });
}

// Indexes count from 1 at the start and from -1 at the end, may repeat, and set the order of the
// result: CHOOSECOLS(A1:C4,-1,1) puts column C before column A. An index of 0 or past the size
// gives Value, where TAKE gives Num for a count that is too large. Fractions are cut, so 2.7 picks
// column 2.
TEST(ModernArray, ChooseRowsAndColumns) {
    FormulaBook book(shaping_workbook());
    expect_arrays(book, {
                            {"CHOOSEROWS(A1:C4,1,-1)", "{1,2,3;10,11,12}"},
                            {"CHOOSEROWS(A1:C4,{2,2})", "{4,5,6;4,5,6}"},
                            {"CHOOSEROWS(A1:C4,0)", "Value"},
                            {"CHOOSEROWS(A1:C4,5)", "Value"},
                            {"CHOOSEROWS(A1:C4,-5)", "Value"},
                            {"CHOOSEROWS(A1:C4,\"x\")", "Value"},
                            {"CHOOSEROWS(A1:C4,F1)", "NA"},
                            {"CHOOSEROWS(A1:C4)", "Value"},
                            {"CHOOSECOLS(A1:C4,2.7)", "{2;5;8;11}"},
                            {"CHOOSECOLS(A1:C4,-1,1)", "{3,1;6,4;9,7;12,10}"},
                        });
    // The coming size is held against the iteration limit's value.
    book.context.options.limits.max_function_iterations = 5;
    // Two rows of three columns make 6 cells, one over the limit of 5.
    EXPECT_EQ(book.scalar("CHOOSEROWS(A1:C4,1,2)"),
              limit_error(CalculationLimitKind::FunctionIterations));
}

// Blocks of unequal size are padded with NA: D1:D2 beside D1:D3 has no third cell, so the last row
// is {NA,2}. A scalar counts as a 1 by 1 block, so the 3 under {1,2} is padded on its right.
// Ordinary errors among the arguments become cells and do not end the call.
TEST(ModernArray, StackArrays) {
    FormulaBook book(shaping_workbook());
    expect_arrays(book, {
                            {"HSTACK(D1:D2,D1:D3)", "{3,3;1,1;NA,2}"},
                            {"VSTACK({1,2},3)", "{1,2;3,NA}"},
                            {"VSTACK(A1:B2)", "{1,2;4,5}"},
                            {"HSTACK(1,\"a\",F1)", "{1,\"a\",NA}"},
                            {"VSTACK(1,1/0)", "{1;Div0}"},
                        });
    // The stack below has 2 x 3 = 6 cells, one more than this allows.
    book.context.options.limits.max_array_cells = 5;
    EXPECT_EQ(book.scalar("VSTACK(A1:C1,A2:C2)"), limit_error(CalculationLimitKind::ArrayCells));
    // The next formula is the same stack, so the limit of 5 has to be lifted before its iterations
    // can be measured.
    book.context.options.limits.max_array_cells = 1000000;
    // Result cells plus argument cells: 6 + 6.
    expect_iteration_budget(book, "VSTACK(A1:C1,A2:C2)", 12, num(1));
}

// The mask must be one row or one column that matches a side of the array: {TRUE;FALSE;TRUE} keeps
// rows, {1,0,1} keeps columns, and {1;0} against three rows gives Value. Its cells are read as
// truth values, so "true" counts as TRUE, "x" gives Value, and an error in the mask becomes the
// result. With nothing kept the result is if_empty, or Calc without one.
TEST(ModernArray, Filter) {
    FormulaBook book(shaping_workbook());
    // SEQUENCE(1000,1001) asks for 1,001,000 cells and runs into the array-cells limit, so it
    // reveals whether if_empty was evaluated. In the last case D1:D3>1 becomes {TRUE;FALSE;TRUE},
    // which keeps rows 1 and 3.
    expect_arrays(book,
                  {
                      {"FILTER(A1:C3,{TRUE;FALSE;TRUE})", "{1,2,3;7,8,9}"},
                      {"FILTER(A1:C3,{1;0;\"x\"})", "Value"},
                      {"FILTER(A1:C3,{1;0;\"true\"})", "{1,2,3;7,8,9}"},
                      {"FILTER(A1:C3,{1;#N/A;1})", "NA"},
                      {"FILTER(A1:C3,{0;0;0})", "Calc"},
                      {"FILTER(A1:C3,{0;0;0},\"none\")", "{\"none\"}"},
                      {"FILTER(A1:C3,{0;0;0},1/0)", "Div0"},
                      {"FILTER(A1:C3,{1;0})", "Value"},
                      {"FILTER(A1:C3,{1,0,1})", "{1,3;4,6;7,9}"},
                      {"FILTER(5,TRUE)", "{5}"},
                      // if_empty is not evaluated while a line is kept.
                      {"FILTER(A1:C3,{0;1;0},SEQUENCE(1000,1001))", "{4,5,6}"},
                      {"FILTER(A1:C3,{0;0;0},SEQUENCE(1000,1001))", "ResourceLimit(ArrayCells)"},
                      {"FILTER(D1:E3,D1:D3>1)", "{3,\"b\";2,\"c\"}"},
                  });
}

// Ascending order puts numbers first, then texts, FALSE, TRUE, errors and blanks. Descending turns
// this round except that blanks stay last and errors keep their order among themselves. Left-out
// arguments mean the first line, ascending, by rows; TRUE as the fourth argument reorders columns
// by the chosen row.
TEST(ModernArray, Sort) {
    FormulaBook book(shaping_workbook());
    // SORT(G1:H3,1,-1) is not the ascending result reversed: the tied rows stay "b" then "a", and
    // only the row with 0 changes ends. "A" and "a" also tie, because case is ignored, so they
    // keep their input order ahead of "b".
    expect_arrays(book,
                  {
                      {"SORT(D1:D3)", "{1;2;3}"},
                      {"SORT(D1:D3,1,-1)", "{3;2;1}"},
                      {"SORT(D1:E3,2)", "{1,\"a\";3,\"b\";2,\"c\"}"},
                      // Tied keys keep their input order in both directions.
                      {"SORT(G1:H3,1)", "{0,\"c\";1,\"b\";1,\"a\"}"},
                      {"SORT(G1:H3,1,-1)", "{1,\"b\";1,\"a\";0,\"c\"}"},
                      {"SORT({2;\"t\";TRUE;FALSE;#N/A;-1})", "{-1;2;\"t\";FALSE;TRUE;NA}"},
                      {"SORT({2;\"t\";TRUE;#N/A;-1},1,-1)", "{NA;TRUE;\"t\";2;-1}"},
                      {"SORT({\"b\";\"A\";\"a\"})", "{\"A\";\"a\";\"b\"}"},
                      // Errors keep their order among themselves, in either direction.
                      {"SORT({#VALUE!;#DIV/0!;#CALC!;#N/A})", "{Value;Div0;Calc;NA}"},
                      {"SORT({#VALUE!;1;#DIV/0!},1,-1)", "{Value;Div0;1}"},
                      // The whole text is lower-cased: a word-final capital sigma becomes
                      // the final small sigma, which sorts before the small sigma.
                      {R"(SORT({"ασ";"ΑΣ"}))", R"({"ΑΣ";"ασ"})"},
                      {"SORT(D1:E3,0)", "Value"},
                      {"SORT(D1:E3,3)", "Value"},
                      {"SORT(D1:E3,1.9)", "{1,\"a\";2,\"c\";3,\"b\"}"},
                      {"SORT(D1:D3,1,0)", "Value"},
                      {"SORT(D1:D3,1,1E300)", "Value"},
                      {"SORT(D1:D3,\"x\")", "Value"},
                      {"SORT({3,1,2;\"c\",\"a\",\"b\"},,,TRUE)", "{1,2,3;\"a\",\"b\",\"c\"}"},
                      {"SORT({3,1,2;\"c\",\"a\",\"b\"},2,-1,TRUE)", "{3,2,1;\"c\",\"b\",\"a\"}"},
                      {"SORT(D1:D3,,,\"maybe\")", "Value"},
                      {"SORT()", "Value"},
                  });
    // A blank sorts after every value in either direction.
    expect_arrays(book, {{"SORT(I1:I3)", "{\"\";\"x\";Blank}"},
                         {"SORT(I1:I3,1,-1)", "{\"x\";\"\";Blank}"},
                         {"SORT(K1:K3)", "{1;Blank;Blank}"},
                         {"SORT(K1:K3,1,-1)", "{1;Blank;Blank}"}});
    // 64 iterations per line.
    expect_iteration_budget(book, "SORT(D1:D3)", 192, num(1));
}

// Keys are compared in the order given, each with its own direction, and a later key matters only
// between rows that tie on the earlier ones. With G1:G3 ascending, "c" comes first through its 0;
// the tied "b" and "a" then follow as "b", "a" under -1 and as "a", "b" under 1. A key whose
// length does not match the array gives Value.
TEST(ModernArray, SortBy) {
    FormulaBook book(shaping_workbook());
    // Keys rank by type as in SORT: for {#N/A;"t";TRUE} the text comes first, then TRUE, then the
    // error, which turns "b", "a", "c" into "a", "c", "b".
    expect_arrays(book, {
                            {"SORTBY(E1:E3,D1:D3)", "{\"a\";\"c\";\"b\"}"},
                            {"SORTBY(E1:E3,D1:D3,1)", "{\"a\";\"c\";\"b\"}"},
                            {"SORTBY(E1:E3,D1:D3,-1)", "{\"b\";\"c\";\"a\"}"},
                            // Ties keep their input order under a descending key.
                            {"SORTBY(H1:H3,G1:G3,-1)", "{\"b\";\"a\";\"c\"}"},
                            {"SORTBY(H1:H3,G1:G3,,H1:H3,-1)", "{\"c\";\"b\";\"a\"}"},
                            {"SORTBY(H1:H3,G1:G3,1,H1:H3,1)", "{\"c\";\"a\";\"b\"}"},
                            {"SORTBY(H1:H3,G1:G3,-1,H1:H3,1)", "{\"a\";\"b\";\"c\"}"},
                            {"SORTBY(E1:E3,D1:D2)", "Value"},
                            {"SORTBY(A1:C3,D1:D3,1,{1,2,3},1)", "Value"},  // rows and columns mixed
                            {"SORTBY({\"x\",\"y\",\"z\"},{2,3,1})", "{\"z\",\"x\",\"y\"}"},
                            {"SORTBY(E1:E3,D1:D3,0)", "Value"},
                            {"SORTBY(E1:E3,D1:D3,1E300)", "Num"},
                            {"SORTBY(E1:E3,D1:D3,\"-1\")", "{\"b\";\"c\";\"a\"}"},
                            {"SORTBY(E1:E3,{#N/A;\"t\";TRUE})", "{\"a\";\"c\";\"b\"}"},
                            {"SORTBY(E1:E3,F1:F3)", "{\"b\";\"a\";\"c\"}"},  // blanks after #N/A
                            {"SORTBY(E1:E3,F1:F3,-1)", "{\"b\";\"a\";\"c\"}"},
                        });
    // One cell charge per array cell, the sort's comparisons per key, then the copy:
    // 3 + 3 + (3 x 2) x 1 + 3 x 2 + 3 = 21.
    expect_iteration_budget(book, "SORTBY(E1:E3,D1:D3)", 21, txt("a"));
}

// Covers two ways a call can be cut short: a limit error that arrives inside an array, and a stop
// request noticed while a function polls. SORT ranks the limit error like other errors and TAKE
// can leave it behind, but the other functions tried here return it as their whole result.
TEST(ModernArray, StopRequestsAndFatalValues) {
    FormulaBook book(shaping_workbook());
    // FILTER hands back its if_empty value as data, so this row holds the array-cells limit error.
    const std::string fatal_row = "HSTACK(2,FILTER(1,FALSE,SEQUENCE(1000,1001)))";
    // The same two cells as rows, so that SORT and SORTBY meet the limit error as the value of a
    // row of its own.
    const std::string fatal_column = "VSTACK(2,FILTER(1,FALSE,SEQUENCE(1000,1001)))";
    // TOCOL with mode 2 leaves out ordinary errors, yet the limit error is returned and not left
    // out.
    expect_arrays(book, {
                            {"TAKE(" + fatal_row + ",1,1)", "{2}"},  // copied as data
                            {"SORT(" + fatal_column + ")", "{2;ResourceLimit(ArrayCells)}"},
                            {"SORTBY(" + fatal_column + ",{1;2})", "ResourceLimit(ArrayCells)"},
                            {"SORTBY({1;2}," + fatal_column + ")", "ResourceLimit(ArrayCells)"},
                            {"TOCOL(" + fatal_row + ",2)", "ResourceLimit(ArrayCells)"},
                            {"EXPAND(" + fatal_row + ",2)", "ResourceLimit(ArrayCells)"},
                            {"TRIMRANGE(" + fatal_row + ")", "ResourceLimit(ArrayCells)"},
                            {"WRAPROWS(" + fatal_row + ",1)", "ResourceLimit(ArrayCells)"},
                        });
    // Every poll answers with a stop, so a function that still gives its normal result cannot have
    // acted on a poll.
    auto stop = [] { return true; };
    book.cancellation = CancellationCheck::from(stop);
    // A stop request comes back as the same error value as a used-up iteration budget, so the
    // result alone does not tell the two apart.
    const EvalValue stopped = limit_error(CalculationLimitKind::FunctionIterations);
    // Each array is compared through its top left cell: the sorted {1;2;3} gives 1, the last row
    // gives 2, and FILTER drops the 3 and starts with 1.
    expect_scalars(book, {
                             {"SORTBY({3;1;2},{3;1;2})", stopped},
                             {"UNIQUE({3;1;2})", stopped},
                             {"TOCOL({3;1;2})", stopped},
                             {"EXPAND({3;1;2},4)", stopped},
                             {"WRAPROWS({3;1;2},2)", stopped},
                             {"TRIMRANGE({3;1;2})", stopped},
                             // These never poll (and literal arrays read no cells).
                             {"SORT({3;1;2})", num(1)},
                             {"TAKE({3;1;2},-1)", num(2)},
                             {"FILTER({3;1;2},{0;1;1})", num(1)},
                         });
}

// A size below the present one gives Value, an omitted one keeps that side, and new cells take the
// fill, or NA without one. An ordinary error serves as fill, so 1/0 appears in the new row, but a
// limit error as fill ends the call. A size of 2000 by 1000 asks for two million cells and hits
// the array limit.
TEST(ModernArray, Expand) {
    FormulaBook book(shaping_workbook());
    expect_arrays(book, {
                            {"EXPAND(A1:B2,3,3)", "{1,2,NA;4,5,NA;NA,NA,NA}"},
                            {"EXPAND(A1:B2,3,3,0)", "{1,2,0;4,5,0;0,0,0}"},
                            {"EXPAND(A1:B2,3,,1/0)", "{1,2;4,5;Div0,Div0}"},
                            {"EXPAND(A1:B2,,3)", "{1,2,NA;4,5,NA}"},
                            {"EXPAND(A1:B2,1)", "Value"},  // never shrinks
                            {"EXPAND(A1:B2,0)", "Value"},
                            {"EXPAND(A1:B2,2,-1)", "Value"},
                            {"EXPAND(A1:B2,5E9)", "Num"},
                            {"EXPAND(A1:B2,\"x\")", "Value"},
                            {"EXPAND(A1:B2,3,3,SEQUENCE(1000,1001))", "ResourceLimit(ArrayCells)"},
                            {"EXPAND(A1:B2)", "Value"},
                            {"EXPAND(A1:B2,2000,1000)", "ResourceLimit(ArrayCells)"},
                        });
}

// Cells are read row by row, or column by column if the third argument is TRUE, which turns
// {1,2;3,4} into 1, 3, 2, 4. The second argument says what to leave out: 0 nothing, 1 blanks, 2
// errors, 3 both. If no cell is left, the result is Calc.
TEST(ModernArray, ToColumnAndRow) {
    FormulaBook book(shaping_workbook());
    expect_arrays(book, {
                            {"TOCOL({1,2;3,4})", "{1;2;3;4}"},
                            {"TOCOL({1,2;3,4},,TRUE)", "{1;3;2;4}"},
                            {"TOROW({1,2;3,4},0,TRUE)", "{1,3,2,4}"},
                            {"TOCOL(I1:I3)", "{\"x\";Blank;\"\"}"},
                            {"TOCOL(I1:I3,1)", "{\"x\";\"\"}"},  // empty texts are not blank
                            {"TOROW({1,#N/A;1/0,2},2)", "{1,2}"},
                            {"TOROW(HSTACK(I1:I2,F1:F2),3)", "{\"x\"}"},
                            {"TOCOL({1,2},4)", "Value"},
                            {"TOCOL({1,2},-1)", "Value"},
                            {"TOCOL({1,2},1E300)", "Num"},
                            {"TOCOL(I2,1)", "Calc"},
                            {"TOCOL({1,2},,\"x\")", "Value"},
                        });
}

// The input must be a single row or column. Five values at 2 per line need three lines, and the
// last is padded with NA or the given value. A count above the length adds no padding, so three
// values wrapped at 10 stay a line of three. Counts are cut to whole numbers, and those below 1
// give Num.
TEST(ModernArray, WrapRowsAndColumns) {
    FormulaBook book(shaping_workbook());
    expect_arrays(book, {
                            {"WRAPROWS(SEQUENCE(5),2)", "{1,2;3,4;5,NA}"},
                            {"WRAPCOLS(SEQUENCE(1,5),2)", "{1,3,5;2,4,NA}"},
                            {"WRAPROWS(SEQUENCE(5),2,\"-\")", "{1,2;3,4;5,\"-\"}"},
                            {"WRAPROWS(SEQUENCE(3),10)", "{1,2,3}"},
                            {"WRAPCOLS(SEQUENCE(3),10)", "{1;2;3}"},
                            {"WRAPROWS(SEQUENCE(3),0)", "Num"},
                            {"WRAPROWS(SEQUENCE(3),)", "Num"},  // an empty slot is a blank
                            {"WRAPROWS(SEQUENCE(3),-2)", "Num"},
                            {"WRAPROWS({1,2;3,4},2)", "Value"},
                            {"WRAPROWS(7,1)", "{7}"},
                            {"WRAPROWS(SEQUENCE(4),2.9)", "{1,2;3,4}"},
                        });
}

// The two modes apply to rows, then columns: 0 trims nothing, 1 the leading blank lines, 2 the
// trailing ones, and 3, the default, both. Blanks inside the kept block stay, and the empty text
// in L3 counts as content. An all-blank range gives Ref once a mode trims, but comes back whole
// under 0,0.
TEST(ModernArray, TrimRange) {
    FormulaBook book(shaping_workbook());
    // Modes 2 and 3 drop rows 4 and 5 but keep the blank row 1, and drop columns J and M, which
    // leaves K1:L3.
    expect_arrays(book,
                  {
                      {"TRIMRANGE(J1:M5)", "{1,Blank;Blank,\"\"}"},
                      {"TRIMRANGE(J1:M5,0,0)",
                       "{Blank,Blank,Blank,Blank;Blank,1,Blank,Blank;Blank,Blank,\"\",Blank;"
                       "Blank,Blank,Blank,Blank;Blank,Blank,Blank,Blank}"},
                      {"TRIMRANGE(J1:M5,1,0)",
                       "{Blank,1,Blank,Blank;Blank,Blank,\"\",Blank;"
                       "Blank,Blank,Blank,Blank;Blank,Blank,Blank,Blank}"},
                      {"TRIMRANGE(J1:M5,2,3)", "{Blank,Blank;1,Blank;Blank,\"\"}"},
                      {"TRIMRANGE(J1:M5,3,1)", "{1,Blank,Blank;Blank,\"\",Blank}"},
                      {"TRIMRANGE(J4:M5)", "Ref"},
                      {"TRIMRANGE(J4:M5,0,2)", "Ref"},
                      {"TRIMRANGE(J4:M5,0,0)", "{Blank,Blank,Blank,Blank;Blank,Blank,Blank,Blank}"},
                      {"TRIMRANGE(J1:M5,4)", "Value"},
                      {"TRIMRANGE(J1:M5,,-1)", "Value"},
                  });
    // Cells times 1 + 2 + 2 scans under the default modes: 20 x 5, plus the cells
    // charged once by the first argument (20).
    expect_iteration_budget(book, "TRIMRANGE(J1:M5)", 120, num(1));
}

}  // namespace

namespace {

// The first of several equal lines stays, in input order. Lines are equal only if all their cells
// are, so {1,2} and {1,5} both remain. The second argument TRUE compares columns, and the third
// keeps only lines that occur exactly once, so {1;1;2;2} leaves nothing and gives Calc.
TEST(ModernArray, Unique) {
    FormulaBook book(shaping_workbook());
    // UNIQUE({1,2,1;3,4,3},TRUE) compares the columns {1;3}, {2;4} and {1;3}. The third repeats
    // the first and is dropped; with exactly-once set as well, both copies go and {2;4} remains.
    expect_arrays(book,
                  {
                      {R"(UNIQUE({"a";"A";"b";"a"}))", R"({"a";"b"})"},  // the first spelling stays
                      {R"(UNIQUE({"É";"é"}))", R"({"É";"é"})"},          // only ASCII letters fold
                      {"UNIQUE({0;-0})", "{0}"},
                      {R"(UNIQUE({1;"1"}))", R"({1;"1"})"},
                      {"UNIQUE({1,2;3,4;1,2})", "{1,2;3,4}"},
                      {"UNIQUE({1,2;3,4;1,5})", "{1,2;3,4;1,5}"},
                      {R"(UNIQUE({"x";"y";"x"},FALSE,TRUE))", R"({"y"})"},
                      {"UNIQUE({1;1;2;2},FALSE,TRUE)", "Calc"},
                      {"UNIQUE({1,2,1;3,4,3},TRUE)", "{1,2;3,4}"},
                      {"UNIQUE({1,2,1;3,4,3},TRUE,TRUE)", "{2;4}"},
                      {"UNIQUE({#N/A;#N/A;1/0;TRUE;TRUE;FALSE})", "{NA;Div0;TRUE;FALSE}"},
                      {"UNIQUE(I1:I3)", R"({"x";Blank;""})"},  // an empty text is no blank
                      {"UNIQUE({1;2},\"x\")", "Value"},
                      {"UNIQUE({1;2},,F1)", "NA"},
                  });
    // A long text is hashed and compared whole, past its first chunk.
    auto long_texts =
        book.array(R"(UNIQUE(VSTACK(REPT("a",600)&"x",REPT("A",600)&"X",REPT("a",600)&"y")))");
    // Both assertions must come before the values are read, because a failed evaluation holds no
    // array and a shorter one has no second element.
    ASSERT_TRUE(long_texts);
    ASSERT_EQ(long_texts->values.size(), 2u);
    // The second text differs from the first only in case and merges into it, while the third
    // differs in its last letter, after 600 equal ones. A comparison that stopped early would
    // leave one value.
    EXPECT_EQ(long_texts->values[0], txt(std::string(600, 'a') + "x"));
    EXPECT_EQ(long_texts->values[1], txt(std::string(600, 'a') + "y"));
    // Hashing alone meters one step per value.
    EXPECT_EQ(book.scalar("UNIQUE(SEQUENCE(1000,1000))"),
              limit_error(CalculationLimitKind::FunctionIterations));
}

}  // namespace
