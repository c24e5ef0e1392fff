/*
 * Evaluates logical formulas over a small book of cells and compares each scalar result. The first
 * test covers functions that combine or negate truth values, the second those that pick a branch.
 * For the second group it also matters what is not evaluated, which is checked through errors
 * placed in skipped arguments and through the count of fetched cells.
 */
#include "calculation/functions/logical.hpp"

#include <gtest/gtest.h>

#include "function_book.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using Kind = CalculationErrorKind;

// A1:A3 empty; B1 the text TRUE; C1:C3 = 1, 2, 3; D1 = #N/A.
FunctionBook logical_book() {
    return FunctionBook({{"B1", std::string("TRUE")},
                         {"C1", 1.0},
                         {"C2", 2.0},
                         {"C3", 3.0},
                         {"D1", gridmint::workbook::ErrorValue::NA}});
}

TEST(LogicalFamily, OrXorAndNot) {
    FunctionBook book = logical_book();
    // Text converts only when written directly as an argument; in a cell or an array it is passed
    // over, and a call left with nothing to consider is a Value error. An error wins even where a
    // TRUE has already settled OR, as in OR(C1:C3,1/0). XOR is true for an odd number of true
    // values: C1:C3 holds three nonzero numbers, so adding FALSE leaves it true.
    expect_scalars(book, {
                             {"OR(A1:A3)", err(Kind::Value)},  // nothing considered
                             {"OR(A1:A3,FALSE)", logic(false)},
                             {"OR(B1)", err(Kind::Value)},  // text in a cell is ignored
                             {"OR(\"true\")", logic(true)},
                             {"OR(\"yes\")", err(Kind::Value)},
                             {"OR(0,0)", logic(false)},
                             {"OR(0,0.5)", logic(true)},
                             {"OR(-0)", logic(false)},
                             {"OR({0,\"x\",TRUE})", logic(true)},  // array texts ignored
                             {"OR(C1:C3,1/0)", err(Kind::Div0)},
                             {"OR(D1,TRUE)", err(Kind::NA)},
                             {"XOR(TRUE,TRUE,TRUE)", logic(true)},
                             {"XOR(1,2)", logic(false)},
                             {"XOR(C1:C3,FALSE)", logic(true)},
                             {"NOT(0)", logic(true)},
                             {"NOT(\"false\")", logic(true)},
                             {"NOT(\"x\")", err(Kind::Value)},
                             {"NOT(1/0)", err(Kind::Div0)},
                             {"TRUE()", logic(true)},
                             {"FALSE()", logic(false)},
                         });
}

TEST(LogicalFamily, BranchingFunctionsChooseLazily) {
    FunctionBook book = logical_book();
    // IFNA replaces #N/A alone, so Div0 passes through. IFS and SWITCH work from left to right and
    // stop at the first hit: an error before it is the result, one after it is not seen. A last
    // SWITCH argument without a partner is the default, as "z" is for 3; without one, no match
    // gives #N/A. Text cases match regardless of letter case.
    expect_scalars(book,
                   {
                       {"IFNA(1/0,5)", err(Kind::Div0)},
                       {"IFNA(D1,5)", num(5)},
                       {"IFNA(#N/A,1/0)", err(Kind::Div0)},  // the alternative is evaluated
                       {"IFNA(\"x\",1/0)", txt("x")},
                       {"IFS(FALSE,1,FALSE,2)", err(Kind::NA)},
                       {"IFS(\"maybe\",1)", err(Kind::Value)},
                       {"IFS(TRUE,1,1/0,2)", num(1)},
                       {"IFS(FALSE,1,C2,\"second\")", txt("second")},
                       {"IFS(1/0,1,TRUE,2)", err(Kind::Div0)},
                       {"SWITCH(2,1,\"a\",2,\"b\")", txt("b")},
                       {"SWITCH(3,1,\"a\",\"z\")", txt("z")},
                       {"SWITCH(3,1,\"a\")", err(Kind::NA)},
                       {"SWITCH(\"A\",\"a\",1)", num(1)},
                       {"SWITCH(1,1,\"a\",1/0,\"b\")", txt("a")},  // later cases never compared
                       {"SWITCH(1,1/0,\"a\",1,\"b\")", err(Kind::Div0)},
                       {"SWITCH(1/0,1,\"a\")", err(Kind::Div0)},
                   });
    // Branches that are not chosen read no cell at all.
    for (const char* formula : {"IFNA(\"x\",SUM(C1:C3))", "IFS(TRUE,1,TRUE,SUM(C1:C3))",
                                "SWITCH(1,1,2,SUM(C1:C3),3,SUM(C1:C3))"}) {
        // The result is dropped because it could not reveal an early evaluation: SUM(C1:C3) is a
        // harmless 6, so only the fetch counter shows that a skipped branch ran.
        book.scalar(formula);
        EXPECT_EQ(book.counters().fetched_cells, 0u) << formula;
    }
}

}  // namespace
