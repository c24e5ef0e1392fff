/*
 * Checks SUMIF, SUMIFS, AVERAGEIF and AVERAGEIFS as formulas over one small workbook. The cases go
 * from the shape of the summed range, through which cells match and which are skipped, to the
 * number of cells read for whole columns. Each test builds a fresh book, because some change the
 * arithmetic or the array limit in its context partway through.
 */
#include "calculation/functions/conditional_aggregate.hpp"

#include <gtest/gtest.h>

#include "function_book.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using Kind = CalculationErrorKind;

// A1:A3 = "x", "y", "x"; B5:B7 = 1, 2, 4; C1:C3 = 10, "t", #N/A; D1:D100 = 1..100;
// E1:E3 = 0.1, 0.2, -0.3; F1:F3 = "k"; G1:G3 = 1, 2, 3; H1:H3 = TRUE, 5, 6.
FunctionBook aggregate_book() {
    std::vector<CellEntry> cells = {{"A1", std::string("x")},
                                    {"A2", std::string("y")},
                                    {"A3", std::string("x")},
                                    {"B5", 1.0},
                                    {"B6", 2.0},
                                    {"B7", 4.0},
                                    {"C1", 10.0},
                                    {"C2", std::string("t")},
                                    {"C3", gridmint::workbook::ErrorValue::NA},
                                    {"E1", 0.1},
                                    {"E2", 0.2},
                                    {"E3", -0.3},
                                    {"G1", 1.0},
                                    {"G2", 2.0},
                                    {"G3", 3.0},
                                    {"H1", true},
                                    {"H2", 5.0},
                                    {"H3", 6.0}};
    // The same "k" in three rows lets one criterion select all of E1:E3 or H1:H3.
    for (int row = 1; row <= 3; ++row)
        cells.push_back({"F" + std::to_string(row), std::string("k")});
    for (int row = 1; row <= 100; ++row) cells.push_back({"D" + std::to_string(row), double(row)});
    return FunctionBook(cells);
}

// SUMIF uses just the top-left cell of its sum range and gives it the size of the criteria range:
// B5 becomes B5:B7, and rows 1 and 3 give 1+4 = 5. B1048570 stretched to ten rows would pass the
// last row, 1048576, hence #REF!.
TEST(ConditionalAggregate, SumRangeTakesTheCriteriaShape) {
    FunctionBook book = aggregate_book();
    expect_scalars(book, {
                             {"SUMIF(A1:A3,\"x\",B5)", num(5)},  // B5:B7
                             {"SUMIF(A1:A3,\"x\",B5:B5)", num(5)},
                             {"SUMIF(A1:A10,\">0\",B1048570)", err(Kind::Ref)},
                             {"SUMIF(A:A,\"x\",B2)", err(Kind::Ref)},
                             {"SUMIF(G1:G3,\">1\")", num(5)},  // the criteria range is summed
                             {"AVERAGEIF(A1:A3,\"x\",B5)", num(2.5)},
                         });
}

// Conditions of SUMIFS are combined: "x" leaves rows 1 and 3, ">1" leaves rows 2 and 3, so only B7
// = 4 is added. Unlike SUMIF it does not resize its range, and three rows against four are
// #VALUE!.
TEST(ConditionalAggregate, MatchingAndSkippedCells) {
    FunctionBook book = aggregate_book();
    expect_scalars(book,
                   {
                       {"SUMIF(A1:A3,\"z\",G1:G3)", num(0)},
                       {"AVERAGEIF(A1:A3,\"z\",G1:G3)", err(Kind::Div0)},
                       {"AVERAGEIF(A1:A3,\"y\",C1:C3)", err(Kind::Div0)},  // the text is no number
                       {"SUMIF(A1:A3,\"y\",C1:C3)", num(0)},
                       {"SUMIF(A1:A3,\"x\",C1:C3)", err(Kind::NA)},  // the error's criteria match
                       {"SUMIF(A1:A2,\"x\",C1:C2)", num(10)},
                       {"SUMIF(G1:G3,\">1\",H1:H3)", num(11)},
                       {"SUMIF(G1:G3,\"<=1\",H1:H3)", num(0)},  // the logical is skipped
                       {"SUMIF(A1:A3,1/0,G1:G3)", num(0)},
                       {"SUMIF(A1:A3,#UNSUPPORTED!,G1:G3)", err(Kind::Unsupported)},
                       {"SUMIFS(B5:B7,A1:A3,\"x\",G1:G3,\">1\")", num(4)},
                       {"SUMIFS(B5:B7,A1:A3,\"x\")", num(5)},
                       {"AVERAGEIFS(H1:H3,G1:G3,\">=2\",F1:F3,\"k\")", num(5.5)},
                       {"SUMIFS(B1:B3,A1:A4,\"x\")", err(Kind::Value)},
                       {"SUMIFS(1,A1:A3,\"x\")", err(Kind::Value)},
                       {"SUMIF(F1:F3,\"k\",E1:E3)", num(0)},  // exact decimals sum to 0
                   });
    // In binary arithmetic 0.1+0.2-0.3 leaves about 5.55E-17, so the sum that was 0 above no
    // longer is.
    book.context().options.semantics = ArithmeticSemantics::Ieee754;
    EXPECT_EQ(book.scalar("SUMIF(F1:F3,\"k\",E1:E3)"), num(0.1 + 0.2 - 0.3));
}

TEST(ConditionalAggregate, WholeColumnsReadOnlyUsedRows) {
    FunctionBook book = aggregate_book();
    EXPECT_EQ(book.scalar("AVERAGEIFS(D:D,D:D,\">90\",G:G,\"\")"), num(95.5));
    book.context().options.limits.max_array_cells = 250;
    // 51 to 100 add up to 50 * 75.5 = 3775.
    EXPECT_EQ(book.scalar("SUMIF(D:D,\">50\")"), num(3775));
    // The counter covers the last formula alone, as 150 is the share of this SUMIF.
    EXPECT_EQ(book.counters().fetched_cells, 150u);  // 100 criteria cells, 50 matching sum cells
    // The limit is not measured by the 150 cells fetched: 199 is already too small, in line with
    // two ranges of 100 used rows.
    book.context().options.limits.max_array_cells = 199;
    EXPECT_EQ(book.scalar("SUMIF(D:D,\">50\")"), resource(CalculationLimitKind::ArrayCells));
}

}  // namespace
