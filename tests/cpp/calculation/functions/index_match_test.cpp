/*
 * Checks MATCH and INDEX against one fixed set of cells. MATCH is evaluated as formula text
 * through the book, while INDEX is mostly parsed and handed straight to the dispatcher, once for a
 * single value and once for an array. The row given to a call stands for the formula's own
 * position, which decides the cell when INDEX selects a whole column but one value is wanted.
 */
#include "calculation/functions/index_match.hpp"

#include <gtest/gtest.h>

#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/parser.hpp"
#include "function_book.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using Kind = CalculationErrorKind;

// A1:A4 = 1, 3, 7, 9; B1:B4 = 1, 3, 5, 9; C1:C4 = 9, 7, 3, 1; D1:D3 = apple, Banana,
// berry; E1:E3 = 1, #DIV/0!, 5; F1:F2 = TRUE, FALSE.
FunctionBook match_book() {
    // A and B ascend and C descends, to suit match types 1 and -1. The number 5 is missing from A
    // but present in B, which separates a nearest match from an exact one. Cells not listed, such
    // as A5:A10 and Z9, stay blank.
    return FunctionBook({{"A1", 1.0},
                         {"A2", 3.0},
                         {"A3", 7.0},
                         {"A4", 9.0},
                         {"B1", 1.0},
                         {"B2", 3.0},
                         {"B3", 5.0},
                         {"B4", 9.0},
                         {"C1", 9.0},
                         {"C2", 7.0},
                         {"C3", 3.0},
                         {"C4", 1.0},
                         {"D1", std::string("apple")},
                         {"D2", std::string("Banana")},
                         {"D3", std::string("berry")},
                         {"E1", 1.0},
                         {"E2", gridmint::workbook::ErrorValue::Div0},
                         {"E3", 5.0},
                         {"F1", true},
                         {"F2", false}});
}

// Type 1 takes the last value not above the lookup: 5 in 1, 3, 7, 9 stops at 3, position 2. Type
// -1 takes the last value not below it: 5 in 9, 7, 3, 1 stops at 7, also position 2. Leaving the
// type out gives the same answer as 1.
TEST(Match, MatchTypesAndRefusals) {
    FunctionBook book = match_book();
    expect_scalars(book,
                   {
                       {"MATCH(5,A1:A4,1)", num(2)},
                       {"MATCH(5,B1:B4,1)", num(3)},
                       {"MATCH(5,A1:A4)", num(2)},
                       {"MATCH(0,A1:A4,1)", err(Kind::NA)},
                       {"MATCH(100,A1:A4,1)", num(4)},
                       {"MATCH(5,C1:C4,-1)", num(2)},
                       {"MATCH(10,C1:C4,-1)", err(Kind::NA)},
                       {"MATCH(\"b*\",D1:D3,0)", num(2)},
                       {"MATCH(\"BERRY\",D1:D3,0)", num(3)},
                       {"MATCH(7,A:A,0)", num(3)},
                       {"MATCH(7,A1:D1,0)", err(Kind::NA)},
                       {"MATCH(9,A1:D1,0)", num(3)},  // along a row
                       {"MATCH(FALSE,F1:F2,0)", num(2)},
                       // several rows and columns: no line to search, whatever the type
                       {"MATCH(5,A1:B2,0)", err(Kind::NA)},
                       {"MATCH(3,A1:B4)", err(Kind::NA)},
                       {"MATCH(9,A1:C4,-1)", err(Kind::NA)},
                       {"MATCH(1/0,A1:B2,0)", err(Kind::Div0)},  // the lookup value comes first
                       {"MATCH(5,A1:A3,2)", err(Kind::NA)},
                       {"MATCH(5,A1:A3,0.5)", err(Kind::NA)},
                       {"MATCH(\"\",A1:A3)", err(Kind::NA)},
                       {"MATCH(Z9,A1:A3,0)", err(Kind::NA)},   // a blank lookup value
                       {"MATCH(4,E1:E3,1)", err(Kind::Div0)},  // the error comes before the answer
                       {"MATCH(5,E1:E3,0)", num(3)},           // an exact match skips it
                       {"MATCH(1/0,A1:A4,0)", err(Kind::Div0)},
                       {"MATCH(1,A1:A4,1/0)", err(Kind::Div0)},
                   });
    // A1:A4 has four cells, one more than allowed, so the call ends with the limit error instead
    // of position 4.
    book.context().options.limits.max_array_cells = 3;
    EXPECT_EQ(book.scalar("MATCH(9,A1:A4,0)"), resource(CalculationLimitKind::ArrayCells));
}

