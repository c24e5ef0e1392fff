/*
 * Feeds formula text to tokenize and checks the tokens, source spans and errors that come back.
 * The lex helper turns either outcome into one string, so tables of successes and failures share
 * the same shape and the same loop. Whitespace gets a table of its own, because a gap between two
 * operands becomes an Intersect token while other gaps produce none. The later tests look at
 * spans, token equality and parse_error_literal directly. Spans are half-open byte ranges into the
 * source, so a character of several bytes widens them.
 */
#include "calculation/lexer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "formula_test_support.hpp"

namespace gridmint::calculation {
namespace {

using testing::dump_tokens;
using testing::error_dump;

// The default limit is far above what any table row needs, so only TokenLimit, which passes its
// own, can run into it.
std::string lex(std::string_view text, std::uint64_t max_tokens = 8192) {
    auto tokens = tokenize(text, max_tokens);
    if (!tokens) return error_dump(tokens.error());
    // A number is dumped as its double, then "~" and the exact decimal as digits and a power of
    // ten: 1.2 gives 1.2~12e-1. The second part is absent when the token has no exact form.
    return dump_tokens(*tokens);
}

// The tokens field holds either a token dump or an error dump, matching what lex returns. The
// views point at string literals, so they stay valid for the whole run.
struct LexCase {
    std::string_view text;
    std::string_view tokens;
    std::string_view why;
};

// A bracket is a WorkbookPrefix only if a sheet name or a span of sheets with a "!" follows it;
// otherwise it is BracketText. "[1]S1:S3!A1" and "[1]S1:S3+1" differ only after S3, so the lexer
// has to look past the whole span before it can name the first token. The look-ahead consumes
// nothing: the words after the bracket appear as tokens in both cases.
TEST(Lexer, TokenLists) {
    // An exponent without digits is given back: "1e+" is the number 1, the word "e" and a Plus.
    // Overflow and underflow differ, as 1e999 turns into a #NUM! error token, while 1e-999 stays a
    // number with value 0 and its exact form.
    const LexCase cases[] = {
        {"", "", "empty text"},
        {" \t\n", "", "whitespace only"},
        {"=1", "Equal Number(1~1e0)", "a leading = is an ordinary token"},
        {"+1", "Plus Number(1~1e0)", "a leading + is kept"},
        {"#n/a", "Error(#N/A)", "error literals in any ASCII case"},
        {"#N/A2", "Error(#N/A) Number(2~2e0)", "a literal ends where its text ends"},
        {"#REF!A1", "Error(#REF!) Word(A1)", ""},
        {"#div/0!+#Unsupported!", "Error(#DIV/0!) Plus Error(#UNSUPPORTED!)", ""},
        {"#NULL! #NUM! #VALUE! #SPILL! #CALC! #NAME?",
         "Error(#NULL!) Error(#NUM!) Error(#VALUE!) Error(#SPILL!) Error(#CALC!) Error(#NAME?)",
         "no intersection between error literals other than #REF!"},
        {"A1#", "Word(A1) Hash", "spill suffix"},
        {"#1", "Hash Number(1~1e0)", ""},
        {"#_x", "Hash Word(_x)", "an underscore after # is no letter"},
        {"#", "Hash", "a # at the end"},
        {".5", "Number(0.5~5e-1)", ""},
        {"1.", "Number(1~1e0)", ""},
        {"1.2.3", "Number(1.2~12e-1) Number(0.3~3e-1)", "a second point starts a new number"},
        {"1e5 1E+5 1.e5 .5e-3",
         "Number(1e+05~1e5) Intersect Number(1e+05~1e5) Intersect Number(1e+05~1e5) Intersect "
         "Number(5e-04~5e-4)",
         "exponent forms"},
        {"1e", "Number(1~1e0) Word(e)", "an exponent needs digits"},
        {"1e+", "Number(1~1e0) Word(e) Plus", ""},
        {"1e999", "Error(#NUM!)", "an infinite literal is #NUM!"},
        {"1e-999", "Number(0~1e-999)",
         "below the subnormals the value is zero, the exact form stays"},
        {"123456789012345678901234567890123456789012345", "Number(1.2345678901234567e+44)",
         "too many digits for the exact form"},
        {"100", "Number(100~1e2)", "the exact form drops trailing zeros"},
        {"$A$1", "Dollar Word(A) Dollar Number(1~1e0)", ""},
        {"A1.5 _xlfn.XLOOKUP", "Word(A1.5) Intersect Word(_xlfn.XLOOKUP)", "points continue words"},
        {"\\abc", "Word(\\abc)", "a backslash starts a word"},
        {"a\\b", "Word(a) Word(\\b)", "a backslash does not continue a word but starts one"},
        {"R1C1", "Word(R1C1)", ""},
        {"R[1]C[-1]", "BracketText(R[1]) BracketText(C[-1])", ""},
        {"[1]Sheet1!A1", "WorkbookPrefix([1]) Word(Sheet1) Bang Word(A1)", ""},
        {"[1]!Total", "WorkbookPrefix([1]) Bang Word(Total)", ""},
        {"[Book.xlsx]'My Sheet'!A1",
         "WorkbookPrefix([Book.xlsx]) QuotedName(My Sheet) Bang Word(A1)", ""},
        {"[Book.xlsx]'It''s'!A1", "WorkbookPrefix([Book.xlsx]) QuotedName(It's) Bang Word(A1)",
         "doubled apostrophe inside the look-ahead"},
        {"[B]'x'y", "BracketText([B]) QuotedName(x) Word(y)", "a quoted name without ! after it"},
        {"[B]'x",
         "error bytes 3..5 [formula.lex.unterminated_sheet_name]: unterminated quoted sheet name",
         "never closed: a table reference, then the quote fails"},
        {"[1]S1:S3!A1", "WorkbookPrefix([1]) Word(S1) Colon Word(S3) Bang Word(A1)", ""},
        {"[1]S1:S3+1", "BracketText([1]) Word(S1) Colon Word(S3) Plus Number(1~1e0)",
         "no ! after the span"},
        {"[1]S1", "BracketText([1]) Word(S1)", "a word to the end"},
        {"[@Qty]*2", "BracketText([@Qty]) Star Number(2~2e0)", ""},
        {"Table1[[#This Row],[Qty]]", "BracketText(Table1[[#This Row],[Qty]])", ""},
        {"Table1[a']b]", "BracketText(Table1[a']b])", "an apostrophe escapes the closing bracket"},
        {"'It''s'", "QuotedName(It's)", ""},
        {"\"a\"\"b\"", "String(a\"b)", ""},
        {"\"\"", "String()", ""},
        {"<>=", "NotEqual Equal", ""},
        {"=<", "Equal Less", ""},
        {"!=", "Bang Equal", ""},
        {"<= >= < > & ^ % { } ; @ ( ) , : - / *",
         "LessEqual GreaterEqual Less Greater Ampersand Caret Percent LeftBrace RightBrace "
         "Semicolon At "
         "LeftParen RightParen Comma Colon Minus Slash Star",
         "operators"},
        {"x\xC2\xB2", "Word(x\xC2\xB2)", "U+00B2 continues a word (category No)"},
        {"\xC3\xA4x \xCE\xA3", "Word(\xC3\xA4x) Intersect Word(\xCE\xA3)",
         "non-ASCII letters start words"},
        {"1\xE3\x80\x80"
         "2",
         "Number(1~1e0) Intersect Number(2~2e0)", "U+3000 is whitespace"},
    };
    for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.tokens) << c.text << " (" << c.why << ")";
}

// A gap becomes Intersect only when the token before it can end an operand and the token after it
// can start one. Strings and error literals other than #REF! do not end an operand, and a binary
// operator does not start one.
TEST(Lexer, Intersections) {
    // Before "(" a word could be a function name, so it counts as an operand only if it is a cell
    // inside the grid, which ends at column XFD and row 1048576. XFE1 and A1048577 fall just
    // outside and are treated as calls. After a colon, bare column letters are enough: in "A:$B
    // (C1)" the B closes a range, so the gap is an intersection.
    const LexCase cases[] = {
        {"A1 B1", "Word(A1) Intersect Word(B1)", ""},
        {"\"a\" \"b\"", "String(a) String(b)", "strings end no operand"},
        {"A1 -B1", "Word(A1) Minus Word(B1)", ""},
        {"#REF! A1", "Error(#REF!) Intersect Word(A1)", "#REF! is an operand"},
        {"#N/A A1", "Error(#N/A) Word(A1)", ""},
        {"SUM (A1)", "Word(SUM) LeftParen Word(A1) RightParen",
         "a space before a call's parenthesis"},
        {"A1 (B1:C2)", "Word(A1) Intersect LeftParen Word(B1) Colon Word(C2) RightParen",
         "a cell word"},
        {"(A1) (B1)", "LeftParen Word(A1) RightParen Intersect LeftParen Word(B1) RightParen", ""},
        {"A:$B (C1)", "Word(A) Colon Dollar Word(B) Intersect LeftParen Word(C1) RightParen",
         "column letters after a colon and a dollar"},
        {"A:B (C1)", "Word(A) Colon Word(B) Intersect LeftParen Word(C1) RightParen", ""},
        {"XFE1 (C1)", "Word(XFE1) LeftParen Word(C1) RightParen", "not a cell: may be a function"},
        {"A0 (C1)", "Word(A0) LeftParen Word(C1) RightParen", "row 0 is not a cell"},
        {"A1048577 (C1)", "Word(A1048577) LeftParen Word(C1) RightParen", ""},
        {"A01 (C1)", "Word(A01) Intersect LeftParen Word(C1) RightParen", "leading zeros allowed"},
        {"1 (2)", "Number(1~1e0) Intersect LeftParen Number(2~2e0) RightParen", ""},
        {"A1# (B1)", "Word(A1) Hash Intersect LeftParen Word(B1) RightParen", ""},
        {"A1 $B$1", "Word(A1) Intersect Dollar Word(B) Dollar Number(1~1e0)", ""},
        {"A1 @B1", "Word(A1) Intersect At Word(B1)", ""},
        {"A1 [1]S!A1", "Word(A1) Intersect WorkbookPrefix([1]) Word(S) Bang Word(A1)", ""},
        {"A1 T[c]", "Word(A1) Intersect BracketText(T[c])", ""},
        {"'S' A1", "QuotedName(S) Intersect Word(A1)", ""},
        {"A1\t\n B1", "Word(A1) Intersect Word(B1)", "one intersection per whitespace run"},
    };
    for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.tokens) << c.text << " (" << c.why << ")";
}

