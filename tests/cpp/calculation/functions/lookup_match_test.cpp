#include "calculation/functions/lookup_match.hpp"

#include <gtest/gtest.h>

#include "function_book.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using Kind = CalculationErrorKind;
using gridmint::workbook::ErrorValue;

// A1:A4 = 1, 2, 2, 3 and B1:B4 = w, x, y, z; C1 "B"; D1:D4 = a, b, c, d; E1:E2 = a, b;
// F1:F3 = 10, 20, 30 and G1:H3 labels g1..g3, h1..h3; J1:J3 = #DIV/0!, 20, 30;
// K1:K3 = #N/A, 20, 30; L1:L3 = apple, b*, Berry; M1:O2 a horizontal table.
FunctionBook lookup_book() {
    return FunctionBook({
        {"A1", 1.0},
        {"A2", 2.0},
        {"A3", 2.0},
        {"A4", 3.0},
        {"B1", std::string("w")},
        {"B2", std::string("x")},
        {"B3", std::string("y")},
        {"B4", std::string("z")},
        {"C1", std::string("B")},
        {"D1", std::string("a")},
        {"D2", std::string("b")},
        {"D3", std::string("c")},
        {"D4", std::string("d")},
        {"E1", std::string("a")},
        {"E2", std::string("b")},
        {"F1", 10.0},
        {"F2", 20.0},
        {"F3", 30.0},
        {"G1", std::string("g1")},
        {"G2", std::string("g2")},
        {"G3", std::string("g3")},
        {"H1", std::string("h1")},
        {"H2", std::string("h2")},
        {"H3", std::string("h3")},
        {"J1", ErrorValue::Div0},
        {"J2", 20.0},
        {"J3", 30.0},
        {"K1", ErrorValue::NA},
        {"K2", 20.0},
        {"K3", 30.0},
        {"L1", std::string("apple")},
        {"L2", std::string("a*")},
        {"L3", std::string("Berry")},
        {"M1", 1.0},
        {"N1", 2.0},
        {"O1", 3.0},
        {"M2", std::string("m")},
        {"N2", std::string("n")},
        {"O2", std::string("o")},
    });
}

TEST(VlookupHlookup, ExactAndApproximatePasses) {
    FunctionBook book = lookup_book();
    expect_scalars(book,
                   {
                       {"VLOOKUP(2,A1:B4,2,FALSE)", txt("x")},  // the first exact match
                       {"VLOOKUP(2.5,A1:A4,1,TRUE)", num(2)},
                       {"VLOOKUP(2.5,A1:B4,2)", txt("y")},  // before the first greater cell
                       {"VLOOKUP(0.5,A1:A4,1)", err(Kind::NA)},
                       {"VLOOKUP(9,A1:A4,1)", num(3)},
                       {"VLOOKUP(9,A1:A4,1,FALSE)", err(Kind::NA)},
                       {"VLOOKUP(C1,E1:E2,1,FALSE)", txt("b")},  // case-insensitive
                       {"VLOOKUP(1,A1:B4,0)", err(Kind::Ref)},
                       {"VLOOKUP(1,A1:B4,3)", err(Kind::Ref)},
                       {"VLOOKUP(1,A1:B4,2.9)", txt("w")},
                       {"VLOOKUP(20,J1:J3,1,FALSE)", err(Kind::Div0)},  // an error above the match
                       {"VLOOKUP(1,{1,2},1)", num(1)},  // an array is a table as well
                       {"VLOOKUP(1/0,A1:B4,2)", err(Kind::Div0)},
                       {"VLOOKUP(1,A1:B4,2,\"x\")", err(Kind::Value)},
                       {"VLOOKUP(5,A1:A4,1,)", num(3)},  // an empty range_lookup is TRUE
                       {"HLOOKUP(2,M1:O2,2,FALSE)", txt("n")},
                       {"HLOOKUP(2.5,M1:O2,2)", txt("n")},
                       {"HLOOKUP(2,M1:O2,3)", err(Kind::Ref)},
                   });
}

// With range_lookup FALSE a text holding wildcards is a pattern, as criteria read it.
TEST(VlookupHlookup, ExactMatchesTakeWildcards) {
    FunctionBook book = lookup_book();
    expect_scalars(
        book, {
                  {"VLOOKUP(\"b*\",L1:L3,1,FALSE)", txt("Berry")},
                  {"VLOOKUP(\"?pple\",L1:L3,1,FALSE)", txt("apple")},
                  {"VLOOKUP(\"a~*\",L1:L3,1,FALSE)", txt("a*")},
                  {"VLOOKUP(\"a*\",L1:L3,1,FALSE)", txt("apple")},
                  {"VLOOKUP(\"*\",B1:B4,1,FALSE)", txt("w")},
                  {"VLOOKUP(\"*\",A1:A4,1,FALSE)", err(Kind::NA)},    // numbers never match
                  {"VLOOKUP(\"*\",J1:J3,1,FALSE)", err(Kind::Div0)},  // an error above the match
                  {"VLOOKUP(\"b*\",L1:L3,1,TRUE)", txt("a*")},        // approximate: no wildcards
                  {"HLOOKUP(\"?\",M2:O2,1,FALSE)", txt("m")},
                  {"HLOOKUP(\"n*\",M2:O2,1,FALSE)", txt("n")},
              });
    // The pattern is charged: its text when built, each cell's text and each step.
    book.context().options.limits.max_function_iterations = 4;
    EXPECT_EQ(book.scalar("VLOOKUP(\"b*\",L1:L3,1,FALSE)"),
              resource(CalculationLimitKind::FunctionIterations));
}

