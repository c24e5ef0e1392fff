/*
 * Evaluates formulas of the math, trigonometric, combinatorial, sum-of-squares and engineering
 * functions and compares the results with expected values, texts and error kinds. Most tests pass
 * a table of formulas to expect_all, which runs it on one fresh book holding the sample sheet.
 * Tests of resource limits or array results build their own book, since a changed limit stays in
 * force for the later formulas of that book. Many rows pin the order of checks by placing 1/0 in
 * an argument that must not be reached, or must win.
 */
#include "calculation/functions/math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/functions/function_test_support.hpp"
#include "calculation/functions/trigonometric.hpp"
#include "calculation/parser.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::functions;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1:A3 = 1, -2, 3; B1 "ff"; B2 the text "x"; C1:C3 = 1, "t", 1; D1:E2 = 1 2 / 3 4;
// F1:G2 = 1 "a" / 2 3; H1 blank (never written).
wb::WorkbookModel sample_workbook() {
    // Cells are given as row, then column, so (1, 2) is B1. B3 and H1 are left unwritten on
    // purpose: the tests read them as blanks.
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    sheet.set_cell(1, 1, wt::number(1), {});
    sheet.set_cell(2, 1, wt::number(-2), {});
    sheet.set_cell(3, 1, wt::number(3), {});
    sheet.set_cell(1, 2, wt::text("ff"), {});
    sheet.set_cell(2, 2, wt::text("x"), {});
    sheet.set_cell(1, 3, wt::number(1), {});
    // A text between two numbers shows whether a function drops the cell or lets it keep its
    // position in the series.
    sheet.set_cell(2, 3, wt::text("t"), {});
    sheet.set_cell(3, 3, wt::number(1), {});
    sheet.set_cell(1, 4, wt::number(1), {});
    sheet.set_cell(1, 5, wt::number(2), {});
    sheet.set_cell(2, 4, wt::number(3), {});
    sheet.set_cell(2, 5, wt::number(4), {});
    sheet.set_cell(1, 6, wt::number(1), {});
    sheet.set_cell(1, 7, wt::text("a"), {});
    sheet.set_cell(2, 6, wt::number(2), {});
    sheet.set_cell(2, 7, wt::number(3), {});
    return wt::build({std::move(sheet)});
}

// The sample workbook with the engine's dispatcher.
struct Book : gridmint::calculation::testing::FormulaBook {
    // Each Book builds its own workbook and context, so limits lowered in one test do not reach
    // another.
    Book() : FormulaBook(sample_workbook()) {}
};

using gridmint::calculation::testing::err;
using gridmint::calculation::testing::num;
using gridmint::calculation::testing::txt;
// Radix results are texts, not numbers: 0000 keeps its padding only in this form.
EvalValue text(std::string t) {
    return EvalValue::text(std::move(t));
}

// An expected error is held as a value too, so one comparison serves successes and failures alike.
struct Case {
    std::string formula;
    EvalValue expected;
};

// A mismatch prints its formula and the loop goes on, so one run shows all failing rows of a
// table. The limits stay at the book's defaults here; a case that needs others must use its own
// book.
void expect_all(const std::vector<Case>& cases) {
    Book book;
    for (const auto& c : cases) EXPECT_EQ(book.scalar(c.formula), c.expected) << c.formula;
}

