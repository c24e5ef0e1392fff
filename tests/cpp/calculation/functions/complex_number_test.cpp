/*
 * Checks the complex-number functions at two levels: as formulas over a small workbook, and by
 * calling complex_elementary directly. The formula tests cover how parts are written as text, how
 * text is read back, the arithmetic, and the text and iteration limits. The direct tests compare
 * the elementary functions with recorded references and then probe poles, overflow and the real
 * axis. Numbers in results that are text carry at most 15 significant digits, so those tests
 * compare strings, while the direct ones compare doubles. Each formula test builds its own book,
 * so a limit changed in one does not reach another.
 */
#include "calculation/functions/complex_number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "calculation/functions/kernel_references.hpp"
#include "function_book.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using Kind = CalculationErrorKind;

// A1 "1+i", A2 empty (inside A1:A3), A3 "2"; B1 "3+4j"; C1 7.
FunctionBook complex_book() {
    // A2 is left out on purpose: it lets the tests tell an empty cell passed alone from one inside
    // a range.
    return FunctionBook({{"A1", std::string("1+i")},
                         {"A3", std::string("2")},
                         {"B1", std::string("3+4j")},
                         {"C1", 7.0}});
}

// A zero part is dropped unless both are zero, and an imaginary part of 1 or -1 is written as the
// bare suffix: (3,0) gives "3", (0,1) gives "i" and (3,-1) gives "3-j". A positive imaginary part
// needs its plus sign only after a real part.
TEST(ComplexNumbers, ComplexRendersParts) {
    FunctionBook book = complex_book();
    // The suffix is case-sensitive, so "I" is #VALUE!. 1E308 is a finite double but still #NUM!
    // here, and with a bad suffix beside it the number's error is the one reported.
    expect_scalars(book, {
                             {"COMPLEX(3,4)", txt("3+4i")},
                             {"COMPLEX(3,-1,\"j\")", txt("3-j")},
                             {"COMPLEX(0,1)", txt("i")},
                             {"COMPLEX(0,-2.5)", txt("-2.5i")},
                             {"COMPLEX(0,0)", txt("0")},
                             {"COMPLEX(3,0)", txt("3")},
                             {"COMPLEX(1,1,\"I\")", err(Kind::Value)},
                             {"COMPLEX(1,1,\"\")", err(Kind::Value)},
                             {"COMPLEX(1E308,0)", err(Kind::Num)},
                             {"COMPLEX(1E308,0,\"x\")", err(Kind::Num)},  // before the suffix
                             {"COMPLEX(0.1,1/3)", txt("0.1+0.333333333333333i")},
                             {"COMPLEX(1E20,2)", txt("1E+20+2i")},
                             {"COMPLEX(1.5E-20,0)", txt("1.5E-20")},
                             // Parts are written as numbers are everywhere: positional from 1E-18
                             // up to below 1E+15 (no longer an exponent below 1E-15).
                             {"COMPLEX(-2.5E-17,1E16)", txt("-0.000000000000000025+1E+16i")},
                             {"COMPLEX(1E-16,0)", txt("0.0000000000000001")},
                             {"COMPLEX(1E-19,2/3)", txt("1E-19+0.666666666666667i")},
                             {"COMPLEX(1E15,0)", txt("1E+15")},
                             {"COMPLEX(100000000000000.5,0)",
                              txt("100000000000001")},  // an exact half rounds away from zero
                             {"COMPLEX(123456789012345,0)", txt("123456789012345")},
                             {"COMPLEX(1.5,-2.25,\"j\")", txt("1.5-2.25j")},
                             {"COMPLEX(1)", err(Kind::Value)},
                             {"COMPLEX(\"a\",1)", err(Kind::Value)},
                         });
}

