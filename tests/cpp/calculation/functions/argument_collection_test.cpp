/*
 * Tests how a function's arguments are flattened into a list of values or numbers, and how a
 * running sum snaps to zero. The collection tests parse a formula, take the arguments of its outer
 * call and evaluate them against a small workbook held by Collector, checking values, order,
 * flags, sheet-span policies and the cell budget. The last test feeds the same terms to
 * NearZeroSum and to a plain decimal model and compares their state after each term.
 */
#include "calculation/functions/argument_collection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/parser.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::functions;
namespace wb = gridmint::workbook;
namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1: A1 "4", A2 TRUE, A3 5, A4 #N/A, B1:B10 = 1..10; Sheet2 and Sheet3: A1:B2 = 1..4.
wb::WorkbookModel sample_workbook() {
    wb::Sheet sheet = wt::new_sheet(1, "Sheet1");
    // This 4 is text on purpose: together with the logical below it shows that such cell contents
    // are left out where numbers are collected.
    sheet.set_cell(1, 1, wt::text("4"), {});
    sheet.set_cell(2, 1, wt::logical(true), {});
    sheet.set_cell(3, 1, wt::number(5), {});
    sheet.set_cell(4, 1, wt::error(wb::ErrorValue::NA), {});
    for (std::uint32_t row = 1; row <= 10; ++row) sheet.set_cell(row, 2, wt::number(row), {});
    std::vector<wb::Sheet> sheets;
    sheets.push_back(std::move(sheet));
    for (std::uint32_t id : {2u, 3u}) {
        wb::Sheet other = wt::new_sheet(id, "Sheet" + std::to_string(id));
        // The sheet id shifts the values by ten, so results show which sheet they came from: B2 of
        // Sheet2 is 2 + 2 + 0 = 4, while A1 of Sheet3 is 0 + 1 + 10 = 11.
        for (std::uint32_t row = 1; row <= 2; ++row)
            for (std::uint32_t column = 1; column <= 2; ++column)
                other.set_cell(row, column, wt::number((row - 1) * 2 + column + (id - 2) * 10), {});
        sheets.push_back(std::move(other));
    }
    return wt::build(std::move(sheets));
}

// Holds all that an evaluation refers to. The context keeps a pointer to this object's own model,
// so a copied or moved Collector would still point at the old one; each test makes its own in
// place.
struct Collector {
    wb::WorkbookModel model = sample_workbook();
    EvaluationContext context;
    EvaluationCounters counters;
    std::optional<ParsedFormula> parsed;

    Collector() {
        context.workbook = &model;
        context.dispatcher = &builtin_dispatcher();
    }

    // The arguments of the formula's outer call.
    std::span<const Expr> arguments(const std::string& formula) {
        auto result = parse_formula(formula, context.options.limits, builtin_catalog_services());
        EXPECT_TRUE(result.has_value()) << formula;
        // The tree is kept in a member because the returned span points into it. The next call
        // replaces the tree, so spans from an earlier call must not be used after that.
        parsed = std::move(*result);
        // The formula must be a call at its outermost level, since the result of get_if is
        // dereferenced at once.
        return parsed->expr.get_if<expr::Call>()->args;
    }
    // Clears the shared counters as well, so counts read afterwards belong to the work done since
    // the latest call. Row and column 20 lie outside the stored cells.
    EvaluationFrame frame() {
        counters = {};
        EvaluationFrame f;
        f.counters = &counters;
        f.row = 20;
        f.column = 20;
        return f;
    }
    std::expected<std::vector<double>, Kind> numbers(
        const std::string& formula, SheetSpanPolicy policy = SheetSpanPolicy::SpanUnsupported) {
        auto args = arguments(formula);
        return collect_numeric_arguments(context, frame(), args, policy);
    }
};

using Numbers = std::expected<std::vector<double>, Kind>;

