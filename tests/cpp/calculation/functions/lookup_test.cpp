/*
 * Evaluates lookup and reference formulas against a small three-sheet workbook and compares each
 * result with an expected value or error kind. Formulas normally go through the book's scalar
 * evaluation; the member helper instead parses a formula and hands its argument nodes straight to
 * the registered kernel. Both roads are compared for INDIRECT, because they must agree. The book
 * also holds the formula's own sheet, row and column, which decide the answers of ROW(), COLUMN(),
 * SHEET() and implicit intersection, so a test that moves them affects the formulas after it.
 */
#include "calculation/functions/lookup.hpp"

#include <gtest/gtest.h>

#include "calculation/functions/function_test_support.hpp"
#include "calculation/functions/registry.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1:A4 sheet-name texts, A5 5, A6 #N/A, B2 22, C3 "c3"; Sheet2 and Sheet3 empty.
wb::WorkbookModel lookup_workbook() {
    // Cells are written as row, then column, both counted from 1: (2, 2) is B2 and (6, 1) is A6.
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    sheet.set_cell(1, 1, wt::text("Sales 2024"), {});
    sheet.set_cell(2, 1, wt::text("Data_1"), {});
    sheet.set_cell(3, 1, wt::text("O'Neil"), {});
    sheet.set_cell(4, 1, wt::text(""), {});
    sheet.set_cell(5, 1, wt::number(5), {});
    sheet.set_cell(6, 1, wt::error(wb::ErrorValue::NA), {});
    sheet.set_cell(2, 2, wt::number(22), {});
    sheet.set_cell(3, 3, wt::text("c3"), {});
    return wt::build({std::move(sheet), wt::new_sheet(2, "Sheet2"), wt::new_sheet(3, "Sheet3")});
}

// The row's own kernel over the call's nodes, as the eager dispatcher calls it (INDIRECT and
// OFFSET are otherwise resolved as references by the evaluator before any dispatch).
EvalValue member(FormulaBook& book, const std::string& formula) {
    // Clears what an earlier formula on the same book has counted, so this call starts from zero.
    book.counters = {};
    ParsedFormula parsed = book.parse(formula);
    // The formula must have a function call at its top; the call's name picks the kernel, and its
    // arguments are passed on as unevaluated nodes.
    const auto& call = parsed.expr.as<expr::Call>();
    auto row = functions::lookup_builtin_function(call.name);
    return row->kernel.nodes(book.context, book.frame(), call.args);
}

// The third argument picks the absolute parts: 1 both, 2 the row, 3 the column, 4 neither. Column
// 28 is 26 + 2, hence AB, and 16384 is the last column, XFD. Fractions are cut off before the
// range is tested, so 1.9 and 2.9 mean row 1, column 2. A sheet name with a space or an apostrophe
// is quoted and its inner apostrophe doubled, while an underscore, a dot, brackets or a letter
// such as ñ needs no quotes.
TEST(LookupFamily, Address) {
    FormulaBook book(lookup_workbook());
    expect_scalars(book, {
                             {"ADDRESS(1,1)", txt("$A$1")},
                             {"ADDRESS(1,1,4)", txt("A1")},
                             {"ADDRESS(5,28,2)", txt("AB$5")},
                             {"ADDRESS(5,28,3)", txt("$AB5")},
                             {"ADDRESS(1,16384)", txt("$XFD$1")},
                             {"ADDRESS(2,3,1,FALSE)", txt("R2C3")},
                             {"ADDRESS(2,3,2,FALSE)", txt("R2C[3]")},
                             {"ADDRESS(2,3,4,FALSE)", txt("R[2]C[3]")},
                             {"ADDRESS(1,1,1,TRUE,A1)", txt("'Sales 2024'!$A$1")},
                             {"ADDRESS(1,1,1,TRUE,A2)", txt("Data_1!$A$1")},
                             {"ADDRESS(1,1,1,TRUE,A3)", txt("'O''Neil'!$A$1")},
                             {"ADDRESS(1,1,1,TRUE,A4)", txt("''!$A$1")},
                             {"ADDRESS(1,1,1,TRUE,\"Año[1].x\")", txt("Año[1].x!$A$1")},
                             {"ADDRESS(1048577,1)", err(Kind::Value)},
                             {"ADDRESS(1,16385)", err(Kind::Value)},
                             {"ADDRESS(0,1)", err(Kind::Value)},
                             {"ADDRESS(0,1/0)",
                              err(Kind::Div0)},  // the column is evaluated before the row is tested
                             {"ADDRESS(1.9,2.9)", txt("$B$1")},
                             {"ADDRESS(1,1,5)", err(Kind::Value)},
                             {"ADDRESS(1,1,0)", err(Kind::Value)},
                             {"ADDRESS(1,1,1.5)", txt("$A$1")},
                             {"ADDRESS(1,1,1,\"maybe\")", err(Kind::Value)},
                             {"ADDRESS(1,1,,,\"S\")", txt("S!$A$1")},
                         });
    book.context.options.limits.max_text_bytes = 4;
    // The limit is inclusive: $A$1 takes exactly four bytes, and $A$10 is one byte too long.
    EXPECT_EQ(book.scalar("ADDRESS(1,1)"), txt("$A$1"));
    EXPECT_EQ(book.scalar("ADDRESS(10,1)"), limit_error(CalculationLimitKind::TextBytes));
}