// Negative digits round to the left of the decimal point: 1234 at -2 becomes 1200. MOD takes the
// divisor's sign, so -3 by 2 is -3 - 2 * floor(-1.5) = 1. QUOTIENT cuts toward zero (-3.5 becomes
// -3) while INT goes down (-2.5 becomes -3), and EVEN and ODD move away from zero. MROUND refuses
// a number and multiple of opposite signs, but a zero on either side gives 0.
TEST(MathFamily, RoundingAndDivision) {
    expect_all({
        {"ROUND(2.5,0)", num(3)},
        {"ROUND(-2.5,0)", num(-3)},
        {"ROUND(1234,-2)", num(1200)},
        {"ROUND(1.005,2)",
         num(1.01)},  // decided on the shown digits, no longer on the double below 1.005
        {"ROUND(1,400)", num(1)},    // large digits round nothing away (no longer "#NUM!")
        {"ROUND(1,1E300)", num(1)},  // digits saturate; still nothing to round (no longer "#NUM!")
        {"ROUNDDOWN(3.7)", num(3)},
        {"ROUNDUP(-3.2,0)", num(-4)},
        {"TRUNC(-3.99)", num(-3)},
        {"TRUNC(123.456,1)", num(123.4)},
        {"MROUND(5,0)", num(0)},
        {"MROUND(-5,2)", err(Kind::Num)},
        {"MROUND(0,-2)", num(0)},
        {"MROUND(7,3)", num(6)},
        {"MOD(-3,2)", num(1)},
        {"MOD(3,-2)", num(-1)},
        {"MOD(3,0)", err(Kind::Div0)},
        {"QUOTIENT(-7,2)", num(-3)},
        {"QUOTIENT(1,0)", err(Kind::Div0)},
        {"INT(-2.5)", num(-3)},
        {"EVEN(1.5)", num(2)},
        {"EVEN(-1)", num(-2)},
        {"EVEN(0)", num(0)},
        {"ODD(2)", num(3)},
        {"ODD(0)", num(1)},
        {"ODD(-1.5)", num(-3)},
    });
}

// With a negative number the sign of the significance sets the direction. For -2.5 and 2, CEILING
// goes up to -2 and FLOOR down to -4; for -2.5 and -2, CEILING goes away from zero to -4 and FLOOR
// toward it to -2. A positive number with a negative significance is #NUM!. In the MATH forms a
// mode of 1 reverses the direction for negative numbers, and CEILING.PRECISE ignores the sign of
// the significance, so 2.5 with -2 gives 4.
TEST(MathFamily, CeilingAndFloor) {
    expect_all({
        {"CEILING(2.5,H1)", num(0)},              // a blank significance counts as 0
        {"FLOOR(\"2024-01-10\",1)", num(45301)},  // a date text is its serial
        {"EXP(\"8%\")", num(std::exp(0.08))},
        {"CEILING(0,0)", num(0)},
        {"CEILING(3,0)", num(0)},  // a zero significance gives 0 (no longer "#DIV/0!")
        {"CEILING(3,-1)", err(Kind::Num)},
        {"CEILING(-2.5,-2)", num(-4)},
        {"FLOOR(-2.5,-2)", num(-2)},
        {"CEILING(-2.5,2)", num(-2)},
        {"FLOOR(-2.5,2)", num(-4)},
        {"CEILING(2.5,\" 1 \")", num(3)},
        {"CEILING(2.5,\"x\")", err(Kind::Value)},
        {"CEILING.MATH(-2.5)", num(-2)},
        {"CEILING.MATH(-2.5,1,1)", num(-3)},
        {"CEILING.MATH(2.5,0,1/0)", num(0)},  // a zero significance ends before the mode
        {"FLOOR.MATH(-2.5,1,1)", num(-2)},
        {"FLOOR.MATH(-2.5)", num(-3)},
        {"CEILING.PRECISE(2.5,-2)", num(4)},
        {"ISO.CEILING(-2.5)", num(-2)},
        {"FLOOR.PRECISE(5,0)", num(0)},
        {"FLOOR.PRECISE(-5.5,2)", num(-6)},
    });
}

