/*
 * Evaluates text formulas against a small three-sheet workbook and compares each result with an
 * expected value. Most tests build a Book and pass a table of formula and value pairs to
 * expect_all, which asks book.scalar for each one. Array results go through expect_arrays, and
 * value_to_text is called directly. Some tests change the limits in book.context.options between
 * blocks, and a new limit applies to every later evaluation on that Book, so the order of the
 * blocks matters.
 */
#include "calculation/functions/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/functions/function_test_support.hpp"
#include "calculation/parser.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::functions;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1 "a", A2 blank, A3 2.5, A4 TRUE; Sheet2 and Sheet3: A1 "x".
wb::WorkbookModel sample_workbook() {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    sheet.set_cell(1, 1, wt::text("a"), {});
    // set_cell takes the row before the column, so this is A3. Row 2 is left unset on purpose of
    // the A1:A4 cases: TEXTJOIN with FALSE shows the blank as an empty item, while CONCAT adds
    // nothing for it.
    sheet.set_cell(3, 1, wt::number(2.5), {});
    sheet.set_cell(4, 1, wt::logical(true), {});
    wb::Sheet second = wt::new_sheet(2, "Sheet2");
    second.set_cell(1, 1, wt::text("x"), {});
    // Sheet2 and Sheet3 both hold valid text in A1, so the Unsupported error expected for
    // Sheet2:Sheet3!A1 comes from the span over sheets and not from a missing sheet or a blank
    // cell.
    wb::Sheet third = wt::new_sheet(3, "Sheet3");
    third.set_cell(1, 1, wt::text("x"), {});
    return wt::build({std::move(sheet), std::move(second), std::move(third)});
}

// The sample workbook with the engine's dispatcher.
struct Book : gridmint::calculation::testing::FormulaBook {
    // Each Book builds its workbook anew, so tests share no cells.
    Book() : FormulaBook(sample_workbook()) {}
};

using gridmint::calculation::testing::err;
using gridmint::calculation::testing::num;
EvalValue txt(std::string t) {
    return EvalValue::text(std::move(t));
}
// A limit that is hit is an ordinary error value whose kind resource_limit derives from the limit.
// It can therefore stand in the same tables as #VALUE!, and the tests tell the two apart.
const EvalValue text_bytes = EvalValue::error(resource_limit(CalculationLimitKind::TextBytes));

// The formula is written without a leading "=". The expected value may be an error, so failures
// and results share one table.
struct Case {
    std::string formula;
    EvalValue expected;
};

// Each row is evaluated under the limits the book has at the moment of the call, so callers change
// a limit first and then pass the rows that depend on it. EXPECT_EQ lets later rows run after a
// mismatch, and the streamed formula tells which row failed.
void expect_all(Book& book, const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(book.scalar(c.formula), c.expected) << c.formula;
}

// Lengths and positions count code points, not bytes or UTF-16 units: the emoji takes four bytes
// in UTF-8 and two UTF-16 units, yet LEN gives 1. Numbers are turned into text first, so LEN(A3)
// measures "2.5".
TEST(TextFamily, CharactersArePositionsAndLengths) {
    Book book;
    // Fractional counts and starts are truncated: LEFT with 1.9 takes one character and MID with
    // 1.5 starts at 1. Negative counts and a start of 0 are #VALUE!, but a start past the end is
    // not. REPLACE("abc",10,5,"12") finds nothing to remove there and appends, and a count of 100
    // from position 2 stops at the end of the text.
    expect_all(book, {
                         {"LEN(\"h\u00e9llo\")", num(5)},
                         {"LEN(\"\U0001F600\")", num(1)},
                         {"LEN(A3)", num(3)},
                         {"LEFT(\"abc\")", txt("a")},
                         {"LEFT(\"abc\",1.9)", txt("a")},
                         {"LEFT(\"abc\",-1)", err(Kind::Value)},
                         {"LEFT(\"\u00e9t\u00e9\",2)", txt("\u00e9t")},
                         {"RIGHT(\"abc\",5)", txt("abc")},
                         {"RIGHT(\"\u00e9t\u00e9\",1)", txt("\u00e9")},
                         {"MID(\"abc\",4,1)", txt("")},
                         {"MID(\"abc\",0,1)", err(Kind::Value)},
                         {"MID(\"abc\",1.5,1)", txt("a")},
                         {"MID(\"h\u00e9llo\",2,3)", txt("\u00e9ll")},
                         {"MID(\"abc\",2,-1)", err(Kind::Value)},
                         {"REPLACE(\"abc\",4,0,\"d\")", txt("abcd")},
                         {"REPLACE(\"abc\",5,0,\"d\")",
                          txt("abcd")},  // past the end appends (no longer "#VALUE!")
                         {"REPLACE(\"abc\",10,0,\"12\")", txt("abc12")},
                         {"REPLACE(\"abc\",10,5,\"12\")", txt("abc12")},
                         {"REPLACE(\"abc\",2,100,\"X\")", txt("aX")},
                         {"REPLACE(\"\u00e9t\u00e9\",2,1,\"-\")", txt("\u00e9-\u00e9")},
                     });
}

