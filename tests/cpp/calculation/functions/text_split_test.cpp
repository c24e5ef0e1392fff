/*
 * Evaluates formulas that match, extract and replace by regular expression, split a text into an
 * array, or render an array as text, and compares the answers with expected values. The sheet
 * supplies ranges of mixed types, a delimiter and a blank cell. Scalar checks see only the top
 * left value of an array answer, so shapes are checked through expect_arrays. Several tests lower
 * a limit on their own Book after the ordinary cases, to show both the largest input that fits and
 * one that does not.
 */
#include "calculation/functions/text_split.hpp"

#include <gtest/gtest.h>

#include "calculation/functions/function_test_support.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1 1, B1 2, A2 "a", B2 "b"; C1 ",", C2 blank; D1 "a1b22".
struct Book : FormulaBook {
    // make() runs before the Book is constructed, so it has to stay static and cannot use members.
    Book() : FormulaBook(make()) {}
    static wb::WorkbookModel make() {
        wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
        sheet.set_cell(1, 1, wt::number(1), {});
        sheet.set_cell(1, 2, wt::number(2), {});
        sheet.set_cell(2, 1, wt::text("a"), {});
        sheet.set_cell(2, 2, wt::text("b"), {});
        // C2 below stays unset: it serves as a blank case flag, and in C1:C2 as an empty
        // delimiter.
        sheet.set_cell(1, 3, wt::text(","), {});
        sheet.set_cell(1, 4, wt::text("a1b22"), {});
        return wt::build({std::move(sheet)});
    }
};

// This is the answer for a spent step budget and also for a cancelled calculation.
const EvalValue iterations = limit_error(CalculationLimitKind::FunctionIterations);
const EvalValue text_bytes = limit_error(CalculationLimitKind::TextBytes);

// The third argument is 0 for case-sensitive and 1 for case-insensitive matching. It is truncated,
// so 1.9 is 1, and a blank cell counts as 0. An error in the text wins over a pattern that does
// not compile. With the accented text, the first pattern fails because its second character is t;
// the second matches as the flag equates the two cases of the first letter.
TEST(RegexFunctions, TestAndArguments) {
    Book book;
    expect_scalars(book, {
                             {"REGEXTEST(\"abc\",\"b\")", logical(true)},
                             {"REGEXTEST(\"abc\",\"B\")", logical(false)},
                             {"REGEXTEST(\"abc\",\"B\",1)", logical(true)},
                             {"REGEXTEST(\"abc\",\"B\",TRUE)", logical(true)},
                             {"REGEXTEST(\"abc\",\"B\",\"1\")", logical(true)},
                             {"REGEXTEST(\"abc\",\"B\",1.9)", logical(true)},
                             {"REGEXTEST(\"abc\",\"B\",FALSE)", logical(false)},
                             {"REGEXTEST(\"abc\",\"B\",C2)", logical(false)},
                             {"REGEXTEST(\"abc\",\"B\",2)", err(Kind::Value)},
                             {"REGEXTEST(\"abc\",\"B\",-1)", err(Kind::Value)},
                             {"REGEXTEST(\"abc\",\"B\",\"x\")", err(Kind::Value)},
                             {"REGEXTEST(\"\",\"\")", logical(true)},
                             {"REGEXTEST(\"\u00c9t\u00e9\",\"^\\w\u00e9\",1)", logical(false)},
                             {"REGEXTEST(\"\u00c9t\u00e9\",\"^\u00e9\\w\",1)", logical(true)},
                             {"REGEXTEST(\"abc\",\"(\")", err(Kind::Value)},
                             {"REGEXTEST(1/0,\"(\")", err(Kind::Div0)},
                             {"REGEXTEST(\"abc\",\"b\",1/0)", err(Kind::Div0)},
                             {"REGEXTEST(123,\"^\\d+$\")", logical(true)},
                         });
}