// The sign that separates the parts must be told from the sign of an exponent. In "1E+5+2i" the
// first plus belongs to the exponent and the second splits the text into 100000 and 2;
// "1E+5-2.5E-1i" likewise gives the imaginary part -0.25.
TEST(ComplexNumbers, ParsingOfComplexText) {
    FunctionBook book = complex_book();
    // A bare or signed suffix stands for 1 or -1. Text that breaks the form is #NUM!: inner
    // spaces, a capital suffix, digits after the suffix, a second part without a suffix, or a
    // value beyond the double range such as 1e999. An error operand keeps its own kind, and a
    // surplus argument is #VALUE!.
    expect_scalars(book, {
                             {"IMREAL(\"3+4i\")", num(3)},
                             {"IMAGINARY(\"3+4i\")", num(4)},
                             {"IMAGINARY(\"-i\")", num(-1)},
                             {"IMAGINARY(\"+j\")", num(1)},
                             {"IMAGINARY(\"i\")", num(1)},
                             {"IMAGINARY(\"5i\")", num(5)},
                             {"IMAGINARY(\"1e3i\")", num(1000)},
                             {"IMREAL(\"1E+5+2i\")", num(100000)},
                             {"IMAGINARY(\"1E+5-2.5E-1i\")", num(-0.25)},
                             {"IMAGINARY(\"2-i\")", num(-1)},
                             {"IMREAL(\"-.5\")", num(-0.5)},
                             {"IMREAL(\"3 + 4i\")", err(Kind::Num)},
                             {"IMREAL(\"4I\")", err(Kind::Num)},
                             {"IMREAL(\"i4\")", err(Kind::Num)},
                             {"IMREAL(\"3+4\")", err(Kind::Num)},
                             {"IMREAL(\"inf\")", err(Kind::Num)},
                             {"IMREAL(\"1,5\")", err(Kind::Num)},
                             {"IMREAL(\".\")", err(Kind::Num)},
                             {"IMREAL(\"1e999\")", err(Kind::Num)},
                             {"IMREAL(\"\")", err(Kind::Num)},
                             {"IMREAL(A2)", err(Kind::Num)},  // an empty cell
                             {"IMREAL(C1)", num(7)},
                             {"IMREAL(7)", num(7)},
                             {"IMREAL(1/0)", err(Kind::Div0)},
                             {"IMREAL(\"1\",\"2\")", err(Kind::Value)},
                         });
}

// Operands must agree on the suffix. A plain real number goes with i but not with j, whether it is
// a number or text: IMSUM("1+i",2) is "3+i", while IMSUM("1+j",2) and IMDIV("1j","1") are #VALUE!.
TEST(ComplexNumbers, SumsProductsAndSuffixes) {
    FunctionBook book = complex_book();
    // An empty cell in a range counts as 0, which turns the whole product of A1:A3 into 0,
    // although the same cell passed alone to IMREAL is #NUM!. Intermediate results may leave the
    // double range as long as the final one fits: 1E-200i squared is -1E-400, and times 1E300 that
    // is -1E-100. The quotient 5+12i comes from 3380/676 and 8112/676, where 676 is 10*10+24*24.
    expect_scalars(book, {
                             {"IMSUM(\"1+i\",\"2j\")", err(Kind::Value)},
                             {"IMSUM(\"1+j\",2)", err(Kind::Value)},
                             {"IMSUM(\"1+i\",2)", txt("3+i")},
                             {"IMSUM(B1,\"1-4j\")", txt("4")},
                             {"IMSUM(A1:A3)", txt("3+i")},  // the empty cell counts as 0
                             {"IMSUM(1E308,1E308)", err(Kind::Num)},
                             {"IMSUM(\"1E308\",\"-1E308\",\"1\")", txt("1")},
                             {"IMPRODUCT(\"1+i\",\"1-i\")", txt("2")},
                             {"IMPRODUCT(A1:A3)", txt("0")},
                             {"IMPRODUCT(\"1E200i\",\"1E200i\",\"1E-300\")",
                              txt("-1E+100")},  // no early overflow
                             {"IMPRODUCT(\"3+4j\",\"i\")", err(Kind::Value)},
                             {"IMPRODUCT(\"x\")", err(Kind::Num)},
                             {"IMSUB(\"5+3i\",\"2+i\")", txt("3+2i")},
                             {"IMSUB(\"5+3i\",\"2+j\")", err(Kind::Value)},
                             {"IMDIV(\"-238+240i\",\"10+24i\")", txt("5+12i")},
                             {"IMDIV(\"1E300\",\"1E-300i\")", err(Kind::Num)},
                             {"IMDIV(1,0)", err(Kind::Div0)},
                             {"IMDIV(1,\"1E-200i\")", txt("-1E+200i")},
                             {"IMPRODUCT(\"1E-200i\",\"1E-200i\",\"1E300\")", txt("-1E-100")},
                             {"IMDIV(\"1j\",\"1\")", err(Kind::Value)},
                             {"IMCONJUGATE(\"3+4j\")", txt("3-4j")},
                             {"IMCONJUGATE(\"-i\")", txt("i")},
                         });
}

