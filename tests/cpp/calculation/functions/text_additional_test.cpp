/*
 * Evaluates formula texts against a one-sheet workbook and compares each answer with an expected
 * text, number, error or limit error. The formulas cover characters and their codes, texts read as
 * numbers, numbers written as text, and pieces cut around a delimiter. Each test builds its own
 * Book, so a limit lowered in one test does not reach the next; inside a test it holds from the
 * assignment on, which is why the tables that need it come last. Single answers go through
 * expect_scalars, whole arrays through expect_arrays.
 */
#include "calculation/functions/text_additional.hpp"

#include <gtest/gtest.h>

#include "calculation/functions/function_test_support.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1 "Hello", A2 blank.
struct Book : FormulaBook {
    // The base takes the finished workbook, so make() is static: it runs before any part of Book
    // exists.
    Book() : FormulaBook(make()) {}
    static wb::WorkbookModel make() {
        wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
        // The row comes first, then the column. A2 is left unset on purpose, as the blank argument
        // of later formulas.
        sheet.set_cell(1, 1, wt::text("Hello"), {});
        return wt::build({std::move(sheet)});
    }
};

// CHAR follows Windows-1252, where 128 is the euro sign and 129 has no character, and CODE goes
// the other way from the first character only. Fractions are cut off, so 65.9 is 65 and
// UNICHAR(0.5) fails as 0 would. 55296 is the first surrogate and 1114111 the last code point,
// U+10FFFF.
TEST(TextAdditionalFamily, CodePageAndScalars) {
    Book book;
    // In the CLEAN row the expected text is two literals because a hex escape takes every hex
    // digit that follows: written together, the b would become part of \x7f. CLEAN drops codes 9
    // and 10 but keeps 127 and U+0085.
    expect_scalars(book, {
                             {"CHAR(65)", txt("A")},
                             {"CHAR(65.9)", txt("A")},
                             {"CHAR(128)", txt("\u20ac")},
                             {"CHAR(159)", txt("\u0178")},
                             {"CHAR(233)", txt("\u00e9")},
                             {"CHAR(129)", err(Kind::Value)},
                             {"CHAR(0)", err(Kind::Value)},
                             {"CHAR(256)", err(Kind::Value)},
                             {"CODE(\"\u20ac\")", num(128)},
                             {"CODE(\"\u00e9t\u00e9\")", num(233)},
                             {"CODE(\"\u0100\")", err(Kind::Value)},
                             {"CODE(\"\")", err(Kind::Value)},
                             {"CODE(\"\u0081\")", err(Kind::Value)},
                             {"CODE(A1)", num(72)},
                             {"UNICHAR(55296)", err(Kind::Value)},
                             {"UNICHAR(1114111)", txt("\U0010FFFF")},
                             {"UNICHAR(1114112)", err(Kind::Value)},
                             {"UNICHAR(0.5)", err(Kind::Value)},
                             {"UNICODE(\"\u20acuro\")", num(8364)},
                             {"UNICODE(\"\")", err(Kind::Value)},
                             {"CLEAN(CHAR(9)&\"a\"&CHAR(10)&CHAR(127)&\"b\")", txt("a\x7f"
                                                                                   "b")},
                             {"CLEAN(\"a\u0085b\")", txt("a\u0085b")},
                             {"CONCATENATE(\"a\",1,TRUE)", txt("a1TRUE")},
                             {"CONCATENATE(\"a\",A2,1/0)", err(Kind::Div0)},
                         });
    // The limit counts bytes and is inclusive: "abc" fills it exactly and "abcd" exceeds it, while
    // U+10FFFF is one character but four bytes in UTF-8.
    book.context.options.limits.max_text_bytes = 3;
    expect_scalars(book,
                   {
                       {"UNICHAR(1114111)", limit_error(CalculationLimitKind::TextBytes)},
                       {"CONCATENATE(\"ab\",\"c\")", txt("abc")},
                       {"CONCATENATE(\"ab\",\"cd\")", limit_error(CalculationLimitKind::TextBytes)},
                   });
}