// An index is cut to a whole number, so 3.7 picks the third value, and one outside the list gives
// #VALUE!. HYPERLINK shows its second argument, or the link as text when there is none, but an
// error in either argument wins.
TEST(LookupFamily, ChoosePositionsAndHyperlink) {
    FormulaBook book(lookup_workbook());
    // ROW() and COLUMN() without an argument answer with this position, which counts from 1.
    book.row = 7;
    book.column = 2;
    expect_scalars(book, {
                             {"CHOOSE(2,10,20,30)", num(20)},
                             {"CHOOSE(3.7,10,20,30)", num(30)},
                             {"CHOOSE(0,10)", err(Kind::Value)},
                             {"CHOOSE(2,10)", err(Kind::Value)},
                             {"CHOOSE(1,10,1/0)", num(10)},  // the other values are never evaluated
                             {"CHOOSE(2,B2,C3)", txt("c3")},
                             {"ROW(C5:E9)", num(5)},
                             {"COLUMN(C5:E9)", num(3)},
                             {"ROWS(C5:E9)", num(5)},
                             {"COLUMNS(C5:E9)", num(3)},
                             {"ROWS(A:A)", num(1048576)},
                             {"ROW()", num(7)},
                             {"COLUMN()", num(2)},
                             {"ROWS({1,2;3,4})", num(2)},
                             {"HYPERLINK(A1,42)", num(42)},
                             {"HYPERLINK(A6,42)", err(Kind::NA)},
                             {"HYPERLINK(1/0)", err(Kind::Div0)},
                             {"HYPERLINK(A5)", txt("5")},
                             {"HYPERLINK(\"x\",A6)", err(Kind::NA)},
                         });
}

TEST(LookupFamily, SheetsAndDynamicReferences) {
    FormulaBook book(lookup_workbook());
    // The sheet index counts from 0 while SHEET() counts from 1, so index 2 answers 3.
    book.sheet = 2;
    expect_scalars(book, {
                             {"SHEET()", num(3)},
                             {"SHEET(\"sheet2\")", num(2)},
                             {"SHEET(\"Nope\")", err(Kind::NA)},
                             {"SHEET(42)", err(Kind::NA)},
                             {"SHEET(Sheet2!A1)", num(2)},
                             {"SHEET(1/0)", err(Kind::Div0)},
                             {"SHEETS()", num(3)},
                             {"SHEETS(Sheet1:Sheet3!A1)", num(3)},
                             {"SHEETS(Sheet2!A1:B2)", num(1)},
                             {"SHEETS(42)", err(Kind::Ref)},
                         });
    // The references below name no sheet and so read the formula's own, which must be Sheet1, as
    // Sheet3 has no cells.
    book.sheet = 0;
    EXPECT_EQ(member(book, "INDIRECT(\"B2\")"), num(22));
    // A larger area meets implicit intersection like any reference in a scalar position:
    // "#VALUE!" unless the formula's cell (row 20, column 20) picks one cell of it (no
    // longer "#UNSUPPORTED!").
    EXPECT_EQ(member(book, "INDIRECT(\"B2:C3\")"), err(Kind::Value));
    // The evaluator's own resolution of INDIRECT must give the same error as the kernel called
    // directly.
    EXPECT_EQ(book.scalar("INDIRECT(\"B2:C3\")"), err(Kind::Value));
    // One column wide, so row 20 alone picks B20; that cell is empty and stays a blank, not a 0.
    EXPECT_EQ(member(book, "INDIRECT(\"B19:B21\")"), EvalValue::blank());
    // One row high, so the column has to pick the cell, and column 20 lies outside A to C.
    EXPECT_EQ(member(book, "INDIRECT(\"A2:C2\")"), err(Kind::Value));
    // Column 2 now falls inside A2:C2 and picks B2 on both roads.
    book.column = 2;
    EXPECT_EQ(member(book, "INDIRECT(\"A2:C2\")"), num(22));
    EXPECT_EQ(book.scalar("INDIRECT(\"A2:C2\")"), num(22));
    book.column = 20;
    // A reference into another workbook is reported as unsupported, unlike text that is no
    // reference at all, which gives #REF!.
    EXPECT_EQ(member(book, "INDIRECT(\"[Other.xlsx]Sheet1!A1\")"), err(Kind::Unsupported));
    EXPECT_EQ(member(book, "INDIRECT(\"not a ref\")"), err(Kind::Ref));
    // One row down and one column right of A1 is B2. With a height and width of 2 the result is
    // B2:C3, which the cell at row 20, column 20 cannot reduce to one value.
    EXPECT_EQ(member(book, "OFFSET(A1,1,1)"), num(22));
    EXPECT_EQ(member(book, "OFFSET(A1,1,1,2,2)"), err(Kind::Value));
    EXPECT_EQ(member(book, "VLOOKUP(22,B2:B3,1,FALSE)"),
              num(22));  // the matching members are routed on
    EXPECT_EQ(book.scalar("INDIRECT(\"B2\")"), num(22));
}

}  // namespace