// Mode 0 gives the first match, 1 all matches, 2 the groups of the first match. Mode 2 without
// groups in the pattern is a Calc error. The mode is checked before the outcome of the search
// counts: -1 gives Value even though "z" is not found, which alone would give NA.
TEST(RegexFunctions, ExtractModes) {
    Book book;
    expect_scalars(book, {
                             {"REGEXEXTRACT(D1,\"\\d+\")", txt("1")},
                             {"REGEXEXTRACT(D1,\"\\d+\",1)", txt("1")},
                             {"REGEXEXTRACT(D1,\"\\d+\",2)", err(Kind::Calc)},
                             {"REGEXEXTRACT(D1,\"\\d+\",3)", err(Kind::Value)},
                             {"REGEXEXTRACT(D1,\"z\",-1)", err(Kind::Value)},
                             {"REGEXEXTRACT(D1,\"z\")", err(Kind::NA)},
                             {"REGEXEXTRACT(D1,\"(\\d)(x)?\",2)", txt("1")},
                         });
    // All matches form a column, the groups of one match a row. A group that took no part in the
    // match still keeps its place, as an empty text.
    expect_arrays(book, {
                            {"REGEXEXTRACT(D1,\"\\d+\",1)", "{\"1\";\"22\"}"},
                            {"REGEXEXTRACT(D1,\"(\\d)(x)?\",2)", "{\"1\",\"\"}"},
                            {"REGEXEXTRACT(D1,\"[A-Z]\\d\",1,1)", "{\"a1\";\"b2\"}"},
                            {"REGEXEXTRACT(D1,\"z\",1)", "NA"},
                        });
    // Two matches fill the two cells exactly; a third makes the whole call fail instead of cutting
    // the array short.
    book.context.options.limits.max_array_cells = 2;
    expect_arrays(book, {
                            {"REGEXEXTRACT(\"1 2\",\"\\d\",1)", "{\"1\";\"2\"}"},
                            {"REGEXEXTRACT(\"1 2 3\",\"\\d\",1)", "ResourceLimit(ArrayCells)"},
                        });
    // A single extracted text counts as one cell too, so a limit of 0 refuses it.
    book.context.options.limits.max_array_cells = 0;
    expect_scalars(book,
                   {{"REGEXEXTRACT(D1,\"\\d+\")", limit_error(CalculationLimitKind::ArrayCells)}});
}

// Occurrence 0, the default, replaces all matches; negative numbers count from the end, and one
// beyond the two matches leaves the text unchanged. Empty matches are replaced too: in "baaa",
// "a*" matches empty before b, then "aaa", then empty at the end, giving "-b--".
TEST(RegexFunctions, ReplaceOccurrences) {
    Book book;
    expect_scalars(book, {
                             {"REGEXREPLACE(\"a-b-c\",\"-\",\"+\")", txt("a+b+c")},
                             {"REGEXREPLACE(\"a-b-c\",\"-\",\"+\",2)", txt("a-b+c")},
                             {"REGEXREPLACE(\"a-b-c\",\"-\",\"+\",-1)", txt("a-b+c")},
                             {"REGEXREPLACE(\"a-b-c\",\"-\",\"+\",-2)", txt("a+b-c")},
                             {"REGEXREPLACE(\"a-b-c\",\"-\",\"+\",3)", txt("a-b-c")},
                             {"REGEXREPLACE(\"a-b-c\",\"-\",\"+\",-3)", txt("a-b-c")},
                             {"REGEXREPLACE(\"aBA\",\"a\",\"x\",0,1)", txt("xBx")},
                             {"REGEXREPLACE(\"ab\",\"\",\"-\")", txt("-a-b-")},
                             {"REGEXREPLACE(\"baaa\",\"a*\",\"-\")", txt("-b--")},
                             {"REGEXREPLACE(\"a-b\",\"-\",\"+\",\"1e30\")", err(Kind::Value)},
                         });
}

TEST(RegexFunctions, ReplacementTemplates) {
    Book book;
    // The template is pasted between the quotes of a formula text, so a double quote in it would
    // have to be doubled.
    auto replace = [](const std::string& templ) {
        return "REGEXREPLACE(\"abc\",\"(b)\",\"" + templ + "\")";
    };
    // Only the b of "abc" is replaced, so a and c frame each answer: "$_" inserts the whole text
    // and gives a[abc]c. "${+1}" and "$01" both read as group 1, which puts the b back. A group
    // number that is absent or too large to hold is a Value error, not an empty text.
    const std::vector<std::pair<std::string, EvalValue>> templates = {
        {"[$1]", txt("a[b]c")},     {"[${1}]", txt("a[b]c")},
        {"[$&]", txt("a[b]c")},     {"$$", txt("a$c")},
        {"[$`]", txt("a[a]c")},     {"[$']", txt("a[c]c")},
        {"[$_]", txt("a[abc]c")},   {"${+1}", txt("abc")},
        {"$01", txt("abc")},        {"$", err(Kind::Value)},
        {"$x", err(Kind::Value)},   {"$2", err(Kind::Value)},
        {"${1", err(Kind::Value)},  {"${nosuch}", err(Kind::Value)},
        {"$<1>", err(Kind::Value)}, {"${*MARK}", err(Kind::Value)},
        {"${}", err(Kind::Value)},  {"$99999999999999999999", err(Kind::Value)},
    };
    for (const auto& [templ, expected] : templates) {
        const EvalValue got = book.scalar(replace(templ));
        EXPECT_EQ(got, expected) << templ << " gave " << value_text(got);
    }
    // (?J) lets two groups share a name, and the one that matched supplies the text. A group that
    // exists but did not match is an error here, whereas REGEXEXTRACT gives an empty text for it.
    expect_scalars(book, {
                             {"REGEXREPLACE(\"b\",\"(?J)(?<n>a)|(?<n>b)\",\"[${n}]\")", txt("[b]")},
                             {"REGEXREPLACE(\"b\",\"(?J)(?<n>a)|(?<n>b)\",\"[$<n>]\")", txt("[b]")},
                             {"REGEXREPLACE(\"b\",\"(?<n>a)?b\",\"[${n}]\")", err(Kind::Value)},
                             {"REGEXREPLACE(\"b\",\"(a)?b\",\"[$1]\")", err(Kind::Value)},
                         });
    // The limit applies to the whole result: two copies of "abc" between a and c make 8 bytes,
    // three make 11.
    book.context.options.limits.max_text_bytes = 10;
    expect_scalars(book, {
                             {"REGEXREPLACE(\"abc\",\"b\",\"$_$_\")", txt("aabcabcc")},
                             {"REGEXREPLACE(\"abc\",\"b\",\"$_$_$_\")", text_bytes},
                             {"REGEXREPLACE(\"abc\",\"b\",\"12345678901\")", text_bytes},
                         });
}