// Zero is treated differently by each function: its argument is #DIV/0!, its logarithm #NUM!, its
// square root 0. As a base it gives #NUM! for the exponents 0 and -1 but 0 for the exponent 2,
// while 3+4i to the power 0 is 1.
TEST(ComplexNumbers, ModulusLogarithmsPowersAndRoots) {
    FunctionBook book = complex_book();
    // Whole exponents give clean results: (1+i)^10 is (2i)^5 = 32i. The exponent 0.5 leaves a tiny
    // real part for -4, which IMSQRT does not. Of the two square roots the tests expect the one
    // with the positive real part, so -3-4i gives 1-2i. Overflow is #NUM!, as in 1E200 squared,
    // whereas underflow gives 0.
    expect_scalars(book, {
                             {"IMABS(\"3+4i\")", num(5)},
                             {"IMABS(\"1.7E308+1.7E308i\")", err(Kind::Num)},
                             {"IMARGUMENT(\"i\")", num(1.5707963267948966)},
                             {"IMARGUMENT(0)", err(Kind::Div0)},
                             {"IMLN(0)", err(Kind::Num)},
                             {"IMLN(1)", txt("0")},
                             {"IMLN(\"-1\")", txt("3.14159265358979i")},
                             {"IMEXP(0)", txt("1")},
                             {"IMEXP(1)", txt("2.71828182845905")},
                             {"IMEXP(1000)", err(Kind::Num)},
                             {"IMSQRT(-4)", txt("2i")},
                             {"IMSQRT(0)", txt("0")},
                             {"IMSQRT(\"3+4i\")", txt("2+i")},
                             {"IMSQRT(\"-3-4i\")", txt("1-2i")},
                             {"IMPOWER(\"2i\",2)", txt("-4")},
                             {"IMPOWER(\"1+i\",10)", txt("32i")},
                             {"IMPOWER(\"i\",-1)", txt("-i")},
                             {"IMPOWER(\"2\",-2)", txt("0.25")},
                             {"IMPOWER(\"3+4i\",0)", txt("1")},
                             {"IMPOWER(0,0)", err(Kind::Num)},
                             {"IMPOWER(0,-1)", err(Kind::Num)},
                             {"IMPOWER(0,2)", txt("0")},
                             {"IMPOWER(\"4\",0.5)", txt("2")},
                             {"IMPOWER(\"-4\",0.5)",
                              txt("0.000000000000000122464679914736+2i")},  // cos(pi/2) is not 0
                             {"IMPOWER(\"2\",1E19)", err(Kind::Num)},       // 2^63 and more
                             {"IMPOWER(\"2\",2000)", err(Kind::Num)},
                             // Real and imaginary powers keep their mantissas normalised: no early
                             // underflow to 0.
                             // (15 significant digits, no longer the 17 of the shortest form)
                             {"IMPOWER(\"2\",1000)", txt("1.07150860718627E+301")},
                             {"IMPOWER(\"0.5i\",1000)", txt("9.33263618503219E-302")},
                             {"IMPOWER(\"1E200\",2)", err(Kind::Num)},
                             {"IMPOWER(\"1E200\",-2)", txt("0")},  // underflows to 0
                         });
}