// The span depends on the kind of failure. An unexpected character is covered in full, three bytes
// for the currency sign, but a malformed byte counts alone. An unknown error literal is marked at
// its "#" only. Unterminated text runs from the opening delimiter to the end of the input, so
// 1&"abc gives 2..6.
TEST(Lexer, Failures) {
    const LexCase cases[] = {
        {"#NAME", "error bytes 0..1 [formula.lex.unknown_error_literal]: unknown error literal",
         ""},
        {"1+#GETTING_DATA",
         "error bytes 2..3 [formula.lex.unknown_error_literal]: unknown error literal", ""},
        {"#RESOURCE!",
         "error bytes 0..1 [formula.lex.unknown_error_literal]: unknown error literal", ""},
        {"#\xC3\xA4", "error bytes 0..1 [formula.lex.unknown_error_literal]: unknown error literal",
         "a non-ASCII letter after #"},
        {".",
         "error bytes 0..1 [formula.lex.unexpected_character]: unexpected character in formula",
         ""},
        {".e",
         "error bytes 0..1 [formula.lex.unexpected_character]: unexpected character in formula",
         ""},
        {"1+?",
         "error bytes 2..3 [formula.lex.unexpected_character]: unexpected character in formula",
         ""},
        {"]",
         "error bytes 0..1 [formula.lex.unexpected_character]: unexpected character in formula",
         ""},
        {"\x7f",
         "error bytes 0..1 [formula.lex.unexpected_character]: unexpected character in formula",
         ""},
        {"\x01",
         "error bytes 0..1 [formula.lex.unexpected_character]: unexpected character in formula",
         ""},
        {"\xE2\x82\xAC"
         "1",
         "error bytes 0..3 [formula.lex.unexpected_character]: unexpected character in formula",
         "a currency sign spans its three bytes"},
        {"\xC2\xB2",
         "error bytes 0..2 [formula.lex.unexpected_character]: unexpected character in formula",
         "U+00B2 starts no token"},
        {"\xD9\xA1",
         "error bytes 0..2 [formula.lex.unexpected_character]: unexpected character in formula",
         "a non-ASCII digit starts no token"},
        {"a\xFF",
         "error bytes 1..2 [formula.lex.unexpected_character]: unexpected character in formula",
         "malformed UTF-8"},
        {"1&\"abc",
         "error bytes 2..6 [formula.lex.unterminated_string]: unterminated string literal", ""},
        {"\"a\"\"",
         "error bytes 0..4 [formula.lex.unterminated_string]: unterminated string literal", ""},
        {"'My Sheet!A1",
         "error bytes 0..12 [formula.lex.unterminated_sheet_name]: unterminated quoted sheet name",
         ""},
        {"Table1[Qty",
         "error bytes 6..10 [formula.lex.unterminated_structured_reference]: unterminated "
         "structured reference "
         "brackets",
         "from the bracket, not the word"},
        {"1+[[a]",
         "error bytes 2..6 [formula.lex.unterminated_structured_reference]: unterminated "
         "structured reference "
         "brackets",
         ""},
        {"T[x']",
         "error bytes 1..5 [formula.lex.unterminated_structured_reference]: unterminated "
         "structured "
         "reference brackets",
         "the escaped bracket does not close"},
    };
    for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.tokens) << c.text << " (" << c.why << ")";
}