// The rounding functions decide on the number's 15-digit form: float noise below the
// fifteenth significant digit neither tips a half nor makes a multiple miss.
TEST(MathFamily, RoundingDecidesOnTheShownDigits) {
    // The first case is 1.05 * 0.033 - 0.0284, exactly 0.00625 on paper: a half at four places, so
    // it must go up to 0.0063 although the double falls just short. Digits far below the number's
    // scale differ by function: ROUND(5,-400) is nearest to 0, while ROUNDUP must step to the next
    // unit, which no double can hold. A result past the largest double is #NUM! even when the
    // argument itself is finite.
    expect_all({
        {"ROUND(1.05*(0.0284+0.0046)-0.0284,4)", num(0.0063)},  // 0.00624999999999999 in doubles
        {"ROUND(-1.005,2)", num(-1.01)},                        // halves away from zero
        {"ROUND(2.675,2)", num(2.68)},                          // the double lies below 2.675
        {"ROUND(0.1+0.2,1)", num(0.3)},                         // the result is the double of 0.3
        {"ROUNDUP(0.1+0.2,1)", num(0.3)},                       // 0.30000000000000004 shows as 0.3
        {"ROUNDDOWN(0.7*3,1)", num(2.1)},                       // 2.0999999999999996 shows as 2.1
        {"TRUNC(0.7*3,1)", num(2.1)},
        {"ROUNDUP(-0.1-0.2,1)", num(-0.3)},
        {"ROUND(123456789,-3)", num(123457000)},
        {"ROUND(5,-400)", num(0)},
        {"ROUNDUP(5,-400)", err(Kind::Num)},                     // 1E+400 overflows
        {"ROUND(1.7976931348623157E308,-308)", err(Kind::Num)},  // rounds up to 2E+308
        {"ROUND(2/3,15)", num(0.666666666666667)},               // the 15-digit form itself
        {"ROUND(2/3,14)", num(0.66666666666667)},
        {"ROUND(999999999999999.9,0)", num(1e15)},   // shows as 1E+15
        {"TRUNC(123456789,1000)", num(123456789)},   // no longer "#NUM!"
        {"TRUNC(9.99999E307,5)", num(9.99999e307)},  // no longer "#NUM!"
        {"ROUNDDOWN(-3.99,1000)", num(-3.99)},
    });
}

// The number is divided by the significance, the quotient is brought to fifteen digits, and only
// then is it rounded and multiplied back. For 7.1 and 0.1 the quotient becomes 71, so FLOOR keeps
// 7.1 instead of dropping to 7. A real remainder survives the step: 7.11 by 0.1 is 71.1, which
// CEILING raises to 72 and so to 7.2.
TEST(MathFamily, MultiplesSnapTheQuotientToFifteenDigits) {
    expect_all({
        {"CEILING(-7.1,0.1)",
         num(-7.1)},  // -7.1 / 0.1 is -70.99999999999999 in doubles (no longer -7)
        {"FLOOR(7.1,0.1)", num(7.1)},
        {"FLOOR.MATH(7.1,0.1)", num(7.1)},
        {"CEILING.MATH(-7.1,0.1)", num(-7.1)},
        {"CEILING.PRECISE(-7.1,0.1)", num(-7.1)},
        {"ISO.CEILING(-7.1,0.1)", num(-7.1)},
        {"FLOOR.PRECISE(7.1,0.1)", num(7.1)},
        {"MROUND(1.05,0.1)", num(1.1)},  // 10.499999999999998 snaps to the half 10.5
        {"MROUND(-1.05,-0.1)", num(-1.1)},
        {"CEILING(7.1,0.1)", num(7.1)},  // an exact multiple stays
        {"CEILING(7.11,0.1)", num(7.2)},
        {"FLOOR(-7.11,-0.1)", num(-7.1)},
        // A zero or blank significance: CEILING gives 0, FLOOR divides by zero (no longer the
        // other way round); 0 by 0 stays 0.
        {"CEILING(-3,0)", num(0)},
        {"FLOOR(3,0)", err(Kind::Div0)},
        {"FLOOR(-3,H1)", err(Kind::Div0)},
        {"FLOOR(0,0)", num(0)},
    });
}

// LOG uses base 10 when none is given and refuses base 1, whose logarithm is zero. Zero to the
// power 0 or -1 is #NUM! here, not 1 or #DIV/0!, and a negative base with a fractional exponent
// has no real result. Overflow, as in EXP(1000), is #NUM! too. ABS(-A2) negates the stored -2
// first, and a quoted number such as -3 is read as a number.
TEST(MathFamily, LogarithmsPowersAndRoots) {
    expect_all({
        {"LOG(8,2)", num(3)},
        {"LOG(100)", num(2)},
        {"LOG(10,1)", err(Kind::Num)},
        {"LOG(-1)", err(Kind::Num)},
        {"LN(0)", err(Kind::Num)},
        {"LOG10(1000)", num(3)},
        {"EXP(1000)", err(Kind::Num)},
        {"POWER(0,0)", err(Kind::Num)},
        {"POWER(0,-1)", err(Kind::Num)},
        {"POWER(-8,1/3)", err(Kind::Num)},
        {"POWER(2,10)", num(1024)},
        {"SQRT(-1)", err(Kind::Num)},
        {"SQRTPI(1)", num(std::sqrt(3.141592653589793))},
        {"SQRTPI(-1)", err(Kind::Num)},
        {"PI()", num(3.141592653589793)},
        {"SIGN(-0.5)", num(-1)},
        {"SIGN(0)", num(0)},
        {"ABS(-A2)", num(2)},
        {"ABS(\"-3\")", num(3)},
        {"ABS(\"x\")", err(Kind::Value)},
    });
}