TEST(ComplexNumbers, LimitsOfTextAndIterations) {
    FunctionBook book = complex_book();
    // Four bytes hold "2+i" but not "1.5+i", which has five.
    book.context().options.limits.max_text_bytes = 4;
    EXPECT_EQ(book.scalar("IMSUM(\"1+i\",\"1\")"), txt("2+i"));
    EXPECT_EQ(book.scalar("IMSUM(\"1.5+i\",\"1\")"), resource(CalculationLimitKind::TextBytes));
    // The operands are numbers here, so it is the text written as the result, "12.5+i" with six
    // bytes, that breaks the limit.
    EXPECT_EQ(book.scalar("COMPLEX(12.5,1)"), resource(CalculationLimitKind::TextBytes));
    // Raised again so that the text limit cannot hide the iteration limit tested next.
    book.context().options.limits.max_text_bytes = 1000;
    book.context().options.limits.max_function_iterations = 2;
    // The limit covers the steps inside one power, which needs more than two for the exponent 8,
    // and below also the operands of a sum, where the third is one too many.
    EXPECT_EQ(book.scalar("IMPOWER(\"1+i\",8)"),
              resource(CalculationLimitKind::FunctionIterations));
    EXPECT_EQ(book.scalar("IMSUM(\"1\",\"2\",\"3\")"),
              resource(CalculationLimitKind::FunctionIterations));
}

TEST(ComplexNumbers, ElementaryFunctionsMatchTheReferences) {
    using gridmint::calculation::functions::complex_elementary;
    using gridmint::calculation::functions::ComplexFunction;
    using gridmint::calculation::functions::ComplexValue;
    // The strings are the keys under which kernel_references finds the recorded cases, so they
    // must match the reference data exactly.
    const std::vector<std::pair<const char*, ComplexFunction>> functions = {
        {"complex_sin", ComplexFunction::Sin},     {"complex_cos", ComplexFunction::Cos},
        {"complex_tan", ComplexFunction::Tan},     {"complex_cot", ComplexFunction::Cot},
        {"complex_sec", ComplexFunction::Sec},     {"complex_csc", ComplexFunction::Csc},
        {"complex_sinh", ComplexFunction::Sinh},   {"complex_cosh", ComplexFunction::Cosh},
        {"complex_sech", ComplexFunction::Sech},   {"complex_csch", ComplexFunction::Csch},
        {"complex_log10", ComplexFunction::Log10}, {"complex_log2", ComplexFunction::Log2},
    };
    for (const auto& [kernel, function] : functions) {
        for (const auto& r : kernel_references(kernel)) {
            // Numbers 0 and 1 of a reference line are the real and imaginary parts of the
            // argument. The suffix is set to 1, not 0, so that a result which lost it would show.
            auto got = complex_elementary(function, ComplexValue{r.number(0), r.number(1), 1});
            // Stops the test before got is dereferenced without a value; the reference line names
            // the failing case.
            ASSERT_TRUE(got.has_value()) << r.line;
            // Each part to 1e-12 of the modulus.
            const double modulus = std::hypot(r.expected[0], r.expected[1]);
            // The tolerance is scaled by the modulus and not by the part itself, because a part
            // close to 0 beside a large one cannot be held to the same relative error.
            EXPECT_NEAR(got->re, r.expected[0], 1e-12 * modulus) << r.line;
            EXPECT_NEAR(got->im, r.expected[1], 1e-12 * modulus) << r.line;
            EXPECT_EQ(got->suffix, 1) << r.line;  // the suffix is kept
        }
    }
    // Poles and overflow.
    const ComplexValue zero{0, 0, 0};
    // At 0 the cotangent and the two cosecants would divide by zero and the logarithms have no
    // value; all of them report #NUM! instead of returning an infinity.
    for (ComplexFunction f : {ComplexFunction::Cot, ComplexFunction::Csc, ComplexFunction::Csch,
                              ComplexFunction::Log10, ComplexFunction::Log2})
        EXPECT_EQ(complex_elementary(f, zero).error(), Kind::Num);
    // Both parts are 800 because sine and cosine grow with the imaginary part and sinh and cosh
    // with the real one. cosh(800) is about 1E347, far above the largest double of about 1.8E308.
    for (ComplexFunction f :
         {ComplexFunction::Sin, ComplexFunction::Cos, ComplexFunction::Sinh, ComplexFunction::Cosh})
        EXPECT_EQ(complex_elementary(f, ComplexValue{800, 800, 0}).error(), Kind::Num);
    // Far from the real axis the tangent is i and the cotangent -i, without overflow.
    auto tan = complex_elementary(ComplexFunction::Tan, ComplexValue{1, 800, 0});
    // Dividing an overflowed sine by an overflowed cosine would give no number. The comparison can
    // be exact because the true value differs from 1 by about e^-1600, which a double cannot show.
    EXPECT_EQ(tan->im, 1);
    EXPECT_EQ(complex_elementary(ComplexFunction::Cot, ComplexValue{1, 800, 0})->im, -1);
}

