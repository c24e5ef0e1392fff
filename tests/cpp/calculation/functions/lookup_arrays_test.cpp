// The lookups over arrays: an array constant or a computed array is searched, and answered
// from, as a range holding the same values is.

#include <gtest/gtest.h>

#include "function_book.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using Kind = CalculationErrorKind;
using gridmint::workbook::ErrorValue;

// A1:A5 = 1, 3, 5, 7, 9; B1:B3 = x, y, x; C1:C3 = n, y, y; D1:D3 = 10, 20, 30;
// E1:F3 = 1 a, 2 b, 3 c; H1:J2 = 1 2 3 over p q r; K1:K3 = apple, Banana, berry;
// L1:L3 = 1, #DIV/0!, 5; M1:M5 = 9, 7, 5, 3, 1.
FunctionBook array_book() {
    std::vector<CellEntry> cells = {
        {"B1", std::string("x")},
        {"B2", std::string("y")},
        {"B3", std::string("x")},
        {"C1", std::string("n")},
        {"C2", std::string("y")},
        {"C3", std::string("y")},
        {"D1", 10.0},
        {"D2", 20.0},
        {"D3", 30.0},
        {"E1", 1.0},
        {"E2", 2.0},
        {"E3", 3.0},
        {"F1", std::string("a")},
        {"F2", std::string("b")},
        {"F3", std::string("c")},
        {"H1", 1.0},
        {"I1", 2.0},
        {"J1", 3.0},
        {"H2", std::string("p")},
        {"I2", std::string("q")},
        {"J2", std::string("r")},
        {"K1", std::string("apple")},
        {"K2", std::string("Banana")},
        {"K3", std::string("berry")},
        {"L1", 1.0},
        {"L2", ErrorValue::Div0},
        {"L3", 5.0},
    };
    for (int i = 0; i < 5; ++i) {
        cells.push_back({"A" + std::to_string(i + 1), 1.0 + 2 * i});
        cells.push_back({"M" + std::to_string(i + 1), 9.0 - 2 * i});
    }
    return FunctionBook(cells);
}