TEST(MathFamily, RadixTextAndSeries) {
    Book book;
    // Eight bytes is exactly enough for 000000FF and 11111111; 256 in base 2 has nine digits and
    // goes over. Padding counts toward the limit like any other digit.
    book.context.options.limits.max_text_bytes = 8;
    EXPECT_EQ(book.scalar("BASE(255,16,8)"), text("000000FF"));
    EXPECT_EQ(book.scalar("BASE(255,2)"), text("11111111"));
    EXPECT_EQ(book.scalar("BASE(256,2)"), err(resource_limit(CalculationLimitKind::TextBytes)));
    // These run on the fresh book of expect_all, without the limit above. BASE takes numbers below
    // 2^53, a radix up to 36 and a length up to 255. SERIESSUM over 1, text, 1 gives 2^1 + 2^3 =
    // 10; if the text gave up its place, the last term would be 2^2 and the sum 6.
    expect_all({
        {"BASE(255,16)", text("FF")},
        {"BASE(0,2,4)", text("0000")},
        {"BASE(35,36)", text("Z")},
        {"BASE(9007199254740992,2)", err(Kind::Num)},
        {"BASE(-1,1/0)", err(Kind::Num)},  // the number is checked before the radix is evaluated
        {"BASE(7,37)", err(Kind::Num)},
        {"BASE(7,2,256)", err(Kind::Num)},
        {"DECIMAL(B1,16)", num(255)},
        {"DECIMAL(\"FF\",16)", num(255)},
        {"DECIMAL(\" ff\",16)", err(Kind::Num)},
        {"DECIMAL(\"\",16)", err(Kind::Value)},
        {"DECIMAL(\"\",1/0)", err(Kind::Value)},  // the length is checked first
        {"DECIMAL(\"12\",2)", err(Kind::Num)},
        {"DECIMAL(\"z\",36)", num(35)},
        {"DECIMAL(\"a\",10)", err(Kind::Num)},
        {"SERIESSUM(2,1,1,C1:C3)", num(10)},  // the text keeps its position
        {"SERIESSUM(2,1,1,{1,#N/A})", err(Kind::NA)},
        {"SERIESSUM(2,1,1,H1)", num(0)},
    });
}

// The matrix must be square and hold only numbers, and an error inside it is passed on. Dependent
// rows give 0, as in 1*4 - 2*2. The products of extreme values leave the range of a double on
// either side: 1E200 squared overflows to #NUM!, while 1E-200 squared underflows to 0.
TEST(MathFamily, Determinant) {
    expect_all({
        {"MDETERM({1,2;3,4})", num(-2)},
        {"MDETERM({2,0;0,3})", num(6)},
        {"MDETERM({1,2;2,4})", num(0)},
        {"MDETERM({0,1;1,0})", num(-1)},  // a row swap flips the sign
        {"MDETERM({1E200,0;0,1E200})", err(Kind::Num)},
        {"MDETERM({1E-200,0;0,1E-200})", num(0)},
        {"MDETERM(D1:E2)", num(-2)},
        {"MDETERM(A1:B2)", err(Kind::Value)},  // holds text
        {"MDETERM(D1:F2)", err(Kind::Value)},  // 2 x 3
        {"MDETERM({1,#DIV/0!;1,1})", err(Kind::Div0)},
    });
    Book book;
    book.context.options.limits.max_array_cells = 7;  // below 2 * 2 * 2
    // The range has only four cells and would fit under 7; the charge is the cube of the matrix
    // order, 8.
    EXPECT_EQ(book.scalar("MDETERM(D1:E2)"), err(resource_limit(CalculationLimitKind::ArrayCells)));
}

