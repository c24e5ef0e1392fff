/*
 * Checks how a spreadsheet criterion such as ">=10" or "a*" becomes an operator with a typed
 * operand, and which cell values that pair then accepts. Beneath that it covers the wildcard
 * patterns, matched against a whole text or searched for inside one, and the charged comparison of
 * values. These calls share a MatchingContext, whose counters charge the work against a limit and
 * whose check can cancel it; both ways of stopping give the same FunctionIterations error.
 */
#include "calculation/criteria.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::criteria;
using Kind = CalculationErrorKind;
using Op = CriterionOperator;

EvalValue num(double x) {
    return EvalValue::number(x);
}
EvalValue text(std::string s) {
    return EvalValue::text(std::move(s));
}

struct Fixture {
    EvaluationCounters counters;
    CalculationLimits limits;
    // The context refers to the two members above, so they must be declared first. Tests read the
    // counters and lower the limits on the fixture and rely on the context seeing both.
    MatchingContext context{counters, CancellationCheck::never(), limits};

    // Dereferences the result even after a failed EXPECT, since ASSERT cannot be used in a
    // function that returns a value. Values that from_value refuses must therefore be tested by
    // calling it directly.
    Criterion criterion(EvalValue value) {
        auto built = Criterion::from_value(context, value);
        EXPECT_TRUE(built.has_value());
        return *built;
    }
    // Parses the criterion anew at each call, so the counters are charged for the parse as well as
    // for the match.
    bool matches(const std::string& criterion_text, const EvalValue& value) {
        auto result = criterion(text(criterion_text)).matches(context, value);
        EXPECT_TRUE(result.has_value());
        return *result;
    }
};

TEST(CriterionFromValue, Parsing) {
    Fixture f;
    struct Case {
        std::string text;
        Op op;
        CriterionOperand operand;
    };
    // An operator counts only at the very start: "=>10" is "=" followed by the text ">10", and the
    // leading space in " >5" makes all of it a pattern. The rest is tried as a number, logical,
    // error literal or ISO date. What remains text becomes a wildcard pattern under Equal but an
    // OrderedText under the ordering operators. Spaces are tolerated around numbers and dates, as
    // in "= 5", but not around TRUE or an error literal.
    const std::vector<Case> cases = {
        {">=10", Op::GreaterOrEqual, 10.0},
        {"=>10", Op::Equal, compile_pattern(">10")},
        {" >5", Op::Equal, compile_pattern(" >5")},
        {"= 5", Op::Equal, 5.0},
        {"=", Op::Equal, BlankOperand{}},
        {"<>", Op::NotEqual, BlankOperand{}},
        {"<", Op::Less, BlankOperand{}},
        {"", Op::Equal, BlankOperand{}},
        {"TRUE", Op::Equal, true},
        {"=true", Op::Equal, true},
        {" true", Op::Equal, compile_pattern(" true")},
        {"<>FALSE", Op::NotEqual, false},
        {"1e3", Op::Equal, 1000.0},
        {"inf", Op::Equal, INFINITY},
        {"<b", Op::Less, OrderedText{"b"}},
        {"5%", Op::Equal, compile_pattern("5%")},
        {"1,000", Op::Equal, compile_pattern("1,000")},
        // An error literal names the error (was a text pattern: it matched texts only).
        {"#N/A", Op::Equal, Kind::NA},
        {"=#DIV/0!", Op::Equal, Kind::Div0},
        {"<>#n/a", Op::NotEqual, Kind::NA},
        {">#NUM!", Op::Greater, Kind::Num},
        {"#N/A*", Op::Equal, compile_pattern("#N/A*")},
        {" #N/A", Op::Equal, compile_pattern(" #N/A")},
        {"#UNSUPPORTED!", Op::Equal, compile_pattern("#UNSUPPORTED!")},
        {"#RESOURCE!", Op::Equal, compile_pattern("#RESOURCE!")},
        // An ISO date is its serial in the 1900 system; other date forms stay texts.
        {">=2024-07-01", Op::GreaterOrEqual, 45474.0},
        {"2024-07-01 ", Op::Equal, 45474.0},
        {"<1900-02-29", Op::Less, 60.0},
        {"2024-02-30", Op::Equal, compile_pattern("2024-02-30")},
        {"<2024-7-01", Op::Less, OrderedText{"2024-7-01"}},
        {"1/1/2020", Op::Equal, compile_pattern("1/1/2020")},
        // The word nan is text, not the number NaN that would match nothing.
        {"nan", Op::Equal, compile_pattern("nan")},
        {">NaN", Op::Greater, OrderedText{"NaN"}},
    };
    for (const auto& c : cases) {
        Criterion built = f.criterion(text(c.text));
        EXPECT_EQ(built.op(), c.op) << c.text;
        EXPECT_EQ(built.operand(), c.operand) << c.text;
    }
    EXPECT_EQ(f.criterion(num(5)).operand(), CriterionOperand(5.0));
    // An empty cell as the criterion is the number 0 (was Blank, which counted blanks).
    EXPECT_EQ(f.criterion(EvalValue::blank()), f.criterion(num(0)));
    f.context.date_system = gridmint::workbook::DateSystem::Excel1904;
    // Serials in the 1904 system are 1462 lower, so this date is 44012 here instead of 45474.
    EXPECT_EQ(f.criterion(text("2024-07-01")).operand(), CriterionOperand(45474.0 - 1462));
    // The 1900 system has a 29 February 1900, serial 60. In the 1904 system the same text is no
    // date and becomes a pattern.
    EXPECT_EQ(f.criterion(text("1900-02-29")).operand(),
              CriterionOperand(compile_pattern("1900-02-29")));
    EXPECT_EQ(f.criterion(EvalValue::error(Kind::NA)).operand(), CriterionOperand(Kind::NA));
    // An ordinary error such as NA becomes an operand that can be matched. Unsupported and
    // resource limit errors instead come back as the failure of from_value itself, so they cannot
    // end up inside a criterion.
    EXPECT_EQ(Criterion::from_value(f.context, EvalValue::error(Kind::Unsupported)),
              std::unexpected(Kind::Unsupported));
    auto limit = resource_limit(CalculationLimitKind::TextBytes);
    EXPECT_EQ(Criterion::from_value(f.context, EvalValue::error(limit)), std::unexpected(limit));
}