// The start position may be at most one past the end. An empty search text matches at the start
// itself, so FIND("","abc",4) is 4, while a start of 5 is #VALUE! even for an empty search text.
// SEARCH ignores case and FIND does not.
TEST(TextFamily, FindAndSearch) {
    Book book;
    // SEARCH returns the first position from the start where the pattern fits. In "Einstein" from
    // 2, "e*n" skips the leading E and matches at 6. From 4, "n*n" finds only the n at 8, with no
    // second n after it, and fails. Matches in case-mapped text are reported as positions in the
    // original: U+0130 becomes two characters, but both count as position 2, so the "b" after it
    // stays at 3.
    expect_all(book,
               {
                   {"FIND(\"b\",\"abcb\",3)", num(4)},
                   {"FIND(\"\",\"abc\")", num(1)},
                   {"FIND(\"\",\"abc\",4)", num(4)},
                   {"FIND(\"\",\"abc\",5)", err(Kind::Value)},
                   {"FIND(\"x\",\"abc\",4)", err(Kind::Value)},
                   {"FIND(\"a\",\"abc\",0)", err(Kind::Value)},
                   {"FIND(\"B\",\"abc\")", err(Kind::Value)},
                   {"SEARCH(\"B\",\"abc\")", num(2)},
                   // SEARCH takes the wildcards of criteria (was: literal characters);
                   // FIND compares them as characters.
                   {"SEARCH(\"a?c\",\"xABC\")", num(2)},
                   {"SEARCH(\"?\",\"a?c\")", num(1)},
                   {"SEARCH(\"~?\",\"a?c\")", num(2)},
                   {"SEARCH(\"ns??i\",\"Einstein\")", num(3)},
                   {"SEARCH(\"n*n\",\"Einstein\",4)", err(Kind::Value)},
                   {"SEARCH(\"e*n\",\"Einstein\",2)", num(6)},
                   {"SEARCH(\"*\",\"abc\",2)", num(2)},
                   {"SEARCH(\"*\",\"abc\",4)", num(4)},
                   {"SEARCH(\"~*\",\"a*b\")", num(2)},
                   {"SEARCH(\"a~b\",\"xa~b\")", num(2)},
                   {"SEARCH(\"?b\",\"a\u0130b\")", num(2)},  // "?" takes the mapping's second part
                   {"FIND(\"?\",\"a?c\")", num(2)},
                   {"FIND(\"a*\",\"abc\")", err(Kind::Value)},
                   {"SEARCH(\"\u00e9\",\"x\u00c9\")", num(2)},
                   // U+0130 lower-cases to two characters; the second matches "\u0307".
                   {"SEARCH(\"\u0307\",\"a\u0130b\")", num(2)},
                   {"SEARCH(\"b\",\"a\u0130b\")", num(3)},
                   {"FIND(1/0,\"a\")", err(Kind::Div0)},
               });
    // Lowered only after the table, whose texts are longer than three bytes. The limit covers the
    // text being searched and not just a result: "abcd" has four bytes, so FIND fails although the
    // match would be at position 1.
    book.context.options.limits.max_text_bytes = 3;
    EXPECT_EQ(book.scalar("FIND(\"a\",\"abcd\")"), text_bytes);
}

