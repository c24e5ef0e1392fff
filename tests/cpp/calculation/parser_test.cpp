/*
 * Checks the formula parser by turning its results into text and comparing that with tables of
 * expected trees or errors. Expression trees go through parse_dump, while syntax_dump prints the
 * byte spans kept beside the tree. Later tests cover the depth, node, source and token limits, the
 * lifetime of shared positions, and the state left by failed parses. The last ones inspect tree
 * nodes directly for copying, literal values and whether a node can stand for a reference. Byte
 * spans are half-open, so an empty span such as 3..3 marks a point in the text.
 */
#include "calculation/parser.hpp"

#include <gtest/gtest.h>

#include "formula_test_support.hpp"

namespace gridmint::calculation {
namespace {

using testing::parse_dump;
using testing::test_catalog;

// One table row. Errors and trees share a column, so a formula that wrongly parses, or wrongly
// fails, shows up as an ordinary text mismatch.
struct ParseCase {
    std::string_view text;
    std::string_view tree;  // S-expression, or "error <text form>[ limit N]"
    std::string_view why;
};

// Uses EXPECT, so one failing row does not hide the rows after it. The formula and its reason are
// printed because the line number of a failure is the same for each row.
void expect_cases(std::span<const ParseCase> cases, const CalculationLimits& limits = {}) {
    for (const auto& c : cases)
        EXPECT_EQ(parse_dump(c.text, limits), c.tree) << c.text << " (" << c.why << ")";
}

TEST(Parser, PrecedenceAndAssociativity) {
    // Operators nest by how tightly they bind: in 1+2% the percent takes only the 2, and in -2^2
    // the minus takes the 2 before the power is applied. Comparison operators share one level and
    // group from the left, so 1<2<3 compares the result of 1<2 with 3. For ++1 the first plus
    // vanishes and the second becomes a plus node.
    const ParseCase cases[] = {
        {"1+2*3", "(+ 1 (* 2 3))", ""},
        {"1-2-3", "(- (- 1 2) 3)", "left-associative"},
        {"2^3^2", "(^ (^ 2 3) 2)", "exponent is left-associative too"},
        {"-2^2", "(^ (neg 2) 2)", "prefix minus binds tighter than ^"},
        {"-1%", "(% (neg 1))", "percent applies to the negation"},
        {"1+2%", "(+ 1 (% 2))", ""},
        {"2^3%", "(^ 2 (% 3))", ""},
        {"1<2<3", "(< (< 1 2) 3)", ""},
        {"1&2=3&4", "(= (& 1 2) (& 3 4))", ""},
        {"1<>2<=3>=4>5", "(> (>= (<= (<> 1 2) 3) 4) 5)", ""},
        {"+1+2", "(+ 1 2)", "a leading plus is skipped"},
        {"++1", "(plus 1)", "only the first plus"},
        {"-A1:B2", "(neg (ref A1:B2))", "negates the range"},
        {"1+A1#", "(+ 1 (spill (ref A1)))", "spill binds to A1 only"},
        {"@A1:B2", "(@ (ref A1:B2))", ""},
        {"-(1+2)*3", "(* (neg (paren (+ 1 2))) 3)", ""},
        {"1/2/4", "(/ (/ 1 2) 4)", ""},
        {"\"a\"&\"b\"\"c\"", "(& \"a\" \"b\"c\")", ""},
    };
    expect_cases(cases);
}

TEST(Parser, ReferenceOperators) {
    // A comma has three meanings, chosen by where it stands: union at the top level or inside
    // parentheses, separator between call arguments, separator between array elements. Where an
    // operand does not fit a reference operator, the error usually covers the operator and not the
    // operand: 1:A1 fails at 1..2, the colon, and 1 2 fails at the space. The spill operator drops
    // parentheses around its operand, while intersection keeps them.
    const ParseCase cases[] = {
        {"A1,B1", "(union (ref A1) (ref B1))", "union at the top level"},
        {"SUM(A1,B1)", "(call SUM (ref A1) (ref B1))", "commas separate arguments"},
        {"SUM((A1,B1))", "(call SUM (paren (union (ref A1) (ref B1))))",
         "parentheses allow union again"},
        {"{1,2;3}", "(array (1 2) (3))", "commas separate array elements"},
        {"A1 B1", "(isect (ref A1) (ref B1))", ""},
        {"A1:B2 B1:C3,D4", "(union (isect (ref A1:B2) (ref B1:C3)) (ref D4))",
         "intersection before union"},
        {"A1:INDEX(B:B,3)", "(range (ref A1) (call INDEX (ref B:B) 3))", "range with a call"},
        {"A1:B", "(range (ref A1) (name B))", "a column after a cell is left to the operator"},
        {"A1#", "(spill (ref A1))", ""},
        {"(A1)#", "(spill (ref A1))", "wrappers removed"},
        {"((A1))#", "(spill (ref A1))", ""},
        {"Table1[Qty]#", "(spill (sref Table1 [Qty]))", ""},
        {"#REF!:A1", "(range #REF! (ref A1))", "#REF! is reference-like"},
        {"x:y", "(ref X:Y)", "column letters in any case"},
        {"rate:total", "(range (name rate) (name total))", ""},
        {"A1 (B1:C2)", "(isect (ref A1) (paren (ref B1:C2)))", ""},
        {"A1##", "error bytes 3..4 [formula.parse.unexpected_token]: unexpected token",
         "spill of a spill"},
        {"1#", "error bytes 1..2 [formula.parse.unexpected_token]: unexpected token", ""},
        {"1:A1", "error bytes 1..2 [formula.parse.unexpected_token]: unexpected token", ""},
        {"A1:1", "error bytes 2..3 [formula.parse.unexpected_token]: unexpected token", ""},
        {"A:1", "error bytes 1..2 [formula.parse.unexpected_token]: unexpected token",
         "the name A, then 1 is no reference"},
        {"1 2", "error bytes 1..2 [formula.parse.unexpected_token]: unexpected token",
         "intersection of numbers fails over the whitespace"},
        {"(1,2)", "error bytes 2..3 [formula.parse.unexpected_token]: unexpected token", ""},
        {"-A1,B1", "(neg (union (ref A1) (ref B1)))", "union binds tighter than a prefix operator"},
        {"A1,-B1", "error bytes 2..3 [formula.parse.unexpected_token]: unexpected token",
         "a negation is not reference-like"},
    };
    expect_cases(cases);
}

TEST(Parser, CallsAndInvocations) {
    // An underscore in the tree is an omitted argument. One comma makes two slots, so F(,) has two
    // omitted arguments, whereas F() has none. Names decide several rows: only some calls may be
    // invoked again, and the SINGLE and ANCHORARRAY spellings turn into the @ and spill nodes when
    // they have one suitable argument. With two arguments, _xlfn.single stays a plain call and
    // keeps its written name.
    const ParseCase cases[] = {
        {"SUM(A1:A100)", "(call SUM (ref A1:A100))", ""},
        {"IF(A1>0,B1*C1,\"\")", "(call IF (> (ref A1) 0) (* (ref B1) (ref C1)) \"\")", ""},
        {"F()", "(call F)", "no arguments"},
        {"F(,)", "(call F _ _)", ""},
        {"F(1,)", "(call F 1 _)", ""},
        {"F(,1)", "(call F _ 1)", ""},
        {"F(1,,2)", "(call F 1 _ 2)", ""},
        {"F(1", "error bytes 3..3 [formula.parse.unexpected_token]: unexpected token", ""},
        {"F(", "error bytes 2..2 [formula.parse.unexpected_end]: unexpected end of formula", ""},
        {"F(1;2)", "error bytes 3..4 [formula.parse.unexpected_token]: unexpected token", ""},
        {"LAMBDA(x,x+1)(2)", "(invoke (call LAMBDA (name x) (+ (name x) 1)) 2)", ""},
        {"_xlfn.lambda(x,x)(2)(3)",
         "error bytes 20..21 [formula.parse.unexpected_token]: unexpected token",
         "the result of an invocation is not invocable"},
        {"(LAMBDA(x,x))(2)", "(invoke (paren (call LAMBDA (name x) (name x))) 2)", "wrappers kept"},
        {"SUM(1)(2)", "error bytes 6..7 [formula.parse.unexpected_token]: unexpected token", ""},
        {"Sheet1!MyLambda(2)", "(invoke (qname Sheet1!MyLambda) 2)", ""},
        {"[1]!MyLambda(2)", "(invoke (ext [1] MyLambda) 2)", ""},
        {"_xleta.SUM(1,2)", "(invoke (fn SUM) 1 2)", ""},
        {"_xlfn._xleta.max", "(fn MAX)", "prefixes before the eta marker"},
        {"_xleta.IF", "(name _xleta.IF)", "IF has no eta-callable name"},
        {"GROUPBY(A1:A9,B1:B9,SUM)", "(call GROUPBY (ref A1:A9) (ref B1:B9) (fn SUM))", ""},
        {"GROUPBY(A1:A9,B1:B9,(average))",
         "(call GROUPBY (ref A1:A9) (ref B1:B9) (paren (fn AVERAGE)))",
         "wrappers stay around the function value"},
        {"GROUPBY(SUM,B1:B9,x)", "(call GROUPBY (name SUM) (ref B1:B9) (name x))",
         "only LAMBDA positions"},
        {"MAP(A1:A3,COUNT)", "(call MAP (ref A1:A3) (fn COUNT))", ""},
        {"_XLFN.SINGLE(A1)", "(@ (ref A1))", ""},
        {"_xlfn.single((A1))", "(@ (ref A1))", "wrappers removed"},
        {"_xlfn.single(A1,B1)", "(call _xlfn.single (ref A1) (ref B1))", ""},
        {"_xlfn.ANCHORARRAY(A1)", "(spill (ref A1))", ""},
        {"_xlfn.anchorarray(1)",
         "error bytes 0..17 [formula.parse.unexpected_token]: unexpected token",
         "not reference-like: fails over the name"},
        {"_xlfn.anchorarray(A1#)",
         "error bytes 0..17 [formula.parse.unexpected_token]: unexpected token", ""},
        {"SUM (A1)", "(call SUM (ref A1))", "a space before the parenthesis"},
        {"TRUE", "TRUE", ""},
        {"true", "TRUE", ""},
        {"False", "FALSE", ""},
        {"TRUE()", "(call TRUE)", ""},
        {"TRUEX", "(name TRUEX)", ""},
    };
    expect_cases(cases);
}

TEST(Parser, OperandsAndArrays) {
    // Unlike call arguments, array elements cannot be left out: {1,} fails at the closing brace,
    // bytes 3..4. Cell-like text outside the grid, such as XFE1 or A1048577, is read as a name and
    // is no error. A bad item inside a structured reference is reported over the whole reference,
    // so Table1[#Foo] gives 0..12.
    const ParseCase cases[] = {
        {"{1,2;3,4}", "(array (1 2) (3 4))", ""},
        {"{1,A1+1}", "(array (1 (+ (ref A1) 1)))", "elements are full expressions"},
        {"{}", "error bytes 1..2 [formula.parse.unexpected_token]: unexpected token", ""},
        {"{1,}", "error bytes 3..4 [formula.parse.unexpected_token]: unexpected token", ""},
        {"{1", "error bytes 2..2 [formula.parse.unexpected_token]: unexpected token", ""},
        {"{1)", "error bytes 2..3 [formula.parse.unexpected_token]: unexpected token", ""},
        {"(1", "error bytes 2..2 [formula.parse.unexpected_token]: unexpected token", ""},
        {"(1]",
         "error bytes 2..3 [formula.lex.unexpected_character]: unexpected character in formula",
         ""},
        {"", "error bytes 0..0 [formula.parse.unexpected_end]: unexpected end of formula", ""},
        {"=1", "error bytes 0..1 [formula.parse.unexpected_token]: unexpected token", ""},
        {"1+", "error bytes 2..2 [formula.parse.unexpected_end]: unexpected end of formula", ""},
        {"1 )", "error bytes 2..3 [formula.parse.unexpected_token]: unexpected token",
         "leftover token"},
        {"*1", "error bytes 0..1 [formula.parse.unexpected_token]: unexpected token", ""},
        {"#N/A", "#N/A", ""},
        {"#REF!", "#REF!", ""},
        {"1e999", "#NUM!", "an infinite literal"},
        {"x", "(name x)", ""},
        {"A", "(name A)", "a column alone is a name"},
        {"R1C1", "(name R1C1)", ""},
        {"XFE1", "(name XFE1)", ""},
        {"ABCD1", "(name ABCD1)", ""},
        {"A1048577", "(name A1048577)", ""},
        {"A0", "(name A0)", ""},
        {"Table1[[#Headers],[Qty]]", "(sref Table1 #Headers [Qty])", ""},
        {"[@Qty]*2", "(* (sref - #This Row [Qty]) 2)", ""},
        {"Table1[#Foo]",
         "error bytes 0..12 [formula.parse.invalid_structured_reference]: invalid structured "
         "reference",
         ""},
        {"Table1[[A] : [B]]",
         "error bytes 0..17 [formula.parse.invalid_structured_reference]: invalid structured "
         "reference",
         ""},
        {"Table1[[A]:[B]]", "(sref Table1 [A]:[B])", ""},
    };
    expect_cases(cases);
}

TEST(Parser, References) {
    // A dollar sign commits the parser to a reference. XFE1 alone is a name, but $XFE1 fails at
    // 1..5, just past the dollar. In the same way $A:1 is a mismatched range, while A:1 is an
    // unexpected token because A is first taken as a name. After a sheet prefix, #REF! is accepted
    // and the sheet is dropped from the tree, but #N/A is refused. An external workbook prefix
    // does not accept #REF! either.
    const ParseCase cases[] = {
        {"$A$1", "(ref $A$1)", ""},
        {"A$1", "(ref A$1)", ""},
        {"$A1", "(ref $A1)", ""},
        {"a01", "(ref A1)", "leading zeros, any case"},
        {"$A$0", "error bytes 3..4 [formula.parse.invalid_reference]: invalid cell reference", ""},
        {"B2:A1", "(ref B2:A1)", "written order kept"},
        {"A:C", "(ref A:C)", ""},
        {"$A:$C", "(ref $A:$C)", ""},
        {"$1:$3", "(ref $1:$3)", ""},
        {"1:3", "(ref 1:3)", ""},
        {"2:$5", "(ref 2:$5)", ""},
        {"0:3", "error bytes 0..1 [formula.parse.invalid_reference]: invalid cell reference", ""},
        {"1.5:3", "error bytes 0..3 [formula.parse.invalid_reference]: invalid cell reference", ""},
        {"$A:1", "error bytes 0..4 [formula.parse.mismatched_range]: mismatched range endpoints",
         ""},
        {"1:$A", "error bytes 0..4 [formula.parse.mismatched_range]: mismatched range endpoints",
         ""},
        {"$A", "error bytes 2..2 [formula.parse.invalid_reference]: invalid cell reference",
         "a column needs a second end"},
        {"$A+1", "error bytes 2..3 [formula.parse.invalid_reference]: invalid cell reference", ""},
        {"$XFE1", "error bytes 1..5 [formula.parse.invalid_reference]: invalid cell reference", ""},
        {"$A1.5", "error bytes 1..5 [formula.parse.invalid_reference]: invalid cell reference", ""},
        {"$1", "error bytes 2..2 [formula.parse.invalid_reference]: invalid cell reference", ""},
        {"$+", "error bytes 1..2 [formula.parse.invalid_reference]: invalid cell reference", ""},
        {"XFD1", "(ref XFD1)", "the last column"},
        {"A1048576", "(ref A1048576)", "the last row"},
        {"A1:B1048576", "(ref A1:B1048576)", ""},
        {"Sheet1!A1:B2", "(ref Sheet1!A1:B2)", ""},
        {"Sheet1!Rate", "(qname Sheet1!Rate)", ""},
        {"Sheet1!", "error bytes 7..7 [formula.parse.invalid_reference]: invalid cell reference",
         ""},
        {"Sheet1!1", "error bytes 7..8 [formula.parse.invalid_reference]: invalid cell reference",
         ""},
        {"'My Sheet'!A1", "(ref 'My Sheet'!A1)", ""},
        // A reference whose cells were deleted, as the desktop program writes it.
        {"Sheet1!#REF!", "#REF!", ""},
        {"'My Sheet'!#REF!+1", "(+ #REF! 1)", ""},
        {"Sheet1!#N/A",
         "error bytes 7..11 [formula.parse.invalid_reference]: invalid cell reference", ""},
        {"'My Sheet'+1", "error bytes 10..11 [formula.parse.unexpected_token]: unexpected token",
         ""},
        {"'My Sheet'", "error bytes 10..10 [formula.parse.unexpected_token]: unexpected token", ""},
        {"Sheet1:Sheet3!A1", "(ref Sheet1:Sheet3!A1)", ""},
        {"'Sheet1:Sheet3'!A1", "(ref 'Sheet1:Sheet3'!A1)", ""},
        {"'Sheet 1':'Sheet 3'!A1", "(ref 'Sheet 1:Sheet 3'!A1)", ""},
        {"Sheet1:'Sheet 3'!A1", "(ref 'Sheet1:Sheet 3'!A1)", "quoted when the last sheet was"},
        {"'Sheet1:Sheet3'!Rate", "(qname 'Sheet1:Sheet3'!Rate)", ""},
        {"Sheet1:Sheet3!Rate",
         "error bytes 14..18 [formula.parse.invalid_reference]: invalid cell reference", ""},
        {"A1:Sheet3!B2", "(ref A1:Sheet3!B2)", "a three-dimensional span from a sheet named A1"},
        {"[1]Sheet1!A1", "(ext [1] Sheet1!A1)", ""},
        {"[Book.xlsx]Sheet1:Sheet3!A1", "(ext [Book.xlsx] Sheet1:Sheet3!A1)", ""},
        {"[Book.xlsx]'My Sheet'!A1:B2", "(ext [Book.xlsx] 'My Sheet'!A1:B2)", ""},
        {"[1]!Rate", "(ext [1] Rate)", ""},
        {"'[Book.xlsx]My Sheet'!A1", "(ext [Book.xlsx] quoted 'My Sheet'!A1)", ""},
        {"'[Book.xlsx]'!A1", "(ext [Book.xlsx] quoted A1)", "no sheet part"},
        {"'C:\\x\\[B.xlsx]S1:S2'!A1", "(ext C:\\x\\[B.xlsx] quoted 'S1:S2'!A1)", ""},
        {"[1]Sheet1!Table1[Col]", "(ext [1] Sheet1!(sref Table1 [Col]))", ""},
        {"[1]Sheet1![Col]",
         "error bytes 10..15 [formula.parse.invalid_external_reference]: invalid external workbook "
         "reference",
         ""},
        {"[1]Sheet1!T[#Foo]",
         "error bytes 10..17 [formula.parse.invalid_structured_reference]: invalid structured "
         "reference",
         ""},
        {"[1]Sheet1!#REF!",
         "error bytes 10..15 [formula.parse.invalid_external_reference]: invalid external workbook "
         "reference",
         ""},
        {"[1]Sheet1!",
         "error bytes 10..10 [formula.parse.invalid_external_reference]: invalid external workbook "
         "reference",
         ""},
        {"[1]S1:S3!A1", "(ext [1] S1:S3!A1)", ""},
    };
    expect_cases(cases);
}

TEST(Parser, NestingLimit) {
    // Builds the number 1 inside the given count of parentheses. The number is a level of its own,
    // so nested(255) is 256 levels deep.
    auto nested = [](int depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); };
    EXPECT_EQ(parse_dump(nested(255)).substr(0, 6), "(paren") << "recursion 256, depth 256";
    // With 256 opening parentheses, the 1 sits at byte 256 and would be level 257. The 3 at the
    // end is the number of the FormulaNestingDepth kind.
    EXPECT_EQ(parse_dump(nested(256)),
              "error bytes 256..257 [formula.parse.unexpected_token]: unexpected token limit 3")
        << "fails over the token 1";
    CalculationLimits deep;
    // A setting above 256 does not raise the bound: the same two inputs give the same results as
    // with the default.
    deep.max_formula_nesting_depth = 1000;
    EXPECT_EQ(parse_dump(nested(255), deep).substr(0, 6), "(paren") << "capped at 256";
    EXPECT_EQ(parse_dump(nested(256), deep),
              "error bytes 256..257 [formula.parse.unexpected_token]: unexpected token limit 3");
    CalculationLimits shallow;
    // A setting below 256 does take effect: nine parentheses plus the number make ten levels, and
    // a tenth parenthesis pushes the number, at byte 10, over the limit.
    shallow.max_formula_nesting_depth = 10;
    EXPECT_EQ(parse_dump(nested(9), shallow).substr(0, 6), "(paren");
    EXPECT_EQ(parse_dump(nested(10), shallow),
              "error bytes 10..11 [formula.parse.unexpected_token]: unexpected token limit 3");