TEST(CriterionMatches, Table) {
    struct Case {
        std::string criterion;
        EvalValue value;
        bool expected;
    };
    // Blank and empty text differ: "=" accepts both, while "<>" accepts the empty text and refuses
    // the blank. Equality with a number also accepts a text that reads as it, but "<>5" refuses
    // only the number, so the text "5" satisfies both "5" and "<>5". Ordering stays within one
    // type: ">4" refuses the text "4.5" and ">FALSE" refuses the number 1.
    const std::vector<Case> cases = {
        {"apple*", text("Apple pie"), true},
        {"apple*", text("APPLE"), true},
        {"apple*", text("pineapple"), false},
        {"a?c", text("abc"), true},
        {"a?c", text("ac"), false},
        {"~*", text("*"), true},
        {"~*", text("x"), false},
        {"a~b", text("a~b"), true},
        {"*", text("x"), true},
        {"*", text(""), false},
        {"*", EvalValue::blank(), false},
        {"*a*b", text("xaxb"), true},
        {"*a*b", text("xaxbx"), false},
        {"STRASSE", text("Stra\u00dfe"), false},
        {"5", text(" 5 "), true},
        {"5", num(5), true},
        {"5", EvalValue::logical(true), false},
        // Ordering a number operand counts numbers only (was: texts reading as numbers too).
        {">4", text("4.5"), false},
        {">4", num(4.5), true},
        {"<=23", text("23"), false},
        {">4", EvalValue::blank(), false},
        {"<5", EvalValue::blank(), false},
        {"<b", text("A"), true},
        {"<b", text("a"), true},
        {"<b", text("B"), false},
        {"<b", text(""), false},
        {"<b", EvalValue::blank(), false},
        {"=", EvalValue::blank(), true},
        {"=", text(""), true},
        {"=", num(0), false},
        {"<>", text("x"), true},
        {"<>", text(""), true},  // a formula's empty text is a value (was: not counted)
        {"<>", EvalValue::blank(), false},
        {"<", num(-1), false},
        {"<>5", num(5), false},
        {"<>5", text("5"), true},  // only numbers are excluded (was: the text too)
        {"=5", text("5"), true},
        {"5", text("5"), true},
        {"<>5", EvalValue::blank(), true},
        {"<>5", EvalValue::error(Kind::NA), true},
        // An error literal matches error cells (was: texts reading #N/A).
        {"#N/A", EvalValue::error(Kind::NA), true},
        {"#N/A", text("#n/a"), false},
        {"#N/A", EvalValue::error(Kind::Div0), false},
        {"<>#N/A", EvalValue::error(Kind::NA), false},
        {"<>#N/A", text("#N/A"), true},
        {"<>#N/A", EvalValue::blank(), true},
        {">#N/A", EvalValue::error(Kind::NA), false},
        {"#N/A*", text("#N/A"), true},
        {">=2024-07-01", num(45474), true},
        {">=2024-07-01", num(45473), false},
        {">=2024-07-01", text("2024-08-01"), false},
        {"nan", text("NaN"), true},
        {">=TRUE", EvalValue::logical(true), true},
        {">FALSE", EvalValue::logical(true), true},
        {">FALSE", num(1), false},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each row keeps the charges of one case from counting towards the
        // limit of the next.
        Fixture f;
        EXPECT_EQ(f.matches(c.criterion, c.value), c.expected) << c.criterion;
    }
    Fixture f;
    Criterion na = f.criterion(EvalValue::error(Kind::NA));
    // Comparing the expected result with a bool also fails if it holds an error, so no separate
    // has_value check is needed.
    EXPECT_EQ(na.matches(f.context, EvalValue::error(Kind::NA)), true);
    EXPECT_EQ(na.matches(f.context, EvalValue::error(Kind::Div0)), false);
}