TEST(TextFamily, JoiningRepeatingAndSubstituting) {
    Book book;
    // Errors are reported in argument order, so CONCAT("a",#N/A,1/0) gives #N/A. SUBSTITUTE counts
    // matches that do not overlap: "aaa" holds "aa" once, so asking for the second leaves the text
    // as it was. An empty search text returns the input before the fourth argument can matter,
    // which is why 1/0 there does no harm.
    expect_all(book, {
                         {"TEXTJOIN(\",\",FALSE,\"a\",\"\",\"b\")", txt("a,,b")},
                         {"TEXTJOIN(\",\",TRUE,\"a\",\"\",\"b\")", txt("a,b")},
                         {"TEXTJOIN(\",\",TRUE,\"\",\"\")", txt("")},
                         {"TEXTJOIN(\"-\",FALSE,A1:A4)", txt("a--2.5-TRUE")},
                         {"TEXTJOIN(1/0,FALSE,\"a\")", err(Kind::Div0)},
                         {"TEXTJOIN(\",\",\"x\",\"a\")", err(Kind::Value)},
                         {"CONCAT(A1:A4,{1,2})", txt("a2.5TRUE12")},
                         {"CONCAT(\"a\",#N/A,1/0)", err(Kind::NA)},
                         {"CONCAT(Sheet2:Sheet3!A1)", err(Kind::Unsupported)},
                         {"REPT(\"ab\",3)", txt("ababab")},
                         {"REPT(\"ab\",-1)", err(Kind::Value)},
                         {"REPT(\"\",5)", txt("")},
                         {"SUBSTITUTE(\"aaaa\",\"aa\",\"b\")", txt("bb")},
                         {"SUBSTITUTE(\"aaa\",\"aa\",\"b\",2)", txt("aaa")},
                         {"SUBSTITUTE(\"a-b-c\",\"-\",\"+\",2)", txt("a-b+c")},
                         {"SUBSTITUTE(\"abc\",\"\",\"x\",1/0)", txt("abc")},
                         {"SUBSTITUTE(\"abc\",\"b\",\"x\",0)", err(Kind::Value)},
                         {"EXACT(\"a\",\"A\")", EvalValue::logical(false)},
                         {"EXACT(2.5,A3)", EvalValue::logical(true)},
                         {"EXACT(1/0,#N/A)", err(Kind::Div0)},
                         {"TRIM(\"  a   b  \")", txt("a b")},
                         {"TRIM(\"a\tb \")", txt("a\tb")},
                         {"TRIM(\"   \")", txt("")},
                         {"PROPER(\"hello WORLD-wide\")", txt("Hello World-Wide")},
                         {"PROPER(\"o'neil\")", txt("O'Neil")},
                         {"PROPER(\"2nd place\")", txt("2nd Place")},
                         {"UPPER(\"stra\u00dfe\")", txt("STRASSE")},
                     });
    // The bound counts the characters of the result, not the repeats: 16383 * 2 = 32766 passes,
    // while 16384 * 2 = 32768 is #VALUE!.
    EXPECT_EQ(book.scalar("LEN(REPT(\"ab\",16383))"), num(32766));
    EXPECT_EQ(book.scalar("REPT(\"ab\",16384)"), err(Kind::Value));
    // With 100000 bytes allowed, 32768 characters fit the configurable limit, so the #VALUE! that
    // remains cannot come from it.
    book.context.options.limits.max_text_bytes = 100000;
    EXPECT_EQ(book.scalar("REPT(\"ab\",16384)"), err(Kind::Value));  // a fixed bound
    // The limit is inclusive: five repeats of "ab" make ten bytes and pass, six make twelve and
    // fail. Delimiters count too, as "abcde,fghij" has 5 + 1 + 5 = 11 bytes. SUBSTITUTE with an
    // empty search text changes nothing, but its eleven bytes are still checked.
    book.context.options.limits.max_text_bytes = 10;
    expect_all(book, {
                         {"REPT(\"ab\",6)", text_bytes},
                         {"REPT(\"ab\",5)", txt("ababababab")},
                         {"TEXTJOIN(\",\",TRUE,\"abcde\",\"fghij\")", text_bytes},
                         {"SUBSTITUTE(\"aaaaa\",\"a\",\"bb\")", txt("bbbbbbbbbb")},
                         {"SUBSTITUTE(\"aaaaaa\",\"a\",\"bb\")", text_bytes},
                         {"SUBSTITUTE(\"abcdefghijk\",\"\",\"x\")", text_bytes},
                         {"UPPER(\"stra\u00dfe\u00dfe\u00df\")", text_bytes},
                         {"LEN(\"abcdefghijklmnop\")", num(16)},  // LEN never checks
                     });
}