// The limit is the number of tokens allowed, so a text with exactly that many passes. The error
// carries an empty span at the point where lexing stopped: in "1+2" with a limit of 2, the third
// token ends at byte 3.
TEST(Lexer, TokenLimit) {
    EXPECT_EQ(lex("1+2", 2),
              "error bytes 3..3 [formula.parse.unexpected_token]: unexpected token limit 0")
        << "stops at the end of the first token beyond the limit";
    // The space before "+" makes no token, so the count is the same as for "1+2" and only the
    // offset moves by one.
    EXPECT_EQ(lex("1 +2", 2),
              "error bytes 4..4 [formula.parse.unexpected_token]: unexpected token limit 0");
    // The two numbers alone would fit. The Intersect between them is the third token.
    EXPECT_EQ(lex("1 2", 2),
              "error bytes 3..3 [formula.parse.unexpected_token]: unexpected token limit 0")
        << "only the intersection carries the count past the limit";
    EXPECT_EQ(lex("1 2  ", 2),
              "error bytes 5..5 [formula.parse.unexpected_token]: unexpected token limit 0")
        << "then the span is at the end of the text";
    EXPECT_EQ(lex("1+2", 3), "Number(1~1e0) Plus Number(2~2e0)");
}

TEST(Lexer, SpansAndWhitespace) {
    // No gap here becomes an Intersect, since each one touches an error literal or a string. That
    // leaves four tokens and lets the whitespace list be checked by itself.
    auto lexed = tokenize(" #n/a  'It''s'\t\"a\"\"b\" x\xC2\xB2", 100);
    ASSERT_TRUE(lexed);
    std::vector<SourceSpan> spans;
    for (const Token& t : lexed->tokens) spans.push_back(t.span);
    // Spans measure the source and not the decoded text: the quoted name covers its quotes and the
    // doubled apostrophe, seven bytes for the four characters of It's. The last word is three
    // bytes because U+00B2 takes two.
    const std::vector<SourceSpan> expected_spans{{1, 5}, {7, 14}, {15, 21}, {22, 25}};
    EXPECT_EQ(spans, expected_spans) << "error literal of 4 bytes, quoted name of 7, string, word";
    // Whitespace runs are recorded even where they produce no token. Together with the token spans
    // they cover the bytes from 0 to 25 without a gap or an overlap.
    const std::vector<SourceSpan> expected_whitespace{{0, 1}, {5, 7}, {14, 15}, {21, 22}};
    EXPECT_EQ(lexed->whitespace, expected_whitespace);

    // The no-break space U+00A0 counts as whitespace and takes two bytes, so the run of three
    // characters covers bytes 2 to 6 and still makes a single Intersect.
    auto intersect = tokenize("A1 \xC2\xA0 B1", 100);
    ASSERT_TRUE(intersect);
    // This has to be an ASSERT, because the next lines index tokens[1].
    ASSERT_EQ(intersect->tokens.size(), 3u);
    EXPECT_EQ(intersect->tokens[1].kind, TokenKind::Intersect);
    EXPECT_EQ(intersect->tokens[1].span, (SourceSpan{2, 6}))
        << "the intersection spans the whole gap";
}