TEST(CriterionMatches, BlankCellsAnswer) {
    Fixture f;
    for (std::string c : {"=", "<>", "<", "5", "<>5", "x*", ">=1"}) {
        Criterion criterion = f.criterion(text(c));
        // matches_blank_cell takes no context and so charges nothing. It has to give the same
        // answer as a full match against a blank, for example true for "<>5" and false for "<>".
        EXPECT_EQ(matches_blank_cell(criterion), *criterion.matches(f.context, EvalValue::blank()))
            << c;
    }
}

TEST(CriterionBudget, ChargesAndLimit) {
    Fixture f;
    Criterion ordered = f.criterion(text("<bcd"));  // 4 bytes
    // Parsing is charged by the byte, operator included. The match below adds 3 for "bcd" and 2
    // for "aa", which makes 9.
    EXPECT_EQ(f.counters.function_iterations, 4u);
    ASSERT_TRUE(ordered.matches(f.context, text("aa")).has_value());
    EXPECT_EQ(f.counters.function_iterations, 4u + 3u + 2u);  // operand and text together

    Fixture g;
    // compile_pattern takes no context, so the count below comes from the match alone: 3 for the
    // text and 4 steps, 7 in all.
    TextPattern pattern = compile_pattern("a*");
    ASSERT_TRUE(*pattern_matches(g.context, pattern, "abc"));
    EXPECT_EQ(g.counters.function_iterations,
              3u + 4u);  // the text, then one per step (a restart too)

    Fixture h;
    h.limits.max_function_iterations = 10;
    // The text takes 8 of the 10 allowed iterations, and looking for an "x" that is not there uses
    // up the other 2.
    auto refused = pattern_matches(h.context, compile_pattern("*x"), std::string(8, 'a'));
    EXPECT_EQ(refused, std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations)));

    Fixture cancelled;
    auto yes = [] { return true; };
    // Cancellation is reported as an exhausted iteration limit, so a caller cannot tell the two
    // apart by the error.
    cancelled.context.check = CancellationCheck::from(yes);
    EXPECT_EQ(Criterion::from_value(cancelled.context, text("a")),
              std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations)));
}