// Brackets negate and may hold the percent sign, so "(5%)" is -0.05, but a percent sign after them
// is refused. A comma must be followed by a full group of three digits: "1,234e2" is 1234 times
// 100, while "1,23" and ",123" fail. A number too large for a double, such as 1e999, is a Value
// error too.
TEST(TextAdditionalFamily, ValueReadsAccountingTexts) {
    Book book;
    // Dates become serial day numbers and times fractions of a day: noon adds 0.5, and 12:30 PM is
    // 0.5 plus 30 of the 1440 minutes.
    expect_scalars(book, {
                             {"VALUE(\" (1,234.50) \")", num(-1234.5)},
                             {"VALUE(\"12%\")", num(0.12)},
                             {"VALUE(\"(5%)\")", num(-0.05)},
                             {"VALUE(\"(5)%\")", err(Kind::Value)},
                             {"VALUE(\"5)\")", err(Kind::Value)},
                             {"VALUE(\"$ 1,000\")", num(1000)},
                             {"VALUE(\"\u20ac12\")", err(Kind::Value)},  // only the dollar
                             {"VALUE(\"$-5\")", num(-5)},
                             {"VALUE(\"-$5\")", num(-5)},
                             {"VALUE(\"$$1\")", err(Kind::Value)},
                             {"VALUE(\"-8%\")", num(-0.08)},
                             {"VALUE(\"5\u20ac\")", err(Kind::Value)},
                             {"VALUE(\"1,23\")", err(Kind::Value)},
                             {"VALUE(\",123\")", err(Kind::Value)},
                             {"VALUE(\"1,234.\")", err(Kind::Value)},
                             {"VALUE(\"1,234.5,6\")", err(Kind::Value)},
                             {"VALUE(\"-1,234,567\")", num(-1234567)},
                             {"VALUE(\"1,234e2\")", num(123400)},
                             {"VALUE(\"inf\")", err(Kind::Value)},
                             {"VALUE(\"1e999\")", err(Kind::Value)},
                             {"VALUE(\"2024-01-31\")", num(45322)},
                             {"VALUE(\"2024-01-31 12:00\")", num(45322.5)},
                             {"VALUE(\"12:30 PM\")", num(0.5 + 30.0 / 1440)},
                             {"VALUE(\"1/2\")", err(Kind::Value)},  // no today, so no year
                             {"VALUE(B9)", num(0)},                 // an empty cell
                             {"VALUE(\"\")", err(Kind::Value)},
                             {"VALUE(\".5\")", num(0.5)},
                         });
}

// The second argument is the decimal separator, the third the group separator. Unlike VALUE,
// groups may have any length, so "1,5.2" is 15.2, but none may follow the decimal separator.
// Spaces are dropped even between digits, a text left empty is 0, and each percent sign divides by
// 100: "5%%" is 5 / 100 / 100.
TEST(TextAdditionalFamily, NumberValueSeparatorsAndBudget) {
    Book book;
    expect_scalars(book, {
                             {"NUMBERVALUE(\"1.234,5\",\",\",\".\")", num(1234.5)},
                             {"NUMBERVALUE(\"\")", num(0)},
                             {"NUMBERVALUE(\"   \")", num(0)},
                             {"NUMBERVALUE(\",,,\")", err(Kind::Value)},
                             {"NUMBERVALUE(\"1,5.2\",\".\",\",\")", num(15.2)},
                             {"NUMBERVALUE(\"1.5,2\",\".\",\",\")", err(Kind::Value)},
                             {"NUMBERVALUE(\"5%%\")", num(0.0005)},
                             {"NUMBERVALUE(\"(5)\")", num(-5)},
                             {"NUMBERVALUE(\"(-5)\")", err(Kind::Value)},
                             {"NUMBERVALUE(\"1 2 3\")", num(123)},
                             {"NUMBERVALUE(\"1.5\",\".\",\".\")", err(Kind::Value)},
                             {"NUMBERVALUE(\"1.5\",\"\",\",\")", err(Kind::Value)},
                             {"NUMBERVALUE(\"1e3\")", num(1000)},
                             {"NUMBERVALUE(\"1e3.5\")", err(Kind::Value)},
                             {"NUMBERVALUE(\"12x\")", err(Kind::Value)},
                         });
    // Three digits just fit in three steps and four do not. "12%" also has three characters but
    // fails, so the percent sign costs more than a digit does.
    book.context.options.limits.max_function_iterations = 3;
    expect_scalars(
        book, {
                  {"NUMBERVALUE(\"123\")", num(123)},
                  {"NUMBERVALUE(\"1234\")", limit_error(CalculationLimitKind::FunctionIterations)},
                  {"NUMBERVALUE(\"12%\")", limit_error(CalculationLimitKind::FunctionIterations)},
              });
}