// The legacy family's own INDEX, reached through the dispatcher as a built-in call.
EvalValue index_in(FunctionBook& book, std::string_view formula, std::uint32_t row, bool array_road,
                   std::uint32_t* rows = nullptr) {
    auto parsed = parse_formula(formula, book.context().options.limits,
                                functions::builtin_catalog_services());
    EXPECT_TRUE(parsed.has_value());
    // The formula must be a single bare call, because the pointer to it is used at once.
    const auto& call = *parsed->expr.get_if<expr::Call>();
    EvaluationCounters counters;
    eval::EvaluationFrame frame;
    frame.counters = &counters;
    frame.row = row;
    // Column 30 lies to the right of every filled column, so a result that spans several columns
    // has no cell in line with the formula.
    frame.column = 30;
    const auto& dispatcher = functions::builtin_dispatcher();
    if (!array_road)
        return dispatcher.dispatch_builtin(book.context(), frame, call.name, call.args).value;
    auto array =
        dispatcher.dispatch_builtin_array_aware(book.context(), frame, call.name, call.args);
    EXPECT_TRUE(array.has_value());
    // Two layers are told apart: an inner error is passed on as its own kind, while no array
    // result at all becomes #CALC!. In both cases the caller's row count is left untouched.
    if (!array || !*array) return err(array && !*array ? array->error() : Kind::Calc);
    if (rows != nullptr) *rows = (*array)->rows;
    // The last cell stands for the array: together with the row count it shows that the block
    // reaches its far end.
    return (*array)->values.back();
}

TEST(Index, EagerFormChoosesOneCell) {
    FunctionBook book = match_book();
    EXPECT_EQ(index_in(book, "INDEX(A1:A10,3)", 1, false), num(7));
    // Row number 0 selects all of A1:A10, and a formula in row 4 gets A4, which is 9. From row 12,
    // outside the range, there is no such cell and the result is #VALUE!.
    EXPECT_EQ(index_in(book, "INDEX(A1:B10,0,1)", 4, false), num(9));
    EXPECT_EQ(index_in(book, "INDEX(A1:B10,0,1)", 12, false), err(Kind::Value));
    EXPECT_EQ(index_in(book, "INDEX(A1:D1,3)", 1, false),
              num(9));  // a row takes the number as column
    // Column number 0 selects A2:B2, and the formula's column meets neither cell. The next two
    // calls separate a row past the end (#REF!) from a negative one (#VALUE!).
    EXPECT_EQ(index_in(book, "INDEX(A1:B4,2,0)", 1, false), err(Kind::Value));
    EXPECT_EQ(index_in(book, "INDEX(A1:B4,5,1)", 1, false), err(Kind::Ref));
    EXPECT_EQ(index_in(book, "INDEX(A1:B4,-1,1)", 1, false), err(Kind::Value));
    // The formula road reaches the same cells.
    EXPECT_EQ(book.scalar("INDEX(A1:A10,3)"), num(7));
    EXPECT_EQ(book.scalar("INDEX(A1:B10,0,1)", 4), num(9));
    EXPECT_EQ(book.scalar("INDEX(A1:B10,0,1)", 12), err(Kind::Value));
}

TEST(Index, ArrayFormGivesTheWholeRectangle) {
    FunctionBook book = match_book();
    std::uint32_t rows = 0;
    // Row number 0 now yields all of B1:B4, four rows ending in 9, whatever row the formula is in.
    EXPECT_EQ(index_in(book, "INDEX(A1:B4,0,2)", 1, true, &rows), num(9));
    EXPECT_EQ(rows, 4u);
    // Row 9 of a four-row range is an error of the array call itself, which index_in hands back as
    // an error value.
    EXPECT_EQ(index_in(book, "INDEX(A1:B4,9,2)", 1, true), err(Kind::Ref));
}

}  // namespace