TEST(VlookupHlookup, WholeColumnsStopAtTheLastUsedRow) {
    // A1:A10 = 1..10, B1:B10 = 10..100, C1:C20 = 1..20.
    std::vector<CellEntry> cells;
    for (int row = 1; row <= 10; ++row) {
        cells.push_back({"A" + std::to_string(row), double(row)});
        cells.push_back({"B" + std::to_string(row), double(row * 10)});
    }
    for (int row = 1; row <= 20; ++row) cells.push_back({"C" + std::to_string(row), double(row)});
    FunctionBook book(cells);
    // XLOOKUP reads down to the lower of the two columns' last rows.
    EXPECT_EQ(book.scalar("XLOOKUP(99,A:A,C:C)"), err(Kind::NA));
    EXPECT_EQ(book.counters().fetched_cells, 20u);
    EXPECT_EQ(book.scalar("XLOOKUP(15,C:C,A:A)"), EvalValue::blank());  // A15 is empty
    EXPECT_EQ(book.scalar("XMATCH(7,A:A)"), num(7));
    EXPECT_EQ(book.scalar("VLOOKUP(99,A:B,2,FALSE)"), err(Kind::NA));
    EXPECT_LE(book.counters().fetched_cells, 10u);
    EXPECT_EQ(book.scalar("VLOOKUP(7,A:B,2,FALSE)"), num(70));
    EXPECT_EQ(book.counters().fetched_cells, 8u);  // seven probes and the result cell
    EXPECT_EQ(book.scalar("VLOOKUP(99,A:B,2)"), num(100));
    book.context().options.limits.max_array_cells = 9;
    EXPECT_EQ(book.scalar("VLOOKUP(7,A:B,2,FALSE)"), resource(CalculationLimitKind::ArrayCells));
}

TEST(Lookup, VectorAndArrayForms) {
    FunctionBook book = lookup_book();
    expect_scalars(
        book, {
                  {"LOOKUP(2,{1,2,2,3},D1:D4)", txt("c")},  // the last exact match
                  {"LOOKUP(2.5,{1,2,3},D1:D3)", txt("b")},
                  {"LOOKUP(0,{1,2,3})", err(Kind::NA)},
                  {"LOOKUP(2,{1,2,3},D1:D4)", err(Kind::NA)},  // lengths differ
                  {"LOOKUP(2,{1,2,3;4,5,6})", num(5)},   // wide: first row, answer from the last
                  {"LOOKUP(2,{1,9;2,8;3,7})", num(8)},   // tall: first column, last column
                  {"LOOKUP(20,J1:J3,D1:D3)", txt("b")},  // errors are skipped
                  {"LOOKUP(25,J1:J3,D1:D3)", txt("b")},
                  {"LOOKUP(\"B\",D1:D4,A1:A4)", num(2)},
                  {"LOOKUP(2,A1:B4,D1:D4)", err(Kind::NA)},  // a vector must be one line
                  {"LOOKUP(1/0,A1:A4)", err(Kind::Div0)},
              });
    book.context().options.limits.max_function_iterations = 7;
    EXPECT_EQ(book.scalar("LOOKUP(2,A1:A4,D1:D4)"),
              resource(CalculationLimitKind::FunctionIterations));
    book.context().options.limits.max_function_iterations = 8;
    EXPECT_EQ(book.scalar("LOOKUP(2,A1:A4,D1:D4)"), txt("c"));
}