TEST(Lexer, TokenEquality) {
    Token a;
    a.kind = TokenKind::Number;
    a.value = 0.5;
    a.exact = Decimal{5, -1};
    a.span = {0, 2};
    Token b = a;
    b.span = {7, 9};
    EXPECT_EQ(a, b) << "spans are not compared";
    // The doubles are still equal here, so the difference comes from the exact decimal alone.
    b.exact.reset();
    EXPECT_NE(a, b);
    // Both copies keep the same exact form, which leaves the sign of zero as the only difference.
    // The == operator on doubles would call 0.0 and -0.0 equal.
    Token zero = a, negative_zero = a;
    zero.value = 0.0;
    negative_zero.value = -0.0;
    EXPECT_NE(zero, negative_zero) << "values compare by bit pattern";
    Token comma1, comma2;
    comma1.kind = comma2.kind = TokenKind::Comma;
    // The text field is not part of the comparison for a Comma, so a leftover value there must not
    // make two commas differ.
    comma2.text = "ignored";
    EXPECT_EQ(comma1, comma2);
}

// The argument must be the whole literal, in any ASCII case. This is stricter than tokenize, which
// takes #N/A from the front of "#N/A2" and goes on with the rest.
TEST(Lexer, ErrorLiteralParsing) {
    EXPECT_EQ(parse_error_literal("#value!"), CalculationErrorKind::Value);
    EXPECT_EQ(parse_error_literal("#N/A"), CalculationErrorKind::NA);
    EXPECT_EQ(parse_error_literal("#N/A "), std::nullopt) << "length must match";
    EXPECT_EQ(parse_error_literal("#GETTING_DATA"), std::nullopt);
    EXPECT_EQ(parse_error_literal("#RESOURCE!"), std::nullopt);
}

TEST(Lexer, LinearInTextLength) {
    // A long run of short tokens: a quadratic lexer would take seconds here.
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "A1 ";
    // The largest possible limit keeps the token count from ending the run early.
    auto lexed = tokenize(text, UINT64_MAX);
    ASSERT_TRUE(lexed);
    // There are 200000 words and an Intersect in each of the 199999 gaps between them. The space
    // after the last word has no operand to its right and adds none.
    EXPECT_EQ(lexed->tokens.size(), 2u * 200000 - 1);
}

}  // namespace
}  // namespace gridmint::calculation