TEST(CriterionLookup, AndChargedCompare) {
    Fixture f;
    // Lookup values are not parsed for operators: the ">" stays part of the pattern, where
    // from_value would read it as Greater.
    auto lookup = Criterion::for_lookup_value(f.context, text(">a*"));
    ASSERT_TRUE(lookup.has_value() && lookup->has_value());
    EXPECT_EQ((*lookup)->operand(), CriterionOperand(compile_pattern(">a*")));
    // A blank lookup value is no error but gives no criterion: the outer result holds a value and
    // the optional inside it is empty.
    auto none = Criterion::for_lookup_value(f.context, EvalValue::blank());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    TextPattern p = compile_pattern("ab");
    // Appending a run to a pattern that already ends in one adds nothing, so the second call
    // leaves "ab*" as it is.
    append_any_run(p);
    append_any_run(p);
    EXPECT_EQ(p, compile_pattern("ab*"));
    // In a pattern a run may be empty, so "**" accepts an empty text, although the criterion "*"
    // refuses one.
    EXPECT_TRUE(*pattern_matches(f.context, compile_pattern("**"), ""));

    Fixture g;
    EXPECT_EQ(compare_charged(g.context, text("ab"), text("AB")), std::strong_ordering::equal);
    // Both texts are charged, 2 and 2. The comparison below adds only the 3 of "abc", since a
    // blank costs nothing, and the total becomes 7.
    EXPECT_EQ(g.counters.function_iterations, 4u);
    EXPECT_EQ(compare_charged(g.context, EvalValue::blank(), text("abc")),
              std::strong_ordering::less);
    EXPECT_EQ(g.counters.function_iterations, 7u);
}

TEST(CriterionPatterns, WildcardLookupsAndSearch) {
    // `pattern` is true for escapes too, because "a~*" and "~~" do not compile to themselves. A
    // tilde before an ordinary letter or at the end is a plain character.
    struct Wild {
        std::string text;
        bool pattern;
    };
    // Texts without a wildcard compile to themselves: lookups may compare them as values.
    for (const auto& c : std::vector<Wild>{{"abc", false},
                                           {"a*", true},
                                           {"a?c", true},
                                           {"a~b", false},
                                           {"a~*", true},
                                           {"~~", true},
                                           {"~", false},
                                           {"", false}}) {
        EXPECT_EQ(is_wildcard_pattern(c.text), c.pattern) << c.text;
        if (!c.pattern) {
            // Widening byte by byte gives the right code points only for ASCII, so rows without a
            // wildcard must stay ASCII.
            EXPECT_EQ(compile_pattern(c.text), std::u32string(c.text.begin(), c.text.end()))
                << c.text;
        }
    }

    struct Search {
        std::string pattern;
        std::u32string text;  // lower-cased already
        std::size_t from;
        std::optional<std::size_t> found;
    };
    const std::vector<Search> searches = {
        {"ns??i", U"einstein", 0, 2},
        {"n*n", U"einstein", 0, 2},
        {"N*N", U"einstein", 3, std::nullopt},  // one "n" is left after position 3
        {"e*n", U"einstein", 1, 5},
        {"b?", U"abab", 0, 1},
        {"b?", U"abab", 2, std::nullopt},  // the last "b" has no character after it
        {"a*c", U"abab", 0, std::nullopt},
        {"~*", U"a*b", 0, 1},
        {"~?", U"abc", 0, std::nullopt},
        {"*", U"abc", 1, 1},
        {"*", U"abc", 3, 3},  // an empty run at the end
        {"x*", U"abc", 0, std::nullopt},
    };
    for (const auto& c : searches) {
        Fixture f;
        // The outer result tells whether the search stayed within its budget, the optional inside
        // it whether anything was found.
        auto found = find_pattern(f.context, compile_pattern(c.pattern), c.text, c.from);
        ASSERT_TRUE(found.has_value()) << c.pattern;
        EXPECT_EQ(*found, c.found) << c.pattern << " from " << c.from;
    }
    // Every step is charged: "a*c" over 64 characters with no "c" stops at the limit.
    Fixture g;
    g.limits.max_function_iterations = 50;
    EXPECT_EQ(find_pattern(g.context, compile_pattern("a*c"), std::u32string(64, U'a'), 0),
              std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations)));
}

}  // namespace