TEST(LookupArrays, ArraysGiveWhatRangesHoldingThemGive) {
    struct Case {
        const char* over_array;
        const char* over_range;  // the same call over cells holding the values; "" for none
        EvalValue expected;
    };
    const Case cases[] = {
        // MATCH: exact, the two approximate types, wildcards, errors, shapes
        {"MATCH(5,{1,3,5,7,9},0)", "MATCH(5,A1:A5,0)", num(3)},
        {"MATCH(6,{1,3,5,7,9})", "MATCH(6,A1:A5)", num(3)},
        {"MATCH(6,{9,7,5,3,1},-1)", "MATCH(6,M1:M5,-1)", num(2)},
        {"MATCH(0,{1,3,5,7,9},1)", "MATCH(0,A1:A5,1)", err(Kind::NA)},
        {"MATCH(\"b*\",{\"apple\",\"Banana\",\"berry\"},0)", "MATCH(\"b*\",K1:K3,0)", num(2)},
        {"MATCH(4,{1,#DIV/0!,5},1)", "MATCH(4,L1:L3,1)", err(Kind::Div0)},
        {"MATCH(5,{1,#DIV/0!,5},0)", "MATCH(5,L1:L3,0)", num(3)},
        {"MATCH(1,{1,2;3,4},0)", "MATCH(1,E1:F2,0)", err(Kind::NA)},
        {"MATCH(3,{1,2;3,4})", "MATCH(3,E1:F2)", err(Kind::NA)},
        {"MATCH(1,(B1:B3=\"x\")*(C1:C3=\"y\"),0)", "", num(3)},
        {"INDEX(D1:D3,MATCH(1,(B1:B3=\"x\")*(C1:C3=\"y\"),0))", "", num(30)},
        {"MATCH(5,5,0)", "", num(1)},  // a single value is an array of one
        {"MATCH(5,1/0,0)", "", err(Kind::Div0)},
        // VLOOKUP and HLOOKUP
        {"VLOOKUP(2,{1,\"a\";2,\"b\";3,\"c\"},2,FALSE)", "VLOOKUP(2,E1:F3,2,FALSE)", txt("b")},
        {"VLOOKUP(2.5,{1,\"a\";2,\"b\";3,\"c\"},2)", "VLOOKUP(2.5,E1:F3,2)", txt("b")},
        {"VLOOKUP(0,{1,\"a\";2,\"b\";3,\"c\"},2)", "VLOOKUP(0,E1:F3,2)", err(Kind::NA)},
        {"VLOOKUP(2,{1,\"a\";2,\"b\";3,\"c\"},3)", "VLOOKUP(2,E1:F3,3)", err(Kind::Ref)},
        {"VLOOKUP(\"B*\",{\"apple\";\"Banana\";\"berry\"},1,FALSE)",
         "VLOOKUP(\"B*\",K1:K3,1,FALSE)", txt("Banana")},
        {"VLOOKUP(5,{1;#DIV/0!;5},1,FALSE)", "VLOOKUP(5,L1:L3,1,FALSE)", err(Kind::Div0)},
        {"HLOOKUP(3,{1,2,3;\"p\",\"q\",\"r\"},2,FALSE)", "HLOOKUP(3,H1:J2,2,FALSE)", txt("r")},
        {"VLOOKUP(20,D1:D3*1,1,FALSE)", "VLOOKUP(20,D1:D3,1,FALSE)", num(20)},
        // INDEX
        {"INDEX({1,2,3},2)", "INDEX(H1:J1,2)", num(2)},
        {"INDEX({1,\"a\";2,\"b\";3,\"c\"},3,2)", "INDEX(E1:F3,3,2)", txt("c")},
        {"INDEX({1,\"a\";2,\"b\";3,\"c\"},4,1)", "INDEX(E1:F3,4,1)", err(Kind::Ref)},
        {"INDEX({1,\"a\";2,\"b\";3,\"c\"},-1,1)", "INDEX(E1:F3,-1,1)", err(Kind::Value)},
        {"INDEX({1,2,3},1,1,2)", "INDEX(H1:J1,1,1,2)", err(Kind::Ref)},
        {"INDEX(SEQUENCE(4)*10,3)", "", num(30)},
        // XLOOKUP and XMATCH: match and search modes
        {"XLOOKUP(\"x\",{\"x\";\"y\";\"x\"},{10;20;30},,0,-1)", "XLOOKUP(\"x\",B1:B3,D1:D3,,0,-1)",
         num(30)},
        {"XLOOKUP(25,{10;20;30},{\"a\";\"b\";\"c\"},,-1)", "XLOOKUP(25,D1:D3,F1:F3,,-1)", txt("b")},
        {"XLOOKUP(25,{10;20;30},{\"a\";\"b\";\"c\"},,1)", "XLOOKUP(25,D1:D3,F1:F3,,1)", txt("c")},
        {"XLOOKUP(25,{10;20;30},{\"a\";\"b\";\"c\"},\"none\")", "XLOOKUP(25,D1:D3,F1:F3,\"none\")",
         txt("none")},
        {"XLOOKUP(20,{10;20;30},{\"a\";\"b\";\"c\"},,0,2)", "XLOOKUP(20,D1:D3,F1:F3,,0,2)",
         txt("b")},
        {"XLOOKUP(\"B*\",{\"apple\";\"Banana\";\"berry\"},D1:D3,,2)",
         "XLOOKUP(\"B*\",K1:K3,D1:D3,,2)", num(20)},
        {"XLOOKUP(2,{1,2,3},{\"p\",\"q\",\"r\"})", "XLOOKUP(2,H1:J1,H2:J2)", txt("q")},
        {"XLOOKUP(2,{1;2;3},{\"p\",\"q\",\"r\"})", "XLOOKUP(2,E1:E3,H2:J2)", err(Kind::Value)},
        {"XLOOKUP(20,D1:D3,{\"a\";\"b\";\"c\"})", "XLOOKUP(20,D1:D3,F1:F3)", txt("b")},
        {"XMATCH(\"b*\",{\"apple\",\"Banana\",\"berry\"},2)", "XMATCH(\"b*\",K1:K3,2)", num(2)},
        // LOOKUP, ROWS and COLUMNS
        {"LOOKUP(2,{1,2,3},{\"a\",\"b\",\"c\"})", "LOOKUP(2,E1:E3,F1:F3)", txt("b")},
        {"ROWS({1;2;3})", "ROWS(E1:E3)", num(3)},
        {"ROWS(SEQUENCE(3))", "", num(3)},
        {"COLUMNS({1,2;3,4})", "COLUMNS(E1:F2)", num(2)},
        {"ROWS(1/0)", "", err(Kind::Div0)},
    };
    FunctionBook book = array_book();
    for (const Case& c : cases) {
        const EvalValue got = book.scalar(c.over_array);
        EXPECT_EQ(got, c.expected) << c.over_array << " gave " << describe(got);
        if (*c.over_range != '\0') {
            EXPECT_EQ(book.scalar(c.over_range), c.expected) << c.over_range;
        }
    }
}