    // Depth that grows without recursion: a left-associative chain is stopped by the
    // node-depth check, over the node that would be too deep.
    EXPECT_EQ(parse_dump("1+1+1+1+1+1+1+1+1+1", shallow).substr(0, 4), "(+ (") << "ten levels deep";
    // One more addition makes eleven levels. The error covers all 21 bytes, because the node that
    // is too deep spans the whole chain.
    EXPECT_EQ(parse_dump("1+1+1+1+1+1+1+1+1+1+1", shallow),
              "error bytes 0..21 [formula.parse.unexpected_token]: unexpected token limit 3")
        << "eleven levels: the outermost addition is too deep";
}

// Inputs with 100000 repetitions must end in an ordinary error and not crash. Some of them nest as
// they are read, such as parentheses, prefix signs, calls and arrays. Others grow a chain to the
// left, such as percent, power, range and addition. Both kinds must be stopped by the depth limit.
TEST(Parser, DeepInputNeverOverflowsTheStack) {
    CalculationLimits unbounded;
    // The other formula limits are lifted so that they cannot stop the input first. With the
    // default of 8192 tokens, for example, the error would name the token limit and the test would
    // prove nothing about depth.
    unbounded.max_formula_tokens = UINT64_MAX;
    unbounded.max_formula_ast_nodes = UINT64_MAX;
    unbounded.max_formula_source_bytes = UINT64_MAX;
    const std::size_t n = 100000;
    const std::string inputs[] = {
        std::string(n, '(') + "1",
        std::string(n, '-') + "1",
        std::string(n, '@') + "A1",
        "1" + std::string(n, '%'),
        [&] {
            std::string s = "1";
            for (std::size_t i = 0; i < n; ++i) s += "^1";
            return s;
        }(),
        [&] {
            // The calls are left open on purpose. The depth limit has to trip long before the
            // parser reaches the missing argument at the end, or the error would carry no nesting
            // limit.
            std::string s;
            for (std::size_t i = 0; i < n; ++i) s += "F(";
            return s;
        }(),
        [&] {
            std::string s;
            for (std::size_t i = 0; i < n; ++i) s += "{";
            return s;
        }(),
        [&] {
            std::string s = "A1";
            for (std::size_t i = 0; i < n; ++i) s += ":A1";
            return s;
        }(),
        [&] {
            std::string s = "1";
            for (std::size_t i = 0; i < n; ++i) s += "+1";
            return s;
        }(),
    };
    for (const auto& text : inputs) {
        auto parsed = parse_formula(text, unbounded, test_catalog());
        // A failure here must end the test, since the next line reads the error, which exists only
        // when parsing failed.
        ASSERT_FALSE(parsed) << text.substr(0, 20);
        EXPECT_EQ(parsed.error().limit, CalculationLimitKind::FormulaNestingDepth)
            << text.substr(0, 20);
    }
}

TEST(Parser, NodeAndSourceLimits) {
    CalculationLimits three;
    // 1+2 uses exactly three nodes: two numbers and the addition. In 1+2+3 those three are built
    // first, so the literal 3 at bytes 4..5 is the fourth and is refused. The printed limit 2 is
    // FormulaAstNodes.
    three.max_formula_ast_nodes = 3;
    EXPECT_EQ(parse_dump("1+2", three), "(+ 1 2)");
    EXPECT_EQ(parse_dump("1+2+3", three),
              "error bytes 4..5 [formula.parse.unexpected_token]: unexpected token limit 2")
        << "the fourth node fails over its own span";
    CalculationLimits bytes;
    // The limit is inclusive: the four bytes of 1+23 pass and the five of 1+234 fail over the
    // whole text. The unterminated string would give a lexer error if it were read, so getting
    // limit 1 proves that the size is checked first.
    bytes.max_formula_source_bytes = 4;
    EXPECT_EQ(parse_dump("1+23", bytes), "(+ 1 23)");
    EXPECT_EQ(parse_dump("1+234", bytes),
              "error bytes 0..5 [formula.parse.unexpected_token]: unexpected token limit 1");
    EXPECT_EQ(parse_dump("\"unterminated", bytes),
              "error bytes 0..13 [formula.parse.unexpected_token]: unexpected token limit 1")
        << "checked before any token is read";
    CalculationLimits tokens;
    // 1+2 has three tokens. The error is placed at the end of the text, 3..3, and names limit 0,
    // FormulaTokens.
    tokens.max_formula_tokens = 2;
    EXPECT_EQ(parse_dump("1+2", tokens),
              "error bytes 3..3 [formula.parse.unexpected_token]: unexpected token limit 0");
}

TEST(Parser, SyntaxErrorTextForm) {
    // The open parenthesis at byte 4 still needs an operand, so the error is the empty span at the
    // end, 5..5. The expected text lacks the word "error" seen in the tables, which comes from the
    // test's own dump.
    auto parsed = parse_formula("1+2+(", {}, test_catalog());
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(),
              "bytes 5..5 [formula.parse.unexpected_end]: unexpected end of formula");
    EXPECT_EQ(FormulaSyntaxError::at(FormulaSyntaxErrorKind::UnexpectedToken, 3, 4).text(),
              "bytes 3..4 [formula.parse.unexpected_token]: unexpected token");
    // Adding or removing an error kind stops the build here, a reminder that the codes and
    // messages are part of what callers see.
    static_assert(base::kind_count<FormulaSyntaxErrorKind>() == 11);
    static_assert(base::codes_are_unique<FormulaSyntaxErrorKind>());
    EXPECT_EQ(base::error_code(FormulaSyntaxErrorKind::InvalidExternalReference),
              "formula.parse.invalid_external_reference");
    EXPECT_EQ(base::error_message(FormulaSyntaxErrorKind::UnterminatedStructuredReference),
              "unterminated structured reference brackets");
}