// Shows which values count as numbers depending on how they are passed, and which texts convert at
// all.
TEST(ArgumentCollection, NumericArguments) {
    Collector c;
    struct Case {
        std::string formula;
        Numbers expected;
    };
    // Passed directly, the text "3" and TRUE convert to 3 and 1, while the text in A1 is skipped.
    // From A1:A3 only the 5 remains, and from the array only the 1. Parentheses leave a text
    // direct, so ("2") still converts. Unreadable direct text is a Value error, and an error in a
    // cell becomes the result of the whole collection.
    const std::vector<Case> cases = {
        {"MEDIAN(\"3\",TRUE,A1)", std::vector<double>{3, 1}},
        {"MEDIAN(A1:A3)", std::vector<double>{5}},
        {"MEDIAN(\" 7 \")", std::vector<double>{7}},
        {"MEDIAN(\"7 apples\")", std::unexpected(Kind::Value)},
        {"MEDIAN(\"1e3\")", std::vector<double>{1000}},
        {"MEDIAN(\"inf\")", std::unexpected(Kind::Value)},
        {"MEDIAN(\"+-1\")", std::unexpected(Kind::Value)},
        {"MEDIAN({1,\"2\",TRUE})", std::vector<double>{1}},
        {"MEDIAN((\"2\"))", std::vector<double>{2}},
        {"MEDIAN(A1:A4)", std::unexpected(Kind::NA)},
        {"MEDIAN(B:B)", std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"MEDIAN((B1,B3:B4))", std::vector<double>{1, 3, 4}},
    };
    for (const auto& k : cases) EXPECT_EQ(c.numbers(k.formula), k.expected) << k.formula;
}

// Runs one formula under each of three policies; only the treatment of the two-sheet reference
// differs.
TEST(ArgumentCollection, ReferencesOverSeveralSheetsFollowThePolicy) {
    Collector c;
    const std::string formula = "MEDIAN(Sheet2:Sheet3!A1:B2,B1)";
    // Sheet2 is read completely, row by row, before Sheet3; the final 1 is B1 of Sheet1, as the
    // unqualified reference doesn't follow the span.
    EXPECT_EQ(c.numbers(formula, SheetSpanPolicy::SpanAccepted),
              (Numbers{std::vector<double>{1, 2, 3, 4, 11, 12, 13, 14, 1}}));
    EXPECT_EQ(c.numbers(formula), Numbers{std::unexpected(Kind::Unsupported)});
    EXPECT_EQ(c.numbers(formula, SheetSpanPolicy::SpanRefError),
              Numbers{std::unexpected(Kind::Ref)});
    // This passes under the default policy, which refuses real spans: equal first and last sheets
    // are treated as an ordinary reference.
    EXPECT_EQ(c.numbers("MEDIAN(Sheet2:Sheet2!A1:B1)"),
              (Numbers{std::vector<double>{1, 2}}));  // one sheet
}

// The nine arguments yield 1+1+2+1+2+2+2+1+2 = 14 values, and both flag lists follow that order.
TEST(ArgumentCollection, ValuesAreMarkedDirectOrIndirectAndSingleCell) {
    Collector c;
    // 1 | B1 | {1,2} | {3} | B1:B2*1 | B1:B2 | (B3,B4:B4) | OFFSET(B1,0,0) | Sheet2:Sheet3!A1
    auto args = c.arguments(
        "MEDIAN(1,B1,{1,2},{3},B1:B2*1,B1:B2,(B3,B4:B4),OFFSET(B1,0,0),Sheet2:Sheet3!A1)");
    auto values =
        collect_argument_values(c.context, c.frame(), args, SheetSpanPolicy::SpanAccepted);
    ASSERT_TRUE(values.has_value());
    std::vector<bool> indirect, single;
    for (const auto& v : *values) {
        indirect.push_back(v.indirect);
        single.push_back(v.single_cell);
    }
    // Only the literal 1 and the one-element array {3} are direct. The elements of {1,2} and of
    // the computed B1:B2*1 count as indirect, like values read from cells.
    EXPECT_EQ(indirect, (std::vector<bool>{false, true, true, true, false, true, true, true, true,
                                           true, true, true, true, true}));
    // The flag follows the size of each area, not of the argument: both parts of the union, the
    // OFFSET result and the one cell on each sheet of the span are single, while B1:B2 is not.
    EXPECT_EQ(single, (std::vector<bool>{false, true, false, false, false, false, false, false,
                                         false, true, true, true, true, true}));
}