// Decimals default to 2, negative amounts stand in brackets, and a negative count rounds left of
// the point: 1250 with -2 gives 1,300. The count itself has bounds, as 128 and -309 are refused.
// -308 is accepted, but 1.7E308 then rounds to 2E308, which no double holds, hence Num rather than
// Value.
TEST(TextAdditionalFamily, DollarAndValueToText) {
    Book book;
    // VALUETOTEXT turns an error in its first argument into text, but an error in its format
    // argument is the answer itself.
    expect_scalars(
        book,
        {
            {"DOLLAR(1234.567)", txt("$1,234.57")},
            {"DOLLAR(-1234.567,1)", txt("($1,234.6)")},
            {"DOLLAR(1234.567,-2)", txt("$1,200")},
            {"DOLLAR(1250,-2)", txt("$1,300")},
            {"DOLLAR(1,128)", err(Kind::Value)},
            {"DOLLAR(1,-309)", err(Kind::Value)},
            {"DOLLAR(\"12%\")", txt("$0.12")},
            {"DOLLAR(\"abc\")", err(Kind::Value)},
            {"DOLLAR(TRUE,0)", txt("$1")},
            {"DOLLAR(A2)", txt("$0.00")},
            {"DOLLAR(1.7E308,-308)", err(Kind::Num)},
            {"DOLLAR(1E16)", txt("$10,000,000,000,000,000.00")},
            // Rounded on the number's 15-digit form, halves away from zero, as ROUND
            // does (the first, second and fourth gave $1.00, ($1.01) and $10 when
            // the double was rounded).
            {"DOLLAR(1.005)", txt("$1.01")},
            {"DOLLAR(-1.015,2)", txt("($1.02)")},
            {"DOLLAR(0.125)", txt("$0.13")},                // an exact binary half
            {"DOLLAR(14.999999999999998,-1)", txt("$20")},  // a double just below 15 shows as 15
            {"DOLLAR(-1250,-2)", txt("($1,300)")},
            {"DOLLAR(1234567890123456,0)", txt("$1,234,567,890,123,460")},  // fifteen digits
            {"VALUETOTEXT(\"a\",1)", txt("\"a\"")},
            {"VALUETOTEXT(\"a\")", txt("a")},
            {"VALUETOTEXT(1/0)", txt("#DIV/0!")},
            {"VALUETOTEXT(\"a\",2)", err(Kind::Value)},
            {"VALUETOTEXT(1/0,NA())", err(Kind::NA)},
        });
}

// Instances count from 1 at the start, or from -1 at the end, and 0 is refused. "a-b-c" has two
// delimiters, so instance 3 is NA; with the fifth argument TRUE the edge of the text counts as one
// more, which makes TEXTAFTER give "" for 3 and the whole text for -3.
TEST(TextAdditionalFamily, TextBeforeAndAfter) {
    Book book;
    // Matches do not overlap: in "aaaa" the second "aa" starts at the third letter, leaving
    // nothing after it. An empty delimiter matches at the start for instance 1 and at the end for
    // -1. Ignoring case also equates a capital sigma with the final form. The fallback keeps its
    // type, so 7 stays a number.
    expect_scalars(book, {
                             {"TEXTBEFORE(\"a-b-c\",\"-\")", txt("a")},
                             {"TEXTBEFORE(\"a-b-c\",\"-\",-1)", txt("a-b")},
                             {"TEXTAFTER(\"a-b-c\",\"-\",2)", txt("c")},
                             {"TEXTAFTER(\"a-b-c\",\"-\",-3)", err(Kind::NA)},
                             {"TEXTAFTER(\"a-b-c\",\"-\",3)", err(Kind::NA)},
                             {"TEXTAFTER(\"a-b-c\",\"-\",3,0,TRUE)", txt("")},
                             {"TEXTBEFORE(\"a-b-c\",\"-\",-3,0,TRUE)", txt("")},
                             {"TEXTAFTER(\"a-b-c\",\"-\",-3,0,TRUE)", txt("a-b-c")},
                             {"TEXTBEFORE(\"a-b-c\",\"-\",0)", err(Kind::Value)},
                             {"TEXTBEFORE(\"a-b-c\",\"-\",1,2)", err(Kind::Value)},
                             {"TEXTBEFORE(\"aXb\",\"x\",1,1)", txt("a")},
                             {"TEXTBEFORE(\"aXb\",\"x\")", err(Kind::NA)},
                             {"TEXTAFTER(\"aaaa\",\"aa\",2)", txt("")},
                             {"TEXTAFTER(\"\u00e9\u00c9x\",\"\u00e9\",2,1)", txt("x")},
                             {"TEXTAFTER(\"x\u039f\u03a3 y\",\"\u03bf\u03c2\",1,1)", txt(" y")},
                             {"TEXTAFTER(\"abc\",\"\")", txt("abc")},
                             {"TEXTAFTER(\"abc\",\"\",-1)", txt("")},
                             {"TEXTBEFORE(\"abc\",\"\",-1)", txt("abc")},
                             {"TEXTBEFORE(\"abc\",\"z\",1,0,FALSE,\"none\")", txt("none")},
                             {"TEXTBEFORE(\"abc\",\"z\",1,0,FALSE,7)", num(7)},
                             {"TEXTBEFORE(1/0,\"z\")", err(Kind::Div0)},
                         });
}

