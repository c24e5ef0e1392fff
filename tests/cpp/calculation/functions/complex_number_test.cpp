#include "calculation/functions/complex_number.hpp"

#include <gtest/gtest.h>

#include <string>

#include "function_book.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using Kind = CalculationErrorKind;

// A1 "1+i", A2 empty (inside A1:A3), A3 "2"; B1 "3+4j"; C1 7.
FunctionBook complex_book() {
    return FunctionBook({{"A1", std::string("1+i")},
                         {"A3", std::string("2")},
                         {"B1", std::string("3+4j")},
                         {"C1", 7.0}});
}

TEST(ComplexNumbers, ComplexRendersParts) {
    FunctionBook book = complex_book();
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

TEST(ComplexNumbers, ParsingOfComplexText) {
    FunctionBook book = complex_book();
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

TEST(ComplexNumbers, SumsProductsAndSuffixes) {
    FunctionBook book = complex_book();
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

TEST(ComplexNumbers, ModulusLogarithmsPowersAndRoots) {
    FunctionBook book = complex_book();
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
    book.context().options.limits.max_text_bytes = 4;
    EXPECT_EQ(book.scalar("IMSUM(\"1+i\",\"1\")"), txt("2+i"));
    EXPECT_EQ(book.scalar("IMSUM(\"1.5+i\",\"1\")"), resource(CalculationLimitKind::TextBytes));
    EXPECT_EQ(book.scalar("COMPLEX(12.5,1)"), resource(CalculationLimitKind::TextBytes));
    book.context().options.limits.max_text_bytes = 1000;
    book.context().options.limits.max_function_iterations = 2;
    EXPECT_EQ(book.scalar("IMPOWER(\"1+i\",8)"),
              resource(CalculationLimitKind::FunctionIterations));
    EXPECT_EQ(book.scalar("IMSUM(\"1\",\"2\",\"3\")"),
              resource(CalculationLimitKind::FunctionIterations));
}

}  // namespace