// The budget covers all arguments of a call together, and the limit itself is still allowed.
TEST(ArgumentCollection, ValueBudget) {
    Collector c;
    c.context.options.limits.max_array_cells = 5;
    const Numbers over{std::unexpected(resource_limit(CalculationLimitKind::ArrayCells))};
    // Three cells and two make exactly five, which passes; the next case adds one direct value and
    // fails.
    EXPECT_EQ(c.numbers("MEDIAN(B1:B3,B4:B5)"), (Numbers{std::vector<double>{1, 2, 3, 4, 5}}));
    EXPECT_EQ(c.numbers("MEDIAN(B1:B3,B4:B5,1)"), over);
    EXPECT_EQ(c.numbers("MEDIAN(B1:B6)"), over);
    EXPECT_EQ(c.numbers("MEDIAN(1,2,3,4,5,6)"), over);  // direct values count too
    // Neither array exceeds five by itself, but the total of six does.
    EXPECT_EQ(c.numbers("MEDIAN({1,2,3},{4,5,6})"), over);
    // An area is counted as a whole before it is read: the error in A4 is never reached.
    EXPECT_EQ(c.numbers("MEDIAN(A1:A6)"), over);
    // Must directly follow the A1:A6 case, because numbers() clears the counters through frame()
    // on each call.
    EXPECT_EQ(c.counters.fetched_cells, 0u);
}

// An area without stored cells is a successful empty list, not an error, and a cell named twice in
// a union is collected twice: B:B with B1 gives a second 1 at the end.
TEST(ArgumentCollection, WholeColumnsEndAtTheLastStoredRowInEveryForm) {
    Collector c;
    // B holds 1..10 on Sheet1; Sheet2 and Sheet3 hold rows 1 and 2 in A:B.
    const std::vector<std::pair<std::string, Numbers>> cases = {
        {"MEDIAN((B:B,B1))", std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1}},
        {"MEDIAN(Sheet2:Sheet3!B:B)", std::vector<double>{2, 4, 12, 14}},
        {"MEDIAN(Sheet2!C:C)", std::vector<double>{}},  // no stored cell: nothing walked
    };
    for (const auto& [formula, expected] : cases)
        EXPECT_EQ(c.numbers(formula, SheetSpanPolicy::SpanAccepted), expected) << formula;
}