// FIXED rounds as DOLLAR does and writes a minus sign, with or without separators; the
// byte forms of the text functions answer as their character forms.
TEST(TextAdditionalFamily, FixedAndTheByteForms) {
    Book book;
    // An omitted decimals argument means 2, even when a third argument follows it. LENB counts
    // characters: the last text is 3 long although it takes five bytes in UTF-8.
    expect_scalars(book, {
                             {"FIXED(1234.567,1)", txt("1,234.6")},
                             {"FIXED(1234.567,-1)", txt("1,230")},
                             {"FIXED(-1234.567,-1,TRUE)", txt("-1230")},
                             {"FIXED(44.332)", txt("44.33")},
                             {"FIXED(1234.5,,TRUE)", txt("1234.50")},
                             {"FIXED(-0.5,0)", txt("-1")},
                             {"FIXED(1234567.891,2,FALSE)", txt("1,234,567.89")},
                             {"FIXED(\"12%\",3)", txt("0.120")},
                             {"FIXED(A2)", txt("0.00")},
                             {"FIXED(1,128)", err(Kind::Value)},
                             {"FIXED(\"abc\")", err(Kind::Value)},
                             {"FIXED(1,2,\"x\")", err(Kind::Value)},
                             {"FIXED(1E16)", txt("10,000,000,000,000,000.00")},
                             {"LENB(A1)", num(5)},
                             {"LEFTB(A1,2)", txt("He")},
                             {"RIGHTB(A1)", txt("o")},
                             {"MIDB(A1,2,3)", txt("ell")},
                             {"FINDB(\"l\",A1,4)", num(4)},
                             {"SEARCHB(\"L\",A1)", num(3)},
                             {"REPLACEB(A1,2,3,\"ipp\")", txt("Hippo")},
                             {"LENB(\"\u00e9t\u00e9\")", num(3)},
                         });
}

// Where an array may be returned, every scalar argument applies element by element, each
// checked on its own; the value for a missing instance is taken only where it is missing.
TEST(TextAdditionalFamily, ScalarParametersAreLiftedOverArrays) {
    Book book;
    // In the expected texts a comma separates columns and a semicolon rows. A column of delimiters
    // with a row of instances spans a 2 by 2 result: "-" with 1 gives "b", "z" with 1 gives NA,
    // and instance 0 gives Value in both rows. The DOLLAR row needs the delimiter x on its raw
    // string, because the text holds a bracket followed by a quote, which would end a plain one.
    expect_arrays(book, {
                            {"CHAR({65,66;0,67})", R"({"A","B";Value,"C"})"},
                            {"CLEAN(A1:A2)", R"({"Hello";""})"},
                            {R"(VALUE({"1","x";"12","2%"}))", "{1,Value;12,0.02}"},
                            {R"(NUMBERVALUE({"1.5","2,5"},{".",","},{",","."}))", "{1.5,2.5}"},
                            {R"(TEXTAFTER("a-b-c","-",{1,2,-1}))", R"({"b-c","c","c"})"},
                            {R"(TEXTAFTER("a-b",{"-";"z"},{1,0}))", R"({"b",Value;NA,Value})"},
                            {R"(TEXTBEFORE({"a-b","c"},"-",1,0,FALSE,"none"))", R"({"a","none"})"},
                            {"DOLLAR({1.5,-2},1)", R"x({"$1.5","($2.0)"})x"},
                            {R"(VALUETOTEXT("a",{0,1,2}))", R"({"a",""a"",Value})"},
                        });
}

}  // namespace
