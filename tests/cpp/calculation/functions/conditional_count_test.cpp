#include "calculation/functions/conditional_count.hpp"

#include <gtest/gtest.h>

#include "function_book.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using Kind = CalculationErrorKind;

constexpr double sheet_rows = 1048576;

// Column A: A1 "x", A2 empty, A3 5 (the last stored cell of column A).
// B1:B3 = "y", "y", "z"; C1:C3 = 1, 2, #DIV/0!; D1:D3 = "x", "<>x", ">0";
// E1 = 2, E2 a stored "#GETTING_DATA" (read as "#UNSUPPORTED!"); G1:H1 = "y", "z".
FunctionBook counting_book() {
    return FunctionBook({{"A1", std::string("x")},
                         {"A3", 5.0},
                         {"B1", std::string("y")},
                         {"B2", std::string("y")},
                         {"B3", std::string("z")},
                         {"C1", 1.0},
                         {"C2", 2.0},
                         {"C3", gridmint::workbook::ErrorValue::Div0},
                         {"D1", std::string("x")},
                         {"D2", std::string("<>x")},
                         {"D3", std::string(">0")},
                         {"E1", 2.0},
                         {"E2", gridmint::workbook::ErrorValue::GettingData},
                         {"G1", std::string("y")},
                         {"H1", std::string("z")}});
}

TEST(ConditionalCount, BlankRemainderOfWholeColumns) {
    FunctionBook book = counting_book();
    expect_scalars(book,
                   {
                       // Rows 4 to 1048576 are blank without being read.
                       {"COUNTIF(A:A,\"\")", num(1 + (sheet_rows - 3))},
                       {"COUNTIF(A:A,\"<>x\")", num(2 + (sheet_rows - 3))},
                       {"COUNTIF(A:A,\"<>\")", num(2)},
                       {"COUNTIF(A:A,\">0\")", num(1)},
                       {"COUNTIF(A:A,\"x\")", num(1)},
                       {"COUNTIFS(A:A,\"\",B:B,\"\")", num(sheet_rows - 3)},
                       {"COUNTIFS(A:A,\"\",B:B,\"y\")", num(1)},  // "y" rejects the blank rows
                   });
    // The size limit applies to the rows actually read.
    book.context().options.limits.max_array_cells = 10;
    EXPECT_EQ(book.scalar("COUNTIF(A:A,\"\")"), num(1 + (sheet_rows - 3)));
    EXPECT_EQ(book.scalar("COUNTIFS(A:A,\"\",B:B,\"\",C:C,\"\",D:D,\"\")"),
              resource(CalculationLimitKind::ArrayCells));
}

TEST(ConditionalCount, CriteriaShapesAndErrors) {
    FunctionBook book = counting_book();
    expect_scalars(book,
                   {
                       {"COUNTIF(C1:C3,\">1\")", num(1)},
                       {"COUNTIF(C1:C3,#DIV/0!)", num(1)},  // an error criterion matches that error
                       {"COUNTIF(B1:B3,\"Y\")", num(2)},
                       {"COUNTIF(B1:B3,\"?\")", num(3)},
                       {"COUNTIFS(A1:A3,\"x\",B1:B4,\"y\")", err(Kind::Value)},
                       {"COUNTIFS(A1:A3,\"x\",B1:B3,\"y\")", num(1)},
                       {"COUNTIF(1,1)", err(Kind::Value)},  // no reference
                       {"COUNTIF(C1:C3,1/0)", num(1)},
                       {"COUNTIF(C1:C3,#UNSUPPORTED!)", err(Kind::Unsupported)},
                   });
    book.context().options.limits.max_array_cells = 2;
    EXPECT_EQ(book.scalar("COUNTIF(C1:C3,1)"), resource(CalculationLimitKind::ArrayCells));
    book.context().options.limits.max_array_cells = 1000;
    book.context().options.limits.max_function_iterations = 0;
    EXPECT_EQ(book.scalar("COUNTIF(B1:B3,\"y\")"),
              resource(CalculationLimitKind::FunctionIterations));
}

TEST(ConditionalCount, LaterPairsAreReadOnlyWhereEarlierOnesMatch) {
    FunctionBook book = counting_book();
    // Only A1 meets "x": C1 is read, C2 and C3 (the error) are not.
    EXPECT_EQ(book.scalar("COUNTIFS(A1:A3,\"x\",C1:C3,\">0\")"), num(1));
    EXPECT_EQ(book.counters().fetched_cells, 4u);
}

TEST(ConditionalCount, ArrayCriteriaGiveOneCountEach) {
    FunctionBook book = counting_book();
    auto counts = book.array("COUNTIF(A1:A10,D1:D3)");
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->rows, 3u);
    EXPECT_EQ(counts->columns, 1u);
    EXPECT_EQ(counts->values, (std::vector<EvalValue>{num(1), num(9), num(1)}));
    auto broadcast = book.array("COUNTIFS(A1:A3,D1:D2,B1:B3,G1:H1)");
    ASSERT_TRUE(broadcast.has_value());
    EXPECT_EQ(broadcast->rows, 2u);
    EXPECT_EQ(broadcast->columns, 2u);
    EXPECT_EQ(broadcast->values, (std::vector<EvalValue>{num(1), num(0), num(1), num(1)}));
    // One cell as criterion: the single count of the eager path.
    auto single = book.array("COUNTIF(A1:A10,D1)");
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->values, (std::vector<EvalValue>{num(1)}));
    // An unreadable criterion spoils only its own cell.
    auto spoiled = book.array("COUNTIF(C1:C3,E1:E2)");
    ASSERT_TRUE(spoiled.has_value());
    EXPECT_EQ(spoiled->values, (std::vector<EvalValue>{num(1), err(Kind::Unsupported)}));
}

}  // namespace
