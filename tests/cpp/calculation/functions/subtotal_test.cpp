#include "calculation/functions/subtotal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calculation/pipeline/calculation_session_support.hpp"

namespace gridmint::calculation::pipeline {
namespace {

using namespace testing;

TEST(Subtotal, FormulasThatCallSubtotalOrAggregate) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"SUBTOTAL(9,A1:A3)", true},
        {"1+subtotal(109,A1)*2", true},
        {"IF(A1,SUM(A1),Subtotal(1,A2))", true},
        {"\"SUBTOTAL(9,A1)\"&A1", false},        // in a text
        {"'SUBTOTAL(9)'!A1+1", false},           // a sheet name
        {"SUBTOTALS(1)+MYAGGREGATE(2)", false},  // other functions
        {"SUBTOTAL+1", false},                   // a name, not a call
        {"SUM(A1:A3)", false},
        {"SUBTOTAL(\"", false},  // does not lex
    };
    for (const auto& [text, calls] : cases)
        EXPECT_EQ(functions::formula_calls_subtotal(text), calls) << text;
}

// A4 and C1 are subtotals themselves, row 2 is hidden: the totals leave out the nested
// ones and, for the codes 101 to 111, the hidden row; a plain SUM counts everything.
TEST(Subtotal, LeavesOutNestedSubtotalsAndHiddenRows) {
    auto session = session_of({{"A1", "1"},
                               {"A2", "2"},
                               {"A3", "4"},
                               {"A4", "=SUBTOTAL(9,A1:A3)"},
                               {"A5", "8"},
                               {"B1", "=SUBTOTAL(9,A1:A5)"},
                               {"B2", "=SUBTOTAL(109,A1:A5)"},
                               {"B3", "=SUM(A1:A5)"},
                               {"B4", "=SUBTOTAL(9,A1:A4,B1)+0"},
                               {"B5", "=SUBTOTAL(102,A:A)"},
                               {"B6", "=SUBTOTAL(3,A1:A5)"},
                               {"B7", "=SUBTOTAL(104,A1:A3)"},
                               {"B8", "=SUBTOTAL(6,(A1:A2,A5))"}},
                              {2});
    ASSERT_TRUE(calculate(session));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"A4", "7"},                // 1 + 2 + 4
        {"B1", "15"},               // 1 + 2 + 4 + 8, not A4's 7
        {"B2", "13"},               // without the hidden 2
        {"B3", "22"}, {"B4", "7"},  // B1, a subtotal cell of an argument, is left out too
        {"B5", "3"},                // 1, 4, 8 over the whole column
        {"B6", "4"},  {"B7", "4"}, {"B8", "16"},
    };
    for (const auto& [cell, value] : expected) EXPECT_EQ(shown(session, cell), value) << cell;

    // An incremental run reads the same cells.
    ASSERT_TRUE(edit(session, set_value("A3", 40)));
    ASSERT_TRUE(calculate(session));
    EXPECT_EQ(shown(session, "B1"), "51");
    EXPECT_EQ(shown(session, "B2"), "49");
    EXPECT_EQ(shown(session, "B3"), "94");
}

// AGGREGATE over A1:A6 (1, 2 in a hidden row, 4, a subtotal of 7, 8, #DIV/0!): options 0
// to 3 leave out the subtotal, the odd ones the hidden row, 2, 3, 6 and 7 the error; the
// array form takes a k after one list.
TEST(Subtotal, AggregateFunctionsAndOptions) {
    auto session = session_of({{"A1", "1"},
                               {"A2", "2"},
                               {"A3", "4"},
                               {"A4", "=SUBTOTAL(9,A1:A3)"},
                               {"A5", "8"},
                               {"A6", "=1/0"}},
                              {2});
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"AGGREGATE(9,0,A1:A5)", "15"},       // without the subtotal
        {"AGGREGATE(9,4,A1:A5)", "22"},       // everything
        {"AGGREGATE(9,1,A1:A5)", "13"},       // nor the hidden row
        {"AGGREGATE(9,5,A1:A5)", "20"},       // the hidden row only
        {"AGGREGATE(9,0,A1:A6)", "#DIV/0!"},  // errors count under 0, 1, 4 and 5
        {"AGGREGATE(9,6,A1:A6)", "22"},       // errors only
        {"AGGREGATE(9,3,A1:A6)", "13"},       // all three
        {"AGGREGATE(1,6,A1:A6)", "4.4"},
        {"AGGREGATE(2,4,A1:A6)", "5"},  // COUNT skips the error under any option
        {"AGGREGATE(3,6,A1:A6)", "5"},
        {"AGGREGATE(4,6,A1:A6)", "8"},
        {"AGGREGATE(5,7,A1:A6)", "1"},
        {"AGGREGATE(6,3,A1:A6)", "32"},
        {"AGGREGATE(7,6,{1,2,3,4})", "1.2909944487358056"},
        {"AGGREGATE(8,6,{1,2,3,4})", "1.118033988749895"},
        {"AGGREGATE(10,5,{1,2,3,4})", "1.6666666666666667"},
        {"AGGREGATE(11,5,{1,2,3,4})", "1.25"},
        {"AGGREGATE(12,0,A1:A5)", "3"},  // MEDIAN of 1, 2, 4, 8
        {"AGGREGATE(13,4,{1,2,2,3})", "2"},
        {"AGGREGATE(14,6,A1:A6,2)", "7"},
        {"AGGREGATE(15,3,A1:A6,1)", "1"},
        {"AGGREGATE(16,6,A1:A6,0.5)", "4"},
        {"AGGREGATE(17,6,A1:A6,1)", "2"},
        {"AGGREGATE(18,6,A1:A6,0.5)", "4"},
        {"AGGREGATE(19,6,A1:A6,1)", "1.5"},
        {"AGGREGATE(14,4,A1:A6,1)", "#DIV/0!"},
        {"AGGREGATE(14,6,{1,2,3},4)", "#NUM!"},
        {"AGGREGATE(14,6,A1:A5)", "#VALUE!"},  // no k
        {"AGGREGATE(9,6,A1:A5,2)", "24"},      // further values for the list forms
        {"AGGREGATE(20,0,A1:A5)", "#VALUE!"},
        {"AGGREGATE(0,0,A1:A5)", "#VALUE!"},
        {"AGGREGATE(9,8,A1:A5)", "#VALUE!"},
        {"AGGREGATE(9,-1,A1:A5)", "#VALUE!"},
        {"AGGREGATE(13,0,{1,2,3})", "#N/A"},
    };
    std::vector<std::pair<std::string, std::string>> cells;
    for (std::size_t i = 0; i < expected.size(); ++i)
        cells.emplace_back("C" + std::to_string(i + 1), expected[i].first);
    for (const auto& [cell, formula] : cells)
        ASSERT_TRUE(edit(session, set_formula(cell, formula))) << formula;
    ASSERT_TRUE(calculate(session));
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(shown(session, cells[i].first), expected[i].second) << expected[i].first;
}

}  // namespace
}  // namespace gridmint::calculation::pipeline