TEST(ComplexNumbers, ElementaryValuesAreFiniteParts) {
    using gridmint::calculation::functions::complex_elementary;
    using gridmint::calculation::functions::ComplexFunction;
    using gridmint::calculation::functions::ComplexValue;
    // On the real axis the functions are the real ones, with an imaginary part 0.
    auto sin = complex_elementary(ComplexFunction::Sin, ComplexValue{0.5, 0, 0});
    // Compared exactly: on the real axis the result has to be the very double std::sin returns,
    // with no rounding added by the complex formula.
    EXPECT_EQ(sin->re, std::sin(0.5));
    EXPECT_EQ(sin->im, 0);
    auto log2 = complex_elementary(ComplexFunction::Log2, ComplexValue{8, 0, 0});
    EXPECT_DOUBLE_EQ(log2->re, 3);
    // A negative real argument adds the angle pi to the natural logarithm, so log10(-100) is 2
    // with the imaginary part pi/ln(10), about 1.364.
    auto log10 = complex_elementary(ComplexFunction::Log10, ComplexValue{-100, 0, 0});
    EXPECT_DOUBLE_EQ(log10->re, 2);
    EXPECT_DOUBLE_EQ(log10->im, M_PI / std::log(10.0));
}

// The trigonometric, hyperbolic and logarithmic members read their argument as the other
// IM functions do and keep its suffix; a pole is "#NUM!".
TEST(ComplexNumbers, ElementaryMembersOverFormulas) {
    // The expected values of the last three rows come from the same book. IMSIN(A2) and
    // IMCOSH(TRUE) can equal their IMEXP counterparts only if the operand is refused in the same
    // way: were TRUE read as 1, cosh would give about 1.54 and exp about 2.72.
    FunctionBook book = complex_book();
    expect_scalars(book, {
                             {"IMSIN(\"0\")", txt("0")},
                             {"IMCOS(0)", txt("1")},
                             {"IMTAN(\"0\")", txt("0")},
                             {"IMSINH(\"0\")", txt("0")},
                             {"IMCOSH(\"0\")", txt("1")},
                             {"IMSEC(\"0\")", txt("1")},
                             {"IMSECH(\"0\")", txt("1")},
                             {"IMLOG10(\"100\")", txt("2")},
                             {"IMLOG2(8)", txt("3")},
                             {"IMLOG10(\"-10\")", txt("1+1.36437635384184i")},
                             {"IMCOT(\"0\")", err(Kind::Num)},
                             {"IMCSC(\"0\")", err(Kind::Num)},
                             {"IMCSCH(\"0\")", err(Kind::Num)},
                             {"IMLOG2(\"0\")", err(Kind::Num)},
                             {"IMSIN(\"x\")", err(Kind::Num)},
                             {"IMCOS(\"1+i\",1)", err(Kind::Value)},
                             {"IMSINH(NA())", err(Kind::NA)},
                             {"IMSIN(A2)", book.scalar("IMEXP(A2)")},
                             {"IMTAN(A1)", book.scalar("IMTAN(\"1+i\")")},
                             {"IMCOSH(TRUE)", book.scalar("IMEXP(TRUE)")},
                         });
    // Covers all twelve members, since each has to carry the suffix through. The operand uses j
    // because a function that fell back to i would go unnoticed with "1+i".
    for (const char* name : {"IMSIN", "IMCOS", "IMTAN", "IMCOT", "IMSEC", "IMCSC", "IMSINH",
                             "IMCOSH", "IMSECH", "IMCSCH", "IMLOG10", "IMLOG2"}) {
        const EvalValue j = book.scalar(std::string(name) + "(B1)");  // "3+4j"
        // as_text() below needs a text; on failure the test ends here and prints what the function
        // gave.
        ASSERT_TRUE(j.is_text()) << name << " gave " << describe(j);
        EXPECT_EQ(j.as_text().back(), 'j') << name;
    }
}

}  // namespace