TEST(MathFamily, AbsIsLiftedOverArrays) {
    Book book;
    // The one-row array of zeros is repeated for the second row, so ABS receives a computed 2 by 3
    // grid rather than a literal.
    auto grid = book.array("ABS({-1,2,-3;4,-5,6}+{0,0,0})");
    ASSERT_TRUE(grid.has_value());
    EXPECT_EQ(grid->rows, 2u);
    EXPECT_EQ(grid->values,
              (std::vector<EvalValue>{num(1), num(2), num(3), num(4), num(5), num(6)}));
    // On the array road a range is taken cell by cell, and its shape of three rows by one column
    // is kept.
    auto column = book.array("ABS(A1:A3)");
    ASSERT_TRUE(column.has_value());
    EXPECT_EQ(column->values, (std::vector<EvalValue>{num(1), num(2), num(3)}));
    auto texts = book.array("ABS(B1:B3)");  // a blank element is an omitted argument: 0
    ASSERT_TRUE(texts.has_value());
    EXPECT_EQ(texts->values, (std::vector<EvalValue>{err(Kind::Value), err(Kind::Value), num(0)}));
    // Where a scalar is wanted the range meets implicit intersection instead (row 20: none).
    EXPECT_EQ(book.scalar("ABS(A1:A3)"), err(Kind::Value));
    // SUM accepts an array, so ABS inside it sees all three cells: 1 + 2 + 3.
    EXPECT_EQ(book.scalar("SUM(ABS(A1:A3))"), num(6));

    // Arguments of different shapes (more in tests/data/functions/cases/lifting.tsv).
    auto sums = book.array("POWER({1,2,3;4,5,6},{1,2,1})");
    // The single row of exponents serves both rows of bases: 4^1, 5^2, 6^1 in the second.
    ASSERT_TRUE(sums.has_value());
    EXPECT_EQ(sums->rows, 2u);
    EXPECT_EQ(sums->values,
              (std::vector<EvalValue>{num(1), num(4), num(3), num(4), num(25), num(6)}));
    // A column of two is not stretched to three: 5 mod 3 and 7 mod 4 are computed, and the third
    // row has no number, so that element alone is #N/A.
    auto ragged = book.array("MOD({5;7},{3;4;5})");
    ASSERT_TRUE(ragged.has_value());
    EXPECT_EQ(ragged->values, (std::vector<EvalValue>{num(2), num(3), err(Kind::NA)}));

    // A limit may surface as an error value inside the grid or as a failed result; both are turned
    // into one value, so the checks below need not know which. The grid must have at least one
    // element.
    auto first = [&](const std::string& formula) {
        auto result = book.array(formula);
        return result ? result->values.front() : err(result.error());
    };
    book.context.options.limits.max_array_cells = 5;
    // Three rows by one column plus one row by two columns makes a 3 by 2 grid, six cells against
    // a limit of five.
    EXPECT_EQ(first("ABS(A1:A3+{0,0})"), err(resource_limit(CalculationLimitKind::ArrayCells)));
    // Raised again so that the next failure can come only from the iteration limit, which the six
    // elements exceed by one.
    book.context.options.limits.max_array_cells = 100;
    book.context.options.limits.max_function_iterations = 5;
    EXPECT_EQ(first("ABS({1,2,3;4,5,6})"),
              err(resource_limit(CalculationLimitKind::FunctionIterations)));
}