// ---- source positions ----------------------------------------------------------------

std::string dump_syntax(const SyntaxNode& node) {
    // Indexed by the numeric value of a piece's role, so the labels must stay in the order of that
    // enum. A new role needs a label here, or the lookup below would read past the array.
    static constexpr std::string_view kRoles[] = {"table", "item",   "column",    "first",
                                                  "last",  "sheet",  "lastsheet", "name",
                                                  "book",  "xsheet", "xlast",     "cell"};
    // Prints a node as its span, then its pieces, then its children, in square brackets: Rate*2
    // gives a root 0..6 holding 0..4 with a name piece, and 5..6.
    std::string out = std::to_string(node.start()) + ".." + std::to_string(node.end());
    for (const ReferencePiece& p : node.pieces()) {
        out += " " + std::string(kRoles[static_cast<int>(p.role)]) + "@" + std::to_string(p.start) +
               ".." + std::to_string(p.end);
        // A trailing b marks a piece flagged as bracketed, such as column@16..17b.
        if (p.bracketed) out += "b";
    }
    if (node.child_count() == 0) return "[" + out + "]";
    out = "[" + out;
    // Recursion is bounded here because the parser refuses trees deeper than 256 levels.
    for (std::size_t i = 0; i < node.child_count(); ++i) out += " " + dump_syntax(node.child(i));
    return out + "]";
}

