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

EvalValue num(double x) { return EvalValue::number(x); }
EvalValue text(std::string s) { return EvalValue::text(std::move(s)); }

struct Fixture {
    EvaluationCounters counters;
    CalculationLimits limits;
    MatchingContext context{counters, CancellationCheck::never(), limits};

    Criterion criterion(EvalValue value) {
        auto built = Criterion::from_value(context, value);
        EXPECT_TRUE(built.has_value());
        return *built;
    }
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
        {"#N/A", Op::Equal, compile_pattern("#N/A")},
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
    EXPECT_EQ(f.criterion(EvalValue::error(Kind::NA)).operand(), CriterionOperand(Kind::NA));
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
        {">4", text("4.5"), true},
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
        {"<>", text(""), false},
        {"<>", EvalValue::blank(), false},
        {"<", num(-1), false},
        {"<>5", num(5), false},
        {"<>5", text("5"), false},
        {"<>5", EvalValue::blank(), true},
        {"<>5", EvalValue::error(Kind::NA), true},
        {"#N/A", EvalValue::error(Kind::NA), false},
        {"#N/A", text("#n/a"), true},
        {"nan", text("NaN"), true},
        {">=TRUE", EvalValue::logical(true), true},
        {">FALSE", EvalValue::logical(true), true},
        {">FALSE", num(1), false},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(f.matches(c.criterion, c.value), c.expected) << c.criterion;
    }
    Fixture f;
    Criterion na = f.criterion(EvalValue::error(Kind::NA));
    EXPECT_EQ(na.matches(f.context, EvalValue::error(Kind::NA)), true);
    EXPECT_EQ(na.matches(f.context, EvalValue::error(Kind::Div0)), false);
}

TEST(CriterionMatches, BlankCellsAnswer) {
    Fixture f;
    for (std::string c : {"=", "<>", "<", "5", "<>5", "x*", ">=1"}) {
        Criterion criterion = f.criterion(text(c));
        EXPECT_EQ(matches_blank_cell(criterion), *criterion.matches(f.context, EvalValue::blank())) << c;
    }
}

TEST(CriterionBudget, ChargesAndLimit) {
    Fixture f;
    Criterion ordered = f.criterion(text("<bcd"));  // 4 bytes
    EXPECT_EQ(f.counters.function_iterations, 4u);
    ASSERT_TRUE(ordered.matches(f.context, text("aa")).has_value());
    EXPECT_EQ(f.counters.function_iterations, 4u + 3u + 2u);  // operand and text together

    Fixture g;
    TextPattern pattern = compile_pattern("a*");
    ASSERT_TRUE(*pattern_matches(g.context, pattern, "abc"));
    EXPECT_EQ(g.counters.function_iterations, 3u + 4u);  // the text, then one per step (a restart too)

    Fixture h;
    h.limits.max_function_iterations = 10;
    auto refused = pattern_matches(h.context, compile_pattern("*x"), std::string(8, 'a'));
    EXPECT_EQ(refused, std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations)));

    Fixture cancelled;
    auto yes = [] { return true; };
    cancelled.context.check = CancellationCheck::from(yes);
    EXPECT_EQ(Criterion::from_value(cancelled.context, text("a")),
              std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations)));
}

TEST(CriterionLookup, AndChargedCompare) {
    Fixture f;
    auto lookup = Criterion::for_lookup_value(f.context, text(">a*"));
    ASSERT_TRUE(lookup.has_value() && lookup->has_value());
    EXPECT_EQ((*lookup)->operand(), CriterionOperand(compile_pattern(">a*")));
    auto none = Criterion::for_lookup_value(f.context, EvalValue::blank());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    TextPattern p = compile_pattern("ab");
    append_any_run(p);
    append_any_run(p);
    EXPECT_EQ(p, compile_pattern("ab*"));
    EXPECT_TRUE(*pattern_matches(f.context, compile_pattern("**"), ""));

    Fixture g;
    EXPECT_EQ(compare_charged(g.context, text("ab"), text("AB")), std::strong_ordering::equal);
    EXPECT_EQ(g.counters.function_iterations, 4u);
    EXPECT_EQ(compare_charged(g.context, EvalValue::blank(), text("abc")), std::strong_ordering::less);
    EXPECT_EQ(g.counters.function_iterations, 7u);
}

}  // namespace