TEST(Xlookup, MatchAndSearchModes) {
    FunctionBook book = lookup_book();
    expect_scalars(
        book,
        {
            {"XLOOKUP(20,F1:F3,G1:H3)", txt("g2")},  // the eager road keeps the first value
            {"XLOOKUP(25,F1:F3,G1:G3,0)", num(0)},
            {"XLOOKUP(25,F1:F3,G1:G3)", err(Kind::NA)},
            {"XLOOKUP(25,F1:F3,G1:G3,,-1)", txt("g2")},
            {"XLOOKUP(25,F1:F3,G1:G3,,1)", txt("g3")},
            {"XLOOKUP(20,F1:F3,G1:G4)", err(Kind::Value)},
            {"XLOOKUP(20,F1:F3,G1:G3,,3)", err(Kind::Value)},
            {"XLOOKUP(20,F1:F3,G1:G3,,0,3)", err(Kind::Value)},
            {"XLOOKUP(2,A1:A4,B1:B4,,0,1)", txt("x")},
            {"XLOOKUP(2,A1:A4,B1:B4,,0,-1)", txt("y")},
            {"XLOOKUP(2,A1:A4,B1:B4,,0,2)", txt("y")},  // bisection stops at the middle
            {"XLOOKUP(2,A1:A4,B1:B4,,2,2)", err(Kind::Value)},
            {"XLOOKUP(\"B*\",L1:L3,D1:D3,,2)", txt("c")},
            {"XLOOKUP(\"a~*\",L1:L3,D1:D3,,2)", txt("b")},
            {"XLOOKUP(1,L1:L3,D1:D3,\"none\",2)", txt("none")},  // a number is never a pattern
            {"XLOOKUP(20,J1:J3,G1:G3)", err(Kind::Div0)},
            {"XLOOKUP(20,K1:K3,G1:G3,\"nf\")", txt("nf")},  // a "#N/A" met is not found
            {"XLOOKUP(2,M1:O1,M2:O2)", txt("n")},           // horizontal
            {"XLOOKUP(1,M1,M2:O2)", txt("m")},              // one cell, one-row result: vertical
            {"XLOOKUP(1/0,F1:F3,G1:G3)", err(Kind::Div0)},
            {"XLOOKUP(20,{10,20},G1:G2)", err(Kind::Value)},  // a row against a column
        });
    // The if_not_found value is evaluated only when nothing matches.
    book.scalar("XLOOKUP(20,F1:F3,G1:G3,SUM(A1:A4))");
    EXPECT_EQ(book.counters().fetched_cells, 3u);  // two probes and the result cell
}

TEST(Xlookup, ArrayRoadReturnsTheWholeLine) {
    FunctionBook book = lookup_book();
    auto row = book.array("XLOOKUP(20,F1:F3,G1:H3)");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->rows, 1u);
    EXPECT_EQ(row->columns, 2u);
    EXPECT_EQ(row->values, (std::vector<EvalValue>{txt("g2"), txt("h2")}));
    auto column = book.array("XLOOKUP(3,M1:O1,M1:O2)");
    ASSERT_TRUE(column.has_value());
    EXPECT_EQ(column->rows, 2u);
    EXPECT_EQ(column->columns, 1u);
    EXPECT_EQ(column->values, (std::vector<EvalValue>{num(3), txt("o")}));
    // Failures come back as a single error value.
    auto refused = book.array("XLOOKUP(20,F1:F3,G1:G4)");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->values, (std::vector<EvalValue>{err(Kind::Value)}));
    // Two probes and a line of two cells exceed three iterations.
    book.context().options.limits.max_function_iterations = 3;
    auto over = book.array("XLOOKUP(20,F1:F3,G1:H3)");
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->values,
              (std::vector<EvalValue>{resource(CalculationLimitKind::FunctionIterations)}));
}

TEST(Xmatch, PositionsInValues) {
    FunctionBook book = lookup_book();
    expect_scalars(
        book, {
                  {"XMATCH(20,{10,20,30})", num(2)},
                  {"XMATCH(25,{10,20,30},1)", num(3)},
                  {"XMATCH(25,{10,20,30},-1)", num(2)},
                  {"XMATCH(25,{10,20,30},1,2)", num(3)},
                  {"XMATCH(25,{30,20,10},-1,-2)", num(2)},
                  {"XMATCH(5,{30,20,10},-1,-2)", err(Kind::NA)},
                  {"XMATCH(35,{30,20,10},1,-2)", err(Kind::NA)},
                  {"XMATCH(15,{30,20,10},1,-2)", num(2)},
                  {"XMATCH(5,{1,2;3,4})", err(Kind::Value)},
                  {"XMATCH(C1,E1:E2)", num(2)},
                  {"XMATCH(2,A1:A4,0,-1)", num(3)},
                  {"XMATCH(1.5,{1,2,1.8},1)", num(3)},     // the closest larger value
                  {"XMATCH(1.5,{1.2,1,1.4},-1)", num(3)},  // the closest smaller value
                  {"XMATCH(20,J1:J3)", err(Kind::Div0)},
                  {"XMATCH(\"?erry\",L1:L3,2)", num(3)},
                  {"XMATCH(\"x\",L1:L3,2,2)", err(Kind::Value)},
                  {"XMATCH(1,{1,2},3)", err(Kind::Value)},
                  {"XMATCH(1,{1,2},0,0)", err(Kind::Value)},
                  {"XMATCH(4,{1,2,#UNSUPPORTED!})", err(Kind::Unsupported)},  // fatal errors first
              });
}

}  // namespace