// Calls the collecting functions directly, with values already evaluated, instead of going through
// a formula's argument list.
TEST(ArgumentCollection, EvaluatedValuesAndSingleAreas) {
    Collector c;
    EvaluationFrame frame = c.frame();
    // Sheet1:Sheet3!A1:B2, as a callable or a LAMBDA parameter receives it.
    auto span = eval::expression::resolve_sheet_span(c.context, frame,
                                                     c.arguments("MEDIAN(Sheet1:Sheet3!A1:B2)")[0]);
    ASSERT_TRUE(span.has_value());
    const eval::expression::EvaluatedValue reference = *span;

    // The functions below add to this counter and append to the list, so both carry over from call
    // to call until the test resets them.
    std::uint64_t counter = 0;
    std::vector<CollectedValue> list;
    // The refused span must leave nothing behind; the exact list and the count of 12 checked
    // further down depend on it.
    EXPECT_EQ(append_argument_value(c.context, frame, reference, counter,
                                    SheetSpanPolicy::SpanUnsupported, list),
              std::unexpected(Kind::Unsupported));
    ASSERT_TRUE(append_argument_value(c.context, frame, reference, counter,
                                      SheetSpanPolicy::SpanAccepted, list));
    std::vector<EvalValue> values;
    // Only the values are compared here. Text and logicals from Sheet1 stay in the list
    // unconverted, unlike in the numeric collection.
    for (const auto& v : list) values.push_back(v.value);
    // Sheet by sheet, each row by row.
    EXPECT_EQ(values, (std::vector<EvalValue>{
                          EvalValue::text("4"), EvalValue::number(1), EvalValue::logical(true),
                          EvalValue::number(2), EvalValue::number(1), EvalValue::number(2),
                          EvalValue::number(3), EvalValue::number(4), EvalValue::number(11),
                          EvalValue::number(12), EvalValue::number(13), EvalValue::number(14)}));
    // Three sheets of four cells each.
    EXPECT_EQ(counter, 12u);

    // A scalar is direct, nothing a direct Blank, an array's elements indirect even alone.
    auto single =
        std::make_shared<eval::expression::ArrayValue>(eval::expression::ArrayValue::single(
            eval::expression::EvalResult::of(EvalValue::text("5"))));
    const std::vector<eval::expression::EvaluatedValue> handed = {
        eval::expression::EvalResult::of(EvalValue::text("5")), eval::expression::Missing{},
        std::shared_ptr<const eval::expression::ArrayValue>(single)};
    auto collected = collect_callable_values(c.context, frame, handed);
    ASSERT_TRUE(collected.has_value());
    // The missing argument keeps its slot, so positions still match those handed in.
    ASSERT_EQ(collected->size(), 3u);
    EXPECT_FALSE((*collected)[0].indirect);
    EXPECT_TRUE((*collected)[1].value.is_blank());
    EXPECT_FALSE((*collected)[1].indirect);
    EXPECT_TRUE((*collected)[2].indirect);

    list.clear();
    counter = 0;
    // Column 2 from row 1 to the last possible row, on the first sheet.
    const runtime::SheetArea column{0, runtime::CellRange{1, 2, runtime::max_area_row, 2}, true};
    ASSERT_TRUE(collect_area_cells(c.context, frame, column, counter, list));
    EXPECT_EQ(list.size(), 10u);  // B1:B10, the stored extent
    EXPECT_FALSE(list.front().single_cell);
    c.context.options.limits.max_array_cells = 9;
    // Starts from zero again so that the refusal comes from this area alone: its ten stored cells
    // are one more than the limit of 9.
    counter = 0;
    EXPECT_EQ(collect_area_cells(c.context, frame, column, counter, list),
              std::unexpected(resource_limit(CalculationLimitKind::ArrayCells)));
}

}  // namespace

namespace {

// The running sum under the near-zero rule in decimal arithmetic at every step: what
// NearZeroSum must agree with, whatever shortcut it takes.
struct DecimalRunningSum {
    double sum = 0.0;
    // Begins as a known zero. Once empty it stays empty, because add only updates it while it
    // holds a value.
    std::optional<Decimal> exact = Decimal{};

    void add(double value, const std::optional<Decimal>& value_exact) {
        double next = value + sum;
        if (exact) {
            // A term without a decimal, or an addition that can't be represented, ends the exact
            // sum for good; from then on only the float sum continues.
            exact = value_exact ? checked_add(*exact, *value_exact, false) : std::nullopt;
            // The rule needs the old sum, the term and the float result, so sum is overwritten
            // only afterwards. For 0.1, 0.2, -0.3 the float result is about 5.6e-17 while the
            // exact sum is zero, which the last argument reports.
            if (exact) next = apply_near_zero(sum, value, next, *exact == Decimal{});
        }
        sum = next;
    }
};

// Value and decimal are separate so that a case can pair them freely, such as 3.0 with a decimal
// of 0.5 or with none.
struct Term {
    double value;
    std::optional<Decimal> exact;
};

Term own(double value) {
    return {value, decimal_from_f64(value)};
}

// Makes the sign of a zero visible, which == can't do because -0.0 equals 0.0. The text has only
// six decimals, so the test compares the doubles themselves as well.
std::string bits(double value) {
    return std::to_string(value) + (std::signbit(value) ? " (negative)" : "");
}

}  // namespace