// CHOOSE gives the reference it chose, so that ranges and functions over references take it.
TEST(LookupArrays, ChooseGivesTheReferenceItChose) {
    FunctionBook book = array_book();
    expect_scalars(book, {
                             {"SUM(D1:CHOOSE(2,D2,D3))", num(60)},
                             {"SUM(CHOOSE(2,D1:D2,D1:D3))", num(60)},
                             {"SUM(CHOOSE(1,D1:D2,D1:D3))", num(30)},
                             {"ROWS(CHOOSE(2,D1,D1:D3))", num(3)},
                             {"CHOOSE(2,D1,D2)", num(20)},
                             {"SUM(CHOOSE(3,D1,D2))", err(Kind::Value)},
                         });
}

// A reference over several sheets does not pass through CHOOSE: chosen, it is refused as
// CHOOSE refuses it read as a value, on both roads, whatever takes it; references on one
// sheet, or on several as separate areas, pass as they do written in place of the call.
TEST(LookupArrays, ChooseGivesNoReferenceOverSeveralSheets) {
    FunctionBook book(
        {{"A1", 1.0}, {"A2", 10.0}, {"Sheet2!A1", 2.0}, {"Sheet2!A2", 20.0}, {"Sheet3!A1", 4.0}});
    const std::vector<FormulaCase> cases = {
        {"CHOOSE(1,Sheet1:Sheet3!A1)", err(Kind::Value)},
        {"SUM(CHOOSE(1,Sheet1:Sheet3!A1))", err(Kind::Value)},
        {"SUM(CHOOSE(2,A1,Sheet1:Sheet3!A1:A2))", err(Kind::Value)},
        {"SUM(CHOOSE(1,A1,Sheet1:Sheet3!A1:A2))", num(1)},
        {"MAX(CHOOSE(1,Sheet1:Sheet3!A1))", err(Kind::Value)},
        {"SUM(CHOOSE(1,Sheet1:Sheet3!A1):A2)", err(Kind::Value)},
        {"SUM(CHOOSE(1,Sheet1!A1):CHOOSE(1,Sheet2!A2))", err(Kind::Value)},
        {"SUM(Sheet1!A1:CHOOSE(1,Sheet2!A2))", err(Kind::Value)},
        {"SUM(CHOOSE(1,Sheet2!A1:A2))", num(22)},
        {"SUM(CHOOSE(1,Sheet2!A1):Sheet2!A2)", num(22)},
        {"SUM(CHOOSE(1,(Sheet1!A1,Sheet2!A1)))", num(3)},
        {"SUM((Sheet1!A1,Sheet2!A1))", num(3)},
    };
    for (const FormulaCase& c : cases) {
        SCOPED_TRACE(c.formula);
        const EvalValue scalar = book.scalar(c.formula);
        EXPECT_EQ(scalar, c.expected) << describe(scalar);
        auto array = book.array(c.formula);
        const EvalValue first =
            array ? (array->values.empty() ? err(Kind::Value) : array->values.front())
                  : err(array.error());
        EXPECT_EQ(first, c.expected) << "array road: " << describe(first);
    }
    // Written without CHOOSE, SUM takes the reference over the three sheets.
    EXPECT_EQ(book.scalar("SUM(Sheet1:Sheet3!A1)"), num(7));
}

// On the array road INDEX gives a whole row or column of an array, and XLOOKUP the matched
// line of an array.
TEST(LookupArrays, WholeLinesOfArrays) {
    struct Case {
        const char* formula;
        std::uint32_t rows;
        std::uint32_t columns;
        std::vector<EvalValue> values;
    };
    const Case cases[] = {
        {"INDEX({1,2;3,4},0,2)", 2, 1, {num(2), num(4)}},
        {"INDEX({1,2;3,4},1,0)", 1, 2, {num(1), num(2)}},
        {"INDEX({1,2;3,4},0,0)", 2, 2, {num(1), num(2), num(3), num(4)}},
        {"INDEX(SEQUENCE(2,3),2,0)", 1, 3, {num(4), num(5), num(6)}},
        {"XLOOKUP(2,{1;2},{10,11;20,21})", 1, 2, {num(20), num(21)}},
        {"XLOOKUP(2,{1,2},{10,11;20,21})", 2, 1, {num(11), num(21)}},
    };
    FunctionBook book = array_book();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        auto array = book.array(c.formula);
        ASSERT_TRUE(array.has_value());
        EXPECT_EQ(array->rows, c.rows);
        EXPECT_EQ(array->columns, c.columns);
        EXPECT_EQ(array->values, c.values);
    }
}

}  // namespace