// Thirty letters can be divided into runs in 2^29 ways, over 500 million, and the final b makes
// every one fail at "$", so backtracking uses up the budget. Without the b the first attempt
// succeeds.
TEST(RegexFunctions, IterationBudgetStopsRunawayPatterns) {
    Book book;
    book.context.options.limits.max_function_iterations = 100000;
    expect_scalars(book, {
                             {"REGEXTEST(REPT(\"a\",30)&\"b\",\"(a+)+$\")", iterations},
                             {"REGEXTEST(REPT(\"a\",30),\"(a+)+$\")", logical(true)},
                         });
}

// Format 0 joins the values row by row with a comma and a space; format 1 writes an array
// constant, with quoted texts, inner quotes doubled and a blank left empty. Errors are written as
// text in both.
TEST(TextSplitFamily, ArrayToText) {
    Book book;
    expect_scalars(book,
                   {
                       {"ARRAYTOTEXT(A1:B2)", txt("1, 2, a, b")},
                       {"ARRAYTOTEXT(A1:B2,1)", txt("{1,2;\"a\",\"b\"}")},
                       {"ARRAYTOTEXT(A1:B2,TRUE)", txt("{1,2;\"a\",\"b\"}")},
                       {"ARRAYTOTEXT(A1:B2,1.7)", txt("{1,2;\"a\",\"b\"}")},
                       {"ARRAYTOTEXT(A1:B2,2)", err(Kind::Value)},
                       {"ARRAYTOTEXT(A1:B2,-1)", err(Kind::Value)},
                       {"ARRAYTOTEXT(A1:B2,)", txt("1, 2, a, b")},
                       {"ARRAYTOTEXT({1,#N/A;TRUE,\"q\"\"x\"})", txt("1, #N/A, TRUE, q\"x")},
                       {"ARRAYTOTEXT({1,#N/A;TRUE,\"q\"\"x\"},1)", txt("{1,#N/A;TRUE,\"q\"\"x\"}")},
                       {"ARRAYTOTEXT(1/0)", txt("#DIV/0!")},
                       {"ARRAYTOTEXT(C1:C2,1)", txt("{\",\";}")},
                   });
    // The plain form is exactly 10 bytes; the form with braces and quotes needs 13.
    book.context.options.limits.max_text_bytes = 10;
    expect_scalars(book, {
                             {"ARRAYTOTEXT(A1:B2)", txt("1, 2, a, b")},
                             {"ARRAYTOTEXT(A1:B2,1)", text_bytes},
                         });
}

