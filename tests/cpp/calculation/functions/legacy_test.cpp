#include "calculation/functions/legacy.hpp"

#include <gtest/gtest.h>

#include "function_book.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using Kind = CalculationErrorKind;
using gridmint::workbook::ErrorValue;

// A1 TRUE, A2 the text x, A3 empty; B1 the text x; B2 empty; C1:C2 = 2, TRUE;
// D1:D2 = 3, 4; E1:E3 = 0.1, 0.2, -0.3.
FunctionBook legacy_book() {
    return FunctionBook({{"A1", true},
                         {"A2", std::string("x")},
                         {"B1", std::string("x")},
                         {"C1", 2.0},
                         {"C2", true},
                         {"D1", 3.0},
                         {"D2", 4.0},
                         {"E1", 0.1},
                         {"E2", 0.2},
                         {"E3", -0.3}});
}

TEST(LegacyFamily, IfChoosesOneBranch) {
    FunctionBook book = legacy_book();
    expect_scalars(book, {
                             {"IF(FALSE,1)", logic(false)},
                             {"IF(TRUE,,2)", num(0)},
                             {"IF(FALSE,1,)", num(0)},
                             {"IF(\"x\",1,2)", err(Kind::Value)},
                             {"IF(1/0,1,2)", err(Kind::Div0)},
                             {"IF(\"true\",1/0,2)", err(Kind::Div0)},
                             {"IF(0,1/0,\"no\")", txt("no")},
                         });
}

TEST(LegacyFamily, IfOverArraysBroadcastsAndSkipsUnselectedBranches) {
    FunctionBook book = legacy_book();
    auto grid = book.array("IF({TRUE,FALSE},1,{5;6})");
    ASSERT_TRUE(grid.has_value());
    EXPECT_EQ(grid->rows, 2u);
    EXPECT_EQ(grid->columns, 2u);
    EXPECT_EQ(grid->values, (std::vector<EvalValue>{num(1), num(5), num(1), num(6)}));

    // No FALSE element: the false branch is never evaluated, so it reads no cell.
    auto all_true = book.array("IF({1,2},\"y\",SUM(C1:D2))");
    ASSERT_TRUE(all_true.has_value());
    EXPECT_EQ(all_true->values, (std::vector<EvalValue>{txt("y"), txt("y")}));
    EXPECT_EQ(book.counters().fetched_cells, 0u);

    // A condition element that is no logical is that cell's error; positions outside a
    // branch read as "#N/A".
    auto mixed = book.array("IF({TRUE,\"x\",FALSE},{1,2})");
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(mixed->values, (std::vector<EvalValue>{num(1), err(Kind::Value), logic(false)}));
    auto short_branch = book.array("IF({TRUE,TRUE,TRUE},{1,2})");
    ASSERT_TRUE(short_branch.has_value());
    EXPECT_EQ(short_branch->values, (std::vector<EvalValue>{num(1), num(2), err(Kind::NA)}));

    // Where one value is wanted the eager form runs: a range condition meets the formula
    // cell's row by implicit intersection.
    EXPECT_EQ(book.scalar("IF(D1:D2>3,\"big\",\"small\")", 2), txt("big"));
    EXPECT_EQ(book.scalar("IF(D1:D2>3,\"big\",\"small\")", 1), txt("small"));
    auto spilled = book.array("IF(D1:D2>3,\"big\",\"small\")");
    ASSERT_TRUE(spilled.has_value());
    EXPECT_EQ(spilled->values, (std::vector<EvalValue>{txt("small"), txt("big")}));

    book.context().options.limits.max_array_cells = 3;
    auto refused = book.array("IF({TRUE,FALSE},{1;2},0)");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->values,
              (std::vector<EvalValue>{resource(CalculationLimitKind::ArrayCells)}));
}

TEST(LegacyFamily, AndReadsReferencesLiteralsAndValues) {
    FunctionBook book = legacy_book();
    expect_scalars(book, {
                             {"AND(A1:A3)", logic(true)},  // the text and the blank are ignored
                             {"AND(A2)", err(Kind::Value)},
                             {"AND(A3)", err(Kind::Value)},  // nothing considered
                             {"AND(A3,TRUE)", logic(true)},
                             {"AND(\"1\")", logic(true)},
                             {"AND(\"0\")", logic(false)},
                             {"AND((\" 2 \"))", logic(true)},
                             {"AND(\" true\")", err(Kind::Value)},
                             {"AND(\"FALSE\")", logic(false)},
                             {"AND(C1:D2)", logic(true)},
                             {"AND(C1:D2,0)", logic(false)},
                             {"AND(TRUE,1/0)", err(Kind::Div0)},
                             {"AND(A:A)", logic(true)},
                         });
    book.context().options.limits.max_array_cells = 3;
    EXPECT_EQ(book.scalar("AND(C1:D2)"), resource(CalculationLimitKind::ArrayCells));
}

// An array given to AND, written or computed, counts its elements as a range's cells are
// counted (texts and blanks passed over, an error the result), as OR counts them.
TEST(LegacyFamily, AndCountsTheElementsOfArrays) {
    FunctionBook book = legacy_book();
    const std::vector<std::pair<std::string, EvalValue>> cases = {
        {"AND({1,0})", logic(false)},
        {"AND({1,TRUE;2,3})", logic(true)},
        {"AND({1,\"x\"})", logic(true)},
        {"AND({\"x\",\"y\"})", err(Kind::Value)},  // nothing considered
        {"AND({1,#N/A})", err(Kind::NA)},
        {"AND(TRUE,{1,0})", logic(false)},
        {"AND(D1:D2>2)", logic(true)},
        {"AND(D1:D2>3)", logic(false)},
        {"AND(ISNUMBER(C1:D2))", logic(false)},
        {"AND(ISNUMBER(D1:D2))", logic(true)},
    };
    for (const auto& [formula, expected] : cases) {
        EXPECT_EQ(book.scalar(formula), expected) << formula;
        auto spilled = book.array(formula);
        ASSERT_TRUE(spilled.has_value()) << formula;
        EXPECT_EQ(spilled->values, std::vector<EvalValue>{expected}) << formula;
    }
}