// The circular reciprocals CSC, SEC and COT refuse arguments from 2^27 = 134217728 on, in either
// direction, while SIN and COS still answer at 1E300. A reciprocal of zero is #DIV/0!, but one of
// an overflowing value settles at its limit: SECH(1000) is 0 although COSH(1000) is #NUM!. ATAN2
// takes x before y, so (-1,0) points along the negative x axis and gives pi.
TEST(TrigonometricFamily, Members) {
    expect_all({
        {"SIN(1E300)", num(std::sin(1e300))},
        {"COS(1E300)", num(std::cos(1e300))},
        {"CSC(134217728)", err(Kind::Num)},
        {"COT(-134217728)", err(Kind::Num)},
        {"COT(0)", err(Kind::Div0)},
        {"CSC(0)", err(Kind::Div0)},
        {"CSCH(0)", err(Kind::Div0)},
        {"COTH(0)", err(Kind::Div0)},
        {"SECH(1000)", num(0)},
        // The 2^27 bound is for the circular members only: the hyperbolic ones have values
        // there (no longer "#NUM!").
        {"COTH(1E13)", num(1)},
        {"COTH(-134217728)", num(-1)},
        {"CSCH(1E13)", num(0)},
        {"SECH(1E13)", num(0)},
        {"SEC(134217728)", err(Kind::Num)},
        {"SEC(0)", num(1)},
        {"ACOS(1.0000001)", err(Kind::Num)},
        {"ACOSH(0.5)", err(Kind::Num)},
        {"ACOSH(1)", num(0)},
        {"ATANH(1)", err(Kind::Num)},
        {"ACOTH(1)", err(Kind::Num)},
        {"ACOT(0)", num(1.5707963267948966)},
        {"ASIN(2)", err(Kind::Num)},
        {"ASINH(0)", num(0)},
        {"ASINH(-1)", num(-std::asinh(1.0))},
        {"ATAN2(0,0)", err(Kind::Div0)},
        {"ATAN2(1,1)", num(0.7853981633974483)},
        {"ATAN2(-1,0)", num(3.141592653589793)},
        {"ATAN2(1/0,\"x\")", err(Kind::Div0)},  // x_num first
        {"DEGREES(PI())", num(180)},
        {"RADIANS(180)", num(3.141592653589793)},
        {"COSH(1000)", err(Kind::Num)},
        {"TAN(\"x\")", err(Kind::Value)},
    });
}

// Arguments are cut to whole numbers, so FACT(2.9) is 2. COMBINA(3,2) counts choices with
// repetition as COMBIN(4,2) = 6, and MULTINOMIAL(2,3,4) is 9! / (2! * 3! * 4!) = 362880 / 288 =
// 1260. FACTDOUBLE steps by two: 7 * 5 * 3 * 1 = 105. Results too large for a double are #NUM!:
// COMBIN(1000,500) still fits, COMBIN(1030,515) does not. GCD and LCM work on integers below 2^53,
// and a zero makes LCM 0 but leaves GCD unchanged.
TEST(CombinatoricsFamily, Members) {
    expect_all({
        {"COMBIN(5,2)", num(10)},
        {"COMBIN(2,5)", err(Kind::Num)},
        {"COMBIN(-1,0)", err(Kind::Num)},
        {"COMBIN(9007199254740992,1)", err(Kind::Num)},
        {"COMBIN(1000,500)", num(2.7028824094543666e+299)},
        {"COMBIN(1030,515)", err(Kind::Num)},
        {"COMBINA(0,0)", num(1)},
        {"COMBINA(0,2)", err(Kind::Num)},
        {"COMBINA(3,2)", num(6)},
        {"PERMUT(5,2)", num(20)},
        {"PERMUT(2000,1000)", err(Kind::Num)},
        {"PERMUTATIONA(0,0)", num(1)},
        {"PERMUTATIONA(0,2)", num(0)},
        {"PERMUTATIONA(3,2)", num(9)},
        {"FACT(5)", num(120)},
        {"FACT(2.9)", num(2)},
        {"FACT(0)", num(1)},
        {"FACT(171)", err(Kind::Num)},
        {"FACTDOUBLE(7)", num(105)},
        {"FACTDOUBLE(8)", num(384)},
        {"GCD(12,18)", num(6)},
        {"GCD(0,5)", num(5)},
        {"GCD(A1:A3)", err(Kind::Num)},  // -2 is outside the integer range
        {"LCM(4,6)", num(12)},
        {"LCM(0,5)", num(0)},
        {"LCM(4503599627370496,3)", err(Kind::Num)},  // 2^52 * 3 is not below 2^53
        {"MULTINOMIAL(2,3,4)", num(1260)},
        {"MULTINOMIAL(0)", num(1)},
    });
    Book book;
    // The largest factorial a double can hold; 171 in the table above is the first to fail.
    EXPECT_TRUE(book.scalar("FACT(170)").is_number());
    book.context.options.limits.max_function_iterations = 2;
    // Choosing 3 of 5 equals choosing 2 of 5, and the smaller count sets the number of factors.
    // For 3 of 6 both counts are 3, one more than the limit allows.
    EXPECT_EQ(book.scalar("COMBIN(5,3)"), num(10));  // two factors
    EXPECT_EQ(book.scalar("COMBIN(6,3)"),
              err(resource_limit(CalculationLimitKind::FunctionIterations)));
}