// Rows are as wide as the widest one, and shorter ones are filled with NA or the sixth argument.
// Where several delimiters match at one place the longest wins whatever their order, so "a--b"
// gives no empty piece. An empty text is one empty piece; dropping empty pieces then leaves
// nothing, which is a Calc error. A blank cell among the delimiters counts as an empty delimiter
// and is refused.
TEST(TextSplitFamily, TextSplitShapes) {
    Book book;
    expect_arrays(
        book, {
                  {"TEXTSPLIT(\"a,b;c,d,e\",\",\",\";\")", "{\"a\",\"b\",NA;\"c\",\"d\",\"e\"}"},
                  {"TEXTSPLIT(\"a,b;c,d,e\",\",\",\";\",,,0)", "{\"a\",\"b\",0;\"c\",\"d\",\"e\"}"},
                  {"TEXTSPLIT(\"a,,b\",\",\")", "{\"a\",\"\",\"b\"}"},
                  {"TEXTSPLIT(\"a,,b\",\",\",,TRUE)", "{\"a\",\"b\"}"},
                  {"TEXTSPLIT(\"a--b\",{\"-\",\"--\"})", "{\"a\",\"b\"}"},
                  {"TEXTSPLIT(\"a--b\",{\"--\",\"-\"})", "{\"a\",\"b\"}"},
                  {"TEXTSPLIT(\"xAAy\",{\"aa\",\"AA\"},,,1)", "{\"x\",\"y\"}"},
                  {"TEXTSPLIT(\"xAAy\",\"aa\")", "{\"xAAy\"}"},
                  {"TEXTSPLIT(\"\",\",\")", "{\"\"}"},
                  {"TEXTSPLIT(\"\",\",\",,TRUE)", "Calc"},
                  {"TEXTSPLIT(\"a;b\",,\";\")", "{\"a\";\"b\"}"},
                  {"TEXTSPLIT(\"a1b\",C1:C1)", "{\"a1b\"}"},
                  {"TEXTSPLIT(\"\u00e9,\u20ac\",\",\")", "{\"\u00e9\",\"\u20ac\"}"},
                  {"TEXTSPLIT(\"a,b\",\"\")", "Value"},
                  {"TEXTSPLIT(\"a,b\",C1:C2)", "Value"},
                  {"TEXTSPLIT(\"a,b\",,)", "Value"},
                  {"TEXTSPLIT(\"a,b\",\",\",,,2)", "Value"},
                  {"TEXTSPLIT(1/0,\",\")", "Div0"},
              });
    expect_scalars(book, {
                             {"TEXTSPLIT(\"x,y\",\",\")", txt("x")},
                             {"REGEXEXTRACT(\"a1b22\",\"\\d+\",1)", txt("1")},
                         });
    // Padding counts: "a,b;c" has three pieces but needs a 2 by 2 array, four cells.
    book.context.options.limits.max_array_cells = 3;
    expect_arrays(book, {
                            {"TEXTSPLIT(\"a,b,c\",\",\")", "{\"a\",\"b\",\"c\"}"},
                            {"TEXTSPLIT(\"a,b;c\",\",\",\";\")", "ResourceLimit(ArrayCells)"},
                        });
}

TEST(TextSplitFamily, CancellationStopsTheScans) {
    Book book;
    auto token = CancellationToken::create();
    // Cancelled before any formula runs, and no limit is lowered here, so the error comes from the
    // cancellation and not from the size of these short inputs.
    token->cancel();
    book.cancellation = CancellationCheck::token_flag(*token);
    for (const char* formula :
         {"REGEXTEST(\"abc\",\"b\")", "REGEXREPLACE(\"abc\",\"b\",\"x\")",
          "TEXTSPLIT(\"a,b\",\",\")", "ARRAYTOTEXT(A1:B2)", "NUMBERVALUE(\"12\")"})
        EXPECT_EQ(book.scalar(formula), iterations) << formula;
}

// Where an array may be returned, the texts, patterns, occurrences, case flags and
// ARRAYTOTEXT's format apply element by element, each checked on its own (the array
// ARRAYTOTEXT renders is taken whole).
TEST(TextSplitFamily, ScalarParametersAreLiftedOverArrays) {
    Book book;
    // A bad element spoils only its own place: case flags {1,2} give TRUE and then Value. In the
    // last row the formats form a column, so the answers do too, and {1,2} is rendered whole for
    // each. Quotes inside an expected text are not doubled.
    expect_arrays(book, {
                            {R"(REGEXTEST({"a1","b"},"\d"))", "{TRUE,FALSE}"},
                            {R"(REGEXTEST("A","a",{0,1}))", "{FALSE,TRUE}"},
                            {R"(REGEXTEST("A","a",{1,2}))", "{TRUE,Value}"},
                            {R"(REGEXREPLACE("a-b-c","-",{"+","*"}))", R"({"a+b+c","a*b*c"})"},
                            {R"(REGEXREPLACE("a-b-c","-","+",{1,-1}))", R"({"a+b-c","a-b+c"})"},
                            {R"(ARRAYTOTEXT(A1:B2,{0,1}))", R"({"1, 2, a, b","{1,2;"a","b"}"})"},
                            {R"(ARRAYTOTEXT({1,2},{0;2}))", R"({"1, 2";Value})"},
                        });
}

}  // namespace