// Every road from a number to text shows its 15-digit form: rounded, with an exponent
// from 1E+15 and below 1E-18.
// Where an array may be returned, the texts, counts and positions apply element by element,
// each checked on its own; the values CONCAT and TEXTJOIN join are collected whole.
TEST(TextFamily, ScalarParametersAreLiftedOverArrays) {
    Book book;
    // In the expected arrays a comma separates columns, a semicolon separates rows, and a bare
    // Value is an error element. MID with starts {1,0,3} fails only for the 0 and keeps its
    // neighbours. In TEXTJOIN an array of delimiters gives one result per delimiter, while an
    // array of values is joined into a single text.
    expect_arrays(book, {
                            {R"(LEN({"ab","c";"","def"}))", "{2,1;0,3}"},
                            {R"(UPPER(A1:A3))", R"({"A";"";"2.5"})"},
                            {R"(LEFT("abc",{1,2,0}))", R"({"a","ab",""})"},
                            {R"(MID("abcdef",{1,0,3},2))", R"({"ab",Value,"cd"})"},
                            {R"(REPT("ab",{2,-1}))", R"({"abab",Value})"},
                            {R"(FIND("b",{"abc","xyz"}))", "{2,Value}"},
                            {R"(SEARCH({"a","c"},"ABC"))", "{1,3}"},
                            {R"(EXACT({"a","A"},"a"))", "{TRUE,FALSE}"},
                            {R"(SUBSTITUTE("a-b-c","-",{"+","*"}))", R"({"a+b+c","a*b*c"})"},
                            {R"(SUBSTITUTE("a-b-c","-","+",{1,2}))", R"({"a+b-c","a-b+c"})"},
                            {R"(TEXTJOIN({",",";"},FALSE,"a","b"))", R"({"a,b","a;b"})"},
                            {R"(TEXTJOIN("-",FALSE,{"a","b"}))", R"({"a-b"})"},
                            {R"(CONCAT({"a","b"},"c"))", R"({"abc"})"},
                        });
}

// Text functions work on the rounded text and not on the stored double. RIGHT(2/3,3) therefore
// sees the final 7 of 0.666666666666667, and LEN(2/3) is 17: fifteen digits plus "0.".
TEST(TextFamily, NumbersJoinedAsTextShowFifteenRoundedDigits) {
    Book book;
    // A whole number with sixteen digits loses the last one to rounding: 1234567890123456 becomes
    // 1.23456789012346E+15. CONCATENATE puts nothing between its parts, so 0.333333333333333
    // followed by 1E+15 reads as 0.3333333333333331E+15.
    expect_all(book, {
                         {"\"\"&2/3", txt("0.666666666666667")},  // no longer truncated to ...666
                         {"\"\"&51.6615", txt("51.6615")},
                         {"\"\"&999999999999999", txt("999999999999999")},
                         {"\"\"&123456.7890123456", txt("123456.789012346")},
                         {"\"\"&7.123456E-9", txt("0.000000007123456")},
                         {"\"\"&1234567890123456", txt("1.23456789012346E+15")},
                         {"\"\"&1E+300", txt("1E+300")},
                         {"\"\"&1E-20", txt("1E-20")},
                         {"\"\"&0.000000000000000001", txt("0.000000000000000001")},
                         {"\"\"&-2/3", txt("-0.666666666666667")},
                         {"LEN(1E+300)", num(6)},  // no longer 300
                         {"LEN(2/3)", num(17)},
                         {"CONCAT(2/3,\"|\",1E+20)", txt("0.666666666666667|1E+20")},
                         {"CONCATENATE(1/3,1E15)", txt("0.3333333333333331E+15")},
                         {"TEXTJOIN(\",\",TRUE,2/3,-1E-19)", txt("0.666666666666667,-1E-19")},
                         {"VALUETOTEXT(2/3)", txt("0.666666666666667")},
                         {"ARRAYTOTEXT({1E+16,0.1})", txt("1E+16, 0.1")},
                         {"LEFT(2/3,4)", txt("0.66")},
                         {"RIGHT(2/3,3)", txt("667")},
                         {"SUBSTITUTE(1E+20,\"E\",\"e\")", txt("1e+20")},
                         {"FIND(\"E\",1E+20)", num(2)},
                         {"UPPER(1E-20)", txt("1E-20")},
                         {"\"\"&TIME(0,0,32767)", txt("0.379247685185185")},
                     });
}

// The second argument asks for the quoted form, which wraps text in quotes and doubles the quotes
// inside it. Numbers and errors get no quotes in that form.
TEST(TextFamily, ValueToText) {
    EXPECT_EQ(value_to_text(EvalValue::text(""), true), "\"\"");
    EXPECT_EQ(value_to_text(EvalValue::text("a\"b"), true), "\"a\"\"b\"");
    EXPECT_EQ(value_to_text(EvalValue::text("a\"b"), false), "a\"b");
    EXPECT_EQ(value_to_text(EvalValue::number(0.5), true), "0.5");
    EXPECT_EQ(value_to_text(EvalValue::logical(true), false), "TRUE");
    // A blank stays without quotes even in the quoted form, which keeps it distinct from an empty
    // text, shown as a pair of quotes.
    EXPECT_EQ(value_to_text(EvalValue::blank(), true), "");
    EXPECT_EQ(value_to_text(EvalValue::error(Kind::Div0), true), "#DIV/0!");
    // #DIV/0! is turned into its text, but Unsupported comes back as the unexpected side of the
    // result, so a caller has to pass it on as an error. The resource limit below behaves the same
    // way.
    EXPECT_EQ(value_to_text(EvalValue::error(Kind::Unsupported), false),
              std::unexpected(Kind::Unsupported));
    const Kind limit = resource_limit(CalculationLimitKind::TextBytes);
    EXPECT_EQ(value_to_text(EvalValue::error(limit), false), std::unexpected(limit));
}

}  // namespace