// SUMSQ skips text in a range but converts text given directly: 1 + 1 + 2^2 = 6. The paired
// functions match values by position, row by row, and drop a pair if either side is text, so {1,2}
// with {3,"a"} leaves 1 + 9 = 10. Unequal counts are #N/A, and SUMXMY2 with no pair left is
// #DIV/0!. Errors are met pair by pair: the #DIV/0! in the first pair wins over the #N/A in the
// second, although that one stands in the first array.
TEST(SumOfSquaresFamily, Members) {
    expect_all({
        {"SUMSQ(3,4)", num(25)},
        {"SUMSQ(C1:C3,\"2\")", num(6)},
        {"SUMX2MY2({1,2,3},{4,5})", err(Kind::NA)},
        {"SUMXMY2({\"a\",\"b\"},{\"c\",\"d\"})", err(Kind::Div0)},
        {"SUMX2PY2({1,2},{3,\"a\"})", num(10)},
        {"SUMX2PY2({1,2,3,4},{1;1;1;1})", num(34)},  // only the counts must agree
        {"SUMXMY2(D1:E2,{1,2,3,4})", num(0)},
        {"SUMX2MY2({1,#N/A},{#DIV/0!,1})", err(Kind::Div0)},
        {"SUMX2MY2({1,2},{#N/A,1})", err(Kind::NA)},
    });
}

}  // namespace