// The counterpart of parse_dump for positions. It parses with default limits and the test catalog,
// and returns the error text when there is no tree to walk.
std::string syntax_dump(std::string_view text) {
    auto parsed = parse_formula(text, {}, test_catalog());
    if (!parsed) return testing::error_dump(parsed.error());
    return dump_syntax(parsed->syntax);
}

TEST(Parser, SpansAndPieces) {
    // Pieces mark the parts of a reference in the source text, without the quotes, brackets and
    // exclamation marks around them. In 1+Table1[Qty] the table name starts at 0 within its
    // operand, and adding the operand's start of 2 gives 2..8. Array elements are direct children
    // of the array with no node per row, and an invocation lists what it invokes before its
    // arguments.
    const ParseCase cases[] = {
        {"+1+2", "[0..4 [1..2] [3..4]]", "the root covers the skipped plus"},
        {"SUM(A1, 2)", "[0..10 [4..6 cell@4..6] [8..9]]", ""},
        {"F(,)", "[0..4 [2..3] [3..4]]", "omitted slots span the , and the )"},
        {"(A1)#", "[1..5 [1..3 cell@1..3]]", "the wrapper and its record are gone"},
        {"'My Sheet'!$A$1:B2", "[0..18 sheet@1..9 cell@11..18]", ""},
        {"Sheet1:Sheet3!A1", "[0..16 sheet@0..6 lastsheet@7..13 cell@14..16]", ""},
        {"'S1:S3'!A1", "[0..10 sheet@1..3 lastsheet@4..6 cell@8..10]", ""},
        {"'S 1':'S 3'!A1", "[0..14 sheet@1..4 lastsheet@7..10 cell@12..14]", ""},
        {"'It''s'!Rate", "[0..12 sheet@1..6 name@8..12]", "pieces of the text as written"},
        {"Rate*2", "[0..6 [0..4 name@0..4] [5..6]]", ""},
        {"[1]Sheet1!A1", "[0..12 book@0..3 xsheet@3..9 cell@10..12]", ""},
        {"[1]S1:S3!Rate", "[0..13 book@0..3 xsheet@3..5 xlast@6..8 name@9..13]", ""},
        {"[1]'a:b'!A1", "[0..11 book@0..3 xsheet@4..5 xlast@6..7 cell@9..11]", ""},
        {"'[B]It''s:x'!A1", "[0..15 book@1..4 xsheet@4..9 xlast@10..11 cell@13..15]", ""},
        {"'[B]'!A1", "[0..8 book@1..4 cell@6..8]", "no empty sheet piece"},
        {"[1]S!T[[#Data],[Q]]",
         "[0..19 book@0..3 xsheet@3..4 table@5..6 item@8..13 column@16..17b]", ""},
        {"1+Table1[Qty]", "[0..13 [0..1] [2..13 table@2..8 column@9..12]]",
         "pieces shifted to formula offsets"},
        {"GROUPBY(A1,B1,SUM)", "[0..18 [8..10 cell@8..10] [11..13 cell@11..13] [14..17]]",
         "a function value has no name piece"},
        {"{1,2;3}", "[0..7 [1..2] [3..4] [5..6]]", ""},
        {"LAMBDA(x,x)(2)", "[0..14 [0..11 [7..8 name@7..8] [9..10 name@9..10]] [12..13]]", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(syntax_dump(c.text), c.tree) << c.text << " (" << c.why << ")";
}

TEST(Parser, ParsedFormulaSharesItsPositions) {
    // The space and the tab separate the tokens, so the two span lists together cover the text
    // without a gap: A1 at 0..2, space 2..3, plus 3..4, tab 4..5, 1 at 5..6.
    auto result = parse_formula("A1 +\t1", {}, test_catalog());
    ASSERT_TRUE(result);
    // Held in an optional so that the object can be destroyed on demand with reset, while the copy
    // and the child handle live on.
    std::optional<ParsedFormula> parsed(std::move(*result));
    EXPECT_EQ(parsed->source(), "A1 +\t1");
    const std::vector<SourceSpan> tokens{{0, 2}, {3, 4}, {5, 6}};
    EXPECT_EQ(std::vector<SourceSpan>(parsed->token_spans().begin(), parsed->token_spans().end()),
              tokens);
    const std::vector<SourceSpan> whitespace{{2, 3}, {4, 5}};
    EXPECT_EQ(std::vector<SourceSpan>(parsed->whitespace_spans().begin(),
                                      parsed->whitespace_spans().end()),
              whitespace);

    // The handle must be taken before the reset. Afterwards it is the only way, besides the copy,
    // to reach the positions.
    SyntaxNode child = parsed->syntax.child(0);
    ParsedFormula copy = *parsed;
    parsed.reset();  // the copy and the handle keep the positions alive
    EXPECT_EQ(child.span(), (SourceSpan{0, 2}));
    EXPECT_EQ(copy.syntax.child(1).span(), (SourceSpan{5, 6}));
}

// The parser reuses its working lists from one formula to the next: a parse that stops
// part-way (inside nested argument lists, in the lexer, at a stray token) must leave
// nothing behind that shows up in the next formula's tree or positions.
TEST(Parser, AFailedParseLeavesNothingForTheNext) {
    // Each text stops in a different state: with nested argument lists open, after a finished
    // inner call, inside a string in the lexer, at a stray parenthesis after some references, and
    // in the middle of an array row.
    const std::string_view failures[] = {"SUM(1,IF(A1,(2", "F(G(H(1,2),", "1+\"open", "A1:B2 C1 +)",
                                         "{1,2;"};
    // Chosen to use the same working lists again: nested arguments, an omitted argument, sheet and
    // workbook pieces, and an intersection marked by whitespace.
    const std::string_view formulas[] = {"SUM(A1:A3,IF(B1>0,1,2))", "F(,1)", "'S 1'!A1+[1]!x",
                                         "-A1 B1%"};
    // The expected texts are recorded before the first failing formula is parsed in this test.
    // Both the tree and the positions are kept, since leftovers could show up in one and not the
    // other.
    std::vector<std::pair<std::string, std::string>> expected;
    for (std::string_view text : formulas)
        expected.emplace_back(parse_dump(text), syntax_dump(text));
    for (std::string_view failure : failures) {
        EXPECT_FALSE(parse_formula(failure, {}, test_catalog())) << failure;
        for (std::size_t k = 0; k < std::size(formulas); ++k) {
            EXPECT_EQ(parse_dump(formulas[k]), expected[k].first)
                << formulas[k] << " after " << failure;
            EXPECT_EQ(syntax_dump(formulas[k]), expected[k].second)
                << formulas[k] << " after " << failure;
        }
    }
}

TEST(Syntax, ReferenceLikeNodes) {
    // Returns false when the text does not parse, which the second list would take for the right
    // answer. The EXPECT_TRUE inside reports that case, so a typing mistake in a formula cannot
    // pass unnoticed.
    auto reference_like = [](std::string_view text) {
        auto parsed = parse_formula(text, {}, test_catalog());
        EXPECT_TRUE(parsed) << text;
        return parsed && is_reference_like(parsed->expr);
    };
    // Calls, names and invocations count as reference-like whatever they might yield, since that
    // is known only on evaluation. #REF! counts too, while #N/A in the second list does not.
    for (std::string_view text : {"(@A1)", "#REF!", "SUM(A1)", "Sheet1!Rate", "x", "A1#", "T[c]",
                                  "[1]!x", "A1:INDEX(A:A,1)", "(A1,B1)", "A1 B1", "LAMBDA(x,x)(1)"})
        EXPECT_TRUE(reference_like(text)) << text;
    for (std::string_view text : {"\"\"", "#N/A", "-A1", "{1}", "1", "TRUE", "_xleta.SUM", "A1+1"})
        EXPECT_FALSE(reference_like(text)) << text;
    // An omitted argument cannot be a whole formula, so this node is built by hand.
    EXPECT_FALSE(is_reference_like(Expr(expr::Omitted{})));
}

TEST(Syntax, DeepCopySharesOnlyFunctionNames) {
    auto parsed =
        parse_formula("GROUPBY(A1:A9,{1,\"x\"},SUM)+LAMBDA(x,-x%)(Sheet1!A1)", {}, test_catalog());
    ASSERT_TRUE(parsed);
    // Copying an Expr copies the nodes below it. The comparison on the next line goes by content,
    // so the addresses have to be checked separately.
    Expr copy = parsed->expr;
    EXPECT_EQ(copy, parsed->expr);
    // The outer node is the addition: its left side is the GROUPBY call and its right side the
    // invoked LAMBDA. Argument 2 of the call is SUM, held as a function value.
    const auto& original_call = parsed->expr.as<expr::Binary>().left->as<expr::Call>();
    const auto& copied_call = copy.as<expr::Binary>().left->as<expr::Call>();
    EXPECT_NE(&original_call, &copied_call);
    EXPECT_NE(original_call.args.data(), copied_call.args.data());
    EXPECT_EQ(original_call.args[2].as<expr::FunctionValue>().name.data(),
              copied_call.args[2].as<expr::FunctionValue>().name.data())
        << "function names point at the catalog's text";
    // Changing the copy must leave the parsed tree as it was. It also shows that equality looks at
    // the operator, since the operands are still the same.
    copy.as<expr::Binary>().op = BinaryOperator::Subtract;
    EXPECT_NE(copy, parsed->expr);
}

TEST(Syntax, TreeValues) {
    auto parsed = parse_formula("B2:A1+.5+'My Sheet'!$C$3", {}, test_catalog());
    ASSERT_TRUE(parsed);
    // Addition groups from the left, so the outer node holds (B2:A1+.5) on its left and the sheet
    // reference on its right.
    const auto& outer = parsed->expr.as<expr::Binary>();
    const auto& inner = outer.left->as<expr::Binary>();
    const auto& block = std::get<reference_area::CellBlock>(inner.left->as<expr::Reference>().area);
    // The corners stay as written: first is B2 although it lies below and to the right of A1. Code
    // that walks the block cannot assume that first is the smaller corner.
    EXPECT_EQ(block.first, (CellRef{2, 2, false, false}));
    EXPECT_EQ(block.last, (CellRef{1, 1, false, false}));
    const auto& half = inner.right->as<expr::NumberLiteral>();
    EXPECT_EQ(half.value, 0.5);
    // The literal is kept twice: as a double and as an exact decimal, 5 times ten to the power -1.
    EXPECT_EQ(half.exact, (Decimal{5, -1}));
    const auto& sheet_ref = outer.right->as<expr::Reference>();
    // The stored sheet name has no quotes; that it was written with them is kept in a separate
    // flag.
    EXPECT_EQ(sheet_ref.sheet, "My Sheet");
    EXPECT_TRUE(sheet_ref.sheet_quoted);
    // The two true flags come from the dollar signs in $C$3; B2 and A1 above have none and carry
    // false.
    EXPECT_EQ(std::get<reference_area::Cell>(sheet_ref.area).cell, (CellRef{3, 3, true, true}));
    EXPECT_EQ(child_count(parsed->expr), 2u);
}

}  // namespace
}  // namespace gridmint::calculation