TEST(LegacyFamily, IferrorLowerAndPlaceholder) {
    FunctionBook book = legacy_book();
    expect_scalars(
        book, {
                  {"IFERROR(1/0,7)", num(7)},
                  {"IFERROR(3,1/0)", num(3)},
                  {"IFERROR(#N/A,\"n\")", txt("n")},
                  // "ÀB ΟΣ" becomes "àb ος": a capital sigma ending a word becomes the final sigma.
                  {"LOWER(\"\xC3\x80"
                   "B \xCE\x9F\xCE\xA3\")",
                   txt("\xC3\xA0"
                       "b \xCE\xBF\xCF\x82")},
                  {"LOWER(\"\xCE\xA3\xCE\x91\")", txt("\xCF\x83\xCE\xB1")},
                  {"LOWER(TRUE)", txt("true")},
                  {"LOWER(1/0)", err(Kind::Div0)},
                  {"__xludf.DUMMYFUNCTION(1/0)", err(Kind::Name)},
              });
    // A resource limit passes IFERROR untouched.
    book.context().options.limits.max_array_cells = 2;
    EXPECT_EQ(book.scalar("IFERROR(SUM(E1:E3),0)"), resource(CalculationLimitKind::ArrayCells));
    // The lower-case form may be longer than the text: "İ" (2 bytes) lowers to 3 bytes.
    book.context().options.limits.max_text_bytes = 4;
    EXPECT_EQ(book.scalar("LOWER(\"İİ\")"), resource(CalculationLimitKind::TextBytes));
    EXPECT_EQ(book.scalar("LOWER(\"İ\")"), txt("i\xCC\x87"));
}

TEST(LegacyFamily, TextRendersNumbers) {
    FunctionBook book = legacy_book();
    expect_scalars(book,
                   {
                       {"TEXT(\" 12 \",\"0\")", txt("12")},
                       // A text that is no number, and a logical, go through the text section.
                       {"TEXT(\"abc\",\"0\")", txt("abc")},
                       {"TEXT(\"abc\",\"0;0;0;<@>\")", txt("<abc>")},
                       {"TEXT(\"abc\",1/0)", err(Kind::Div0)},  // the format's error
                       {"TEXT(NA(),1/0)", err(Kind::NA)},       // the value's error first
                       {"TEXT(TRUE,\"0.0\")", txt("TRUE")},
                       {"TEXT(A3,\"0\")", txt("0")},
                       {"TEXT(-1/3,\"0\")", txt("0")},  // no "-0" when every shown digit is zero
                       {"TEXT(1234.567,\"#,##0.00\")", txt("1,234.57")},
                       {"TEXT(5,0)", txt("5")},
                       {"TEXT(-5,\"0;(0)\")", txt("(5)")},
                       {"TEXT(1E16,\"0\")", txt("10000000000000000")},
                       {"TEXT(45000,\"yyyy-mm-dd\")", txt("2023-03-15")},
                       {"TEXT(\"2023-03-15\",\"d mmm yyyy\")", txt("15 Mar 2023")},
                       {"TEXT(0.5,\"hh:mm\")", txt("12:00")},
                       {"TEXT(12,\"#,##0_);(#,##0)\")", txt("12 ")},
                       {"TEXT(1234567,\"#,##0.\")", txt("1,234,567.")},
                       {"TEXT(5,\"\"\"open\")", err(Kind::Value)},  // an unclosed quote
                       // Rounded on the 15-digit form: 1.005 and 0.145 are doubles just below
                       // their halves (these gave "1.00" and "14%").
                       {"TEXT(1.005,\"0.00\")", txt("1.01")},
                       {"TEXT(0.145,\"0%\")", txt("15%")},
                   });
    book.context().options.limits.max_text_bytes = 3;
    EXPECT_EQ(book.scalar("TEXT(1234,\"0\")"), resource(CalculationLimitKind::TextBytes));
}

TEST(LegacyFamily, Sumproduct) {
    FunctionBook book = legacy_book();
    expect_scalars(book, {
                             {"SUMPRODUCT({1,2},{3,4})", num(11)},
                             {"SUMPRODUCT({1,2},{3;4})", err(Kind::Value)},
                             {"SUMPRODUCT(C1:C2,D1:D2)", num(6)},  // TRUE counts as 0
                             {"SUMPRODUCT(D1:D2)", num(7)},
                             {"SUMPRODUCT({1,#N/A},{0,1})", err(Kind::NA)},
                             {"SUMPRODUCT(E1:E3,{1;1;1})", num(0)},  // exact products sum to 0
                             // Infinite and NaN sums are refused rather than returned.
                             {"SUMPRODUCT({1E300,1E300},{1E300,1})", err(Kind::Num)},
                             {"SUMPRODUCT({1E308,-1E308},{10,10})", err(Kind::Num)},
                         });
    book.context().options.semantics = ArithmeticSemantics::Ieee754;
    EXPECT_EQ(book.scalar("SUMPRODUCT(E1:E3,{1;1;1})"), num(0.1 + 0.2 - 0.3));
}

}  // namespace