namespace {

// Inputs hold at most ten digits, and a full ten-digit number with its top bit set is negative in
// two's complement: 1000000000 in binary is 512 - 1024 = -512. Binary results therefore span -512
// to 511, which is why hexadecimal 1FF converts and 200 does not. Negative results take all ten
// digits and ignore places; for others, places must be from 1 to 10 and wide enough for the
// digits. A leading plus sign is accepted, a minus sign is not.
TEST(EngineeringFamily, RadixConversions) {
    expect_all({
        {"BIN2DEC(\"1111111111\")", num(-1)},
        {"BIN2DEC(\"1000000000\")", num(-512)},
        {"BIN2DEC(111111111)", num(511)},
        {"BIN2DEC(\"10000000000\")", err(Kind::Num)},
        {"BIN2DEC(\"+101\")", num(5)},
        {"BIN2DEC(\"-101\")", err(Kind::Num)},
        {"BIN2DEC(\"+\")", err(Kind::Num)},
        {"BIN2DEC(2)", err(Kind::Num)},
        {"BIN2DEC(H1)", num(0)},  // an empty cell is 0
        {"HEX2DEC(H1)", num(0)},
        {"OCT2BIN(H1)", txt("0")},
        {"BIN2DEC(1/0)", err(Kind::Div0)},
        {"HEX2DEC(\"FFFFFFFFFF\")", num(-1)},
        {"HEX2DEC(\"ff\")", num(255)},
        {"HEX2DEC(\"f f\")", err(Kind::Num)},
        {"OCT2DEC(\"7777777777\")", num(-1)},
        {"DEC2BIN(-1)", EvalValue::text("1111111111")},
        {"DEC2BIN(512)", err(Kind::Num)},
        {"DEC2BIN(-513)", err(Kind::Num)},
        {"DEC2BIN(5,8)", EvalValue::text("00000101")},
        {"DEC2BIN(5,2)", err(Kind::Num)},
        {"DEC2BIN(5,0)", err(Kind::Num)},
        {"DEC2BIN(5,11)", err(Kind::Num)},
        {"DEC2BIN(-1,3)", EvalValue::text("1111111111")},
        {"DEC2BIN(512,1/0)", err(Kind::Num)},  // the range is checked before places
        {"DEC2HEX(3.9)", EvalValue::text("3")},
        {"DEC2HEX(-1)", EvalValue::text("FFFFFFFFFF")},
        {"DEC2OCT(1E300)", err(Kind::Num)},
        {"HEX2BIN(\"1FF\")", EvalValue::text("111111111")},
        {"HEX2BIN(\"200\")", err(Kind::Num)},
        {"HEX2BIN(\"FFFFFFFE00\")", EvalValue::text("1000000000")},
        {"OCT2HEX(\"17\",4)", EvalValue::text("000F")},
        {"BIN2OCT(\"1111111111\")", EvalValue::text("7777777777")},
    });
}

// Bit operands must be whole numbers from 0 to below 2^48 = 281474976710656, and so must a shifted
// result: 1 shifted left by 47 fits, by 48 it does not. A negative shift turns the direction
// round, and a shift of 53 is still accepted while 54 is refused. DELTA and GESTEP compare with 0
// when the second argument is left out. ERF with two bounds is the difference erf(upper) -
// erf(lower), so swapping them flips the sign.
TEST(EngineeringFamily, BitsStepsAndErrorFunctions) {
    expect_all({
        {"BITAND(5,3)", num(1)},
        {"BITXOR(5,3)", num(6)},
        {"BITOR(5,3)", num(7)},
        {"BITOR(281474976710656,1)", err(Kind::Num)},
        {"BITAND(1.5,1)", err(Kind::Num)},
        {"BITAND(-1,1/0)", err(Kind::Num)},  // the first operand's failure wins
        {"BITAND(1,1/0)", err(Kind::Div0)},
        {"BITLSHIFT(1,47)", num(140737488355328)},
        {"BITLSHIFT(1,48)", err(Kind::Num)},
        {"BITLSHIFT(0,53)", num(0)},
        {"BITLSHIFT(4,-1)", num(2)},
        {"BITRSHIFT(4,-1)", num(8)},
        {"BITRSHIFT(1,54)", err(Kind::Num)},
        {"BITRSHIFT(281474976710655,53)", num(0)},
        {"DELTA(5)", num(0)},
        {"DELTA(0)", num(1)},
        {"DELTA(2,2)", num(1)},
        {"GESTEP(-1)", num(0)},
        {"GESTEP(5,5)", num(1)},
        {"ERF(0)", num(0)},
        {"ERF(0,1)", num(std::erf(1.0))},
        {"ERF(1,0)", num(-std::erf(1.0))},
        {"ERF.PRECISE(1)", num(std::erf(1.0))},
        {"ERFC(0)", num(1)},
        {"ERFC.PRECISE(1)", num(std::erfc(1.0))},
        {"BESSELJ(0,0)", num(1)},
        {"CONVERT(1,\"m\",\"ft\")", num(1 / 0.3048)},
    });
}

// Where an array may be returned, the scalar parameters apply element by element; the
// lists of IMSUM and IMPRODUCT are collected whole.
TEST(EngineeringFamily, ScalarParametersAreLiftedOverArrays) {
    // Expected grids are written as text, with commas between columns, semicolons between rows and
    // an error shown by its kind. A lone scalar is reused for each element: 255 with places {2,4}
    // gives FF and 00FF. An invalid element fails alone, so the 2 in the BIN2DEC list leaves 1 and
    // 3 intact. IMSUM adds its whole list, giving the single value 3+i.
    Book book;
    expect_arrays(book, {
                            {"DEC2BIN({1,2;3,4})", R"({"1","10";"11","100"})"},
                            {"DEC2HEX(255,{2,4})", R"({"FF","00FF"})"},
                            {"BIN2DEC({\"1\",\"11\",\"2\"})", "{1,3,Num}"},
                            {"BITAND({5,6},3)", "{1,2}"},
                            {"BESSELJ(0,{0,1})", "{1,0}"},
                            {"CONVERT(1,{\"km\",\"m\"},\"m\")", "{1000,1}"},
                            {"IMREAL({\"3+4i\",\"-2i\"})", "{3,0}"},
                            {"IMDIV({\"4\",\"2i\"},\"2\")", R"({"2","i"})"},
                            {"IMSUM({\"1+i\",\"2\"})", R"({"3+i"})"},
                        });
}

}  // namespace