namespace {

// ROMAN's second argument picks shorter forms that subtract more boldly. 499 is CD + XC + IX (400
// + 90 + 9) in form 0, LD + VL + IV (450 + 45 + 4) in form 1, and just ID (500 - 1) in form 4. The
// logicals are not read as 0 and 1: TRUE gives form 0 and FALSE gives form 4.
TEST(RomanFamily, Members) {
    Book book;
    // ARABIC ignores case and outer spaces and accepts a leading minus, but a space between
    // numerals is #VALUE!. "IIX" is 8 because both I's are subtracted from X; comparing each
    // letter only with the next one would give 1 - 1 + 10 = 10. Texts of up to 255 characters are
    // accepted, which makes 255 * 1000 the largest result.
    expect_all(book,
               {
                   {"ROMAN(499)", txt("CDXCIX")},
                   {"ROMAN(499,1)", txt("LDVLIV")},
                   {"ROMAN(499,2)", txt("XDIX")},
                   {"ROMAN(499,3)", txt("VDIV")},
                   {"ROMAN(499,4)", txt("ID")},
                   {"ROMAN(499,FALSE)", txt("ID")},
                   {"ROMAN(499,TRUE)", txt("CDXCIX")},
                   {"ROMAN(499,)", txt("CDXCIX")},
                   {"ROMAN(1999,4)", txt("MIM")},
                   {"ROMAN(3999)", txt("MMMCMXCIX")},
                   {"ROMAN(4000)", err(Kind::Value)},
                   {"ROMAN(-1)", err(Kind::Value)},
                   {"ROMAN(3999.9999999)", txt("MMMCMXCIX")},  // truncated before the range check
                   {"ROMAN(4000.5)", err(Kind::Value)},
                   {"ROMAN(-0.5)", txt("")},  // truncates to 0
                   {"ROMAN(3.7)", txt("III")},
                   {"ROMAN(0)", txt("")},
                   {"ROMAN(1,5)", err(Kind::Value)},
                   {"ROMAN(1,-0.5)", txt("I")},
                   {"ROMAN(1,\"x\")", err(Kind::Value)},
                   {"ARABIC(\"mcmxcix\")", num(1999)},
                   {"ARABIC(\" -XIV \")", num(-14)},
                   {"ARABIC(\"\")", num(0)},
                   {"ARABIC(\"-\")", err(Kind::Value)},
                   {"ARABIC(\"X V\")", err(Kind::Value)},
                   {"ARABIC(10)", err(Kind::Value)},
                   {"ARABIC(\"IIX\")", num(8)},
                   {"ARABIC(\"VX\")", num(5)},
                   {"ARABIC(\"MMMM\")", num(4000)},
                   {"ARABIC(1/0)", err(Kind::Div0)},
                   {"ARABIC(REPT(\"I\",256))", err(Kind::Value)},
                   {"ARABIC(REPT(\"M\",255))", num(255000)},  // the largest value
                   {"ARABIC(REPT(\"M\",254)&\"I\")", num(254001)},
               });
    // 255 letters stay within 300 iterations. A text of 301 letters breaks both the length bound
    // and this limit, and the limit is the error that must be reported.
    book.context.options.limits.max_function_iterations = 300;
    EXPECT_EQ(book.scalar("ARABIC(REPT(\"M\",255))"), num(255000));
    EXPECT_EQ(book.scalar("ARABIC(REPT(\"I\",301))"),
              err(resource_limit(CalculationLimitKind::FunctionIterations)));
    // ROMAN(3) writes three letters and just fits, while ROMAN(8) needs four, VIII, and exceeds
    // the limit.
    book.context.options.limits.max_function_iterations = 3;
    EXPECT_EQ(book.scalar("ROMAN(3)"), txt("III"));
    EXPECT_EQ(book.scalar("ROMAN(8)"),
              err(resource_limit(CalculationLimitKind::FunctionIterations)));
}

}  // namespace