TEST(NearZeroSum, AgreesWithDecimalArithmeticAtEveryStep) {
    // Above 2^53 doubles no longer hold every integer: in the cases below, -two53 - 1 rounds back
    // to -2^53.
    constexpr double two53 = 9007199254740992.0;
    const Decimal half{5, -1};
    const struct {
        std::vector<Term> terms;
        const char* why;
    } cases[] = {
        {{own(1), own(2), own(-3)}, "integers cancelling to an exact zero"},
        {{own(-0.0), own(-0.0)}, "negative zeros sum to +0"},
        {{own(100), own(-1), own(1e15), own(-1e15)}, "integers with trailing zeros"},
        {{own(5), own(0.1), own(0.2), own(-0.3), own(-5)}, "fractions after integers"},
        {{own(0.1), own(0.2), own(-0.3), own(7), own(-7)}, "integers after fractions"},
        {{own(two53 - 1), own(1), own(1), own(-two53 - 1)}, "partial sums reaching past 2^53"},
        {{own(two53 - 1), own(-two53 + 1)}, "the largest integers below 2^53"},
        {{own(1e20), own(-1e20), own(3)}, "integral doubles above 2^53"},
        {{own(3), {3.0, half}, own(-3)}, "an integral double carrying a fraction"},
        {{own(3), {3.0, Decimal{4, 0}}, own(-3)}, "an integral double carrying another integer"},
        {{own(3), {3.0, Decimal{3, 0}}, {-3.0, Decimal{-30, -1}}},
         "an exact decimal written unnormalised"},
        {{own(4), {2.0, std::nullopt}, own(-6)}, "a value without a decimal ends the tracking"},
        {{own(1), own(std::numeric_limits<double>::infinity()), own(-1)},
         "an infinity has no decimal"},
        {{own(1e300), own(1e300), own(-1e300)}, "decimals beyond 128 bits end the tracking"},
    };
    for (const auto& c : cases) {
        NearZeroSum fast = NearZeroSum::for_semantics(ArithmeticSemantics::ExcelNearZero);
        DecimalRunningSum slow;
        // Comparing after every term catches a wrong intermediate state that a later term would
        // cancel out.
        for (std::size_t i = 0; i < c.terms.size(); ++i) {
            fast.add(c.terms[i].value, c.terms[i].exact);
            slow.add(c.terms[i].value, c.terms[i].exact);
            ASSERT_EQ(bits(fast.sum), bits(slow.sum)) << c.why << ", after term " << i;
            ASSERT_EQ(fast.sum, slow.sum) << c.why << ", after term " << i;
            // Tracking has to end at the same term as in the model, neither earlier nor later.
            ASSERT_EQ(fast.tracking, slow.exact.has_value()) << c.why << ", after term " << i;
            ASSERT_EQ(fast.exact(), slow.exact) << c.why << ", after term " << i;
        }
    }
    // Without the rule nothing is tracked and the float sum stands.
    NearZeroSum plain = NearZeroSum::for_semantics(ArithmeticSemantics::Ieee754);
    for (double v : {0.1, 0.2, -0.3}) plain.add(v, decimal_from_f64(v));
    EXPECT_FALSE(plain.tracking);
    EXPECT_EQ(plain.exact(), std::nullopt);
    // The expected expression adds in the same left-to-right order as the loop, so the tiny
    // rounding remainder must match exactly and isn't turned into zero.
    EXPECT_EQ(plain.sum, 0.1 + 0.2 - 0.3);
}
