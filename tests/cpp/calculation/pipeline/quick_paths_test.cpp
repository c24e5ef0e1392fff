// The quick paths of the commonest formulas (an operator on two numbers, SUM and AVERAGE
// over a few cells, IF) against the general ones. Each row of inputs holds three cells of
// one kind of edge (errors, texts, booleans, blanks, numbers with and without an exact
// decimal, numbers whose sum overflows, -0); the same formulas over it are calculated as
// written, where cells are read the quick way and plain calls go straight to their
// function, and with every argument of a call in parentheses beside a cycle elsewhere on
// the sheet, which sends each read and each call the general way. Areas on another sheet
// and whole columns are among them. The folds a sum makes once it no longer tracks exact
// decimals are checked value by value against what the float additions give.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "calculation/eval/expression/operators.hpp"
#include "calculation/functions/aggregate.hpp"
#include "calculation/pipeline/calculation_run.hpp"
#include "calculation_session_support.hpp"

namespace gridmint::calculation::pipeline {
namespace {

using namespace testing;
using store::CellKey;
using Kind = CalculationErrorKind;

// Columns A to C of each row; Sheet2 holds the same rows.
struct InputRow {
    std::vector<std::string> cells;
    const char* why;
};

const std::vector<InputRow> kRows = {
    {{"1", "2", "3"}, "stored numbers, with exact decimals"},
    {{"=1*1", "=2*1", "=3*1"}, "calculated numbers, without"},
    {{"0.1", "=0.2*1", "-0.3"}, "a calculated number between decimals: the sum stops tracking"},
    {{"=0.1*1", "0.2", "-0.3"}, "the first number without a decimal"},
    {{"1E+308", "1E+308", "1"}, "stored numbers whose sum overflows"},
    {{"=1E+308*1", "=1E+308*1", "=-1E+308*1"}, "calculated numbers whose sum overflows midway"},
    {{"=-0*1", "=-0*1", "=0*-1"}, "calculated -0"},
    {{"=1*1", "=1/0", "=NA()"}, "errors after a number"},
    {{"=NA()", "=1*1", "=1/0"}, "an error first"},
    {{"=1*1", "'2", "'abc"}, "texts, skipped in an area"},
    {{"=TRUE", "=1*1", "=FALSE"}, "booleans, skipped in an area"},
    {{"=1*1", "", "=2*1"}, "a blank cell between numbers"},
    {{"", "", ""}, "nothing but blanks"},
    {{"=\"\"", "=1*1", "=\"3\""}, "calculated texts"},
    {{"4", "=A13", "=B13*1"}, "a blank read by formulas"},
};

// The formulas of one row, in columns E onwards; `arg` writes an argument of a call.
std::vector<std::string> row_formulas(std::uint32_t row, bool general) {
    const std::string r = std::to_string(row);
    const std::string next = std::to_string(row + 1);
    auto arg = [&](const std::string& text) { return general ? "(" + text + ")" : text; };
    auto call = [&](const std::string& name, const std::vector<std::string>& args) {
        std::string text = name + "(";
        for (std::size_t i = 0; i < args.size(); ++i) text += (i ? "," : "") + arg(args[i]);
        return text + ")";
    };
    // The general way names the formula's own sheet, so that its areas are resolved as
    // references to a named sheet.
    auto area = [&](const std::string& from, const std::string& to) {
        return (general ? "Sheet1!" : "") + from + ":" + to;
    };
    const std::string a = "A" + r, b = "B" + r, c = "C" + r;
    return {
        "=" + call("SUM", {area(a, c)}),
        "=" + call("SUM", {area(a, a)}),
        "=" + call("SUM", {area(c, a)}),            // corners written the other way round
        "=" + call("SUM", {a + "*1", area(a, c)}),  // tracking ends before the area
        "=" + call("SUM", {area(a, c), area(a, c)}),
        "=" + call("SUM", {area(a, "C" + next)}),  // two rows
        "=" + call("SUM", {area("C" + next, a)}),
        "=" + call("SUM", {"Sheet2!" + a + ":" + c}),  // another sheet
        "=" + call("SUM", {a, b, c}),
        "=" + call("SUM", {area(a, c), "TRUE", "\"2\""}),
        "=" + call("AVERAGE", {area(a, c)}),
        "=" + call("AVERAGE", {a + "*1", area(a, c)}),
        "=" + a + "+" + b,
        "=" + a + "-" + c,
        "=" + a + "*" + b,
        "=" + a + "/" + b,
        "=" + a + ">" + b,
        "=" + a + "=" + b,
        "=" + a + "<=" + c,
        "=" + a + "<>" + c,
        "=" + call("IF", {a + ">" + b, c, b}),
        "=" + call("IF", {a, b + "*2"}),
    };
}

constexpr std::uint32_t kFirstFormulaColumn = 5;  // E

std::map<CellKey, StoredParts> calculated_contents(bool general) {
    std::vector<CellText> cells;
    const auto rows = static_cast<std::uint32_t>(kRows.size());
    for (std::uint32_t row = 1; row <= rows; ++row) {
        const std::string r = std::to_string(row);
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string& input = kRows[row - 1].cells[i];
            if (input.empty()) continue;
            const std::string address = std::string(1, static_cast<char>('A' + i)) + r;
            cells.push_back({address, input});
            cells.push_back({"Sheet2!" + address, input});
        }
        const auto formulas = row_formulas(row, general);
        for (std::size_t i = 0; i < formulas.size(); ++i) {
            auto at = workbook::CellAddress::create(
                row, kFirstFormulaColumn + static_cast<std::uint32_t>(i));
            cells.push_back({at.value().to_a1(), formulas[i]});
        }
    }
    // Whole columns, to the last row of the columns they span.
    const std::string whole_row = std::to_string(rows + 2);
    cells.push_back({"A" + whole_row, general ? "=SUM((A:A))" : "=SUM(A:A)"});
    cells.push_back({"B" + whole_row, general ? "=SUM((A:C))" : "=SUM(A:C)"});
    cells.push_back({"C" + whole_row, general ? "=SUM((Sheet2!B:B))" : "=SUM(Sheet2!B:B)"});
    if (general) {
        cells.push_back({"AZ1", "=AZ2"});
        cells.push_back({"AZ2", "=AZ1"});
    }
    CalculationSession session = session_of(cells);
    auto delta = calculate(session, RecalculationMode::Full);
    EXPECT_TRUE(delta) << (delta ? "" : delta.error().text());
    auto out = contents(*session.installed_calculation);
    // The cycle is only there to change the way of the others.
    std::erase_if(out, [](const auto& entry) {
        return entry.first.sheet_id == 1 && entry.first.column == 52;
    });
    return out;
}

TEST(QuickPaths, FormulasOverEdgeCellsGiveTheGeneralPathsResults) {
    const auto quick = calculated_contents(false);
    const auto general = calculated_contents(true);
    ASSERT_EQ(quick.size(), general.size());
    for (const auto& [key, parts] : general) {
        const std::string why = key.row <= kRows.size() ? kRows[key.row - 1].why : "whole columns";
        SCOPED_TRACE("row " + std::to_string(key.row) + " (" + why + ") column " +
                     std::to_string(key.column));
        auto found = quick.find(key);
        ASSERT_NE(found, quick.end());
        EXPECT_EQ(found->second, parts);
    }
    // The table means something only if its edges came out as edges.
    auto result_at = [&](std::uint32_t row, std::uint32_t column) {
        auto found = quick.find(CellKey{1, row, column});
        if (found == quick.end() || !found->second.own) return std::string("none");
        return result_text(*found->second.own);
    };
    EXPECT_EQ(result_at(2, kFirstFormulaColumn), "6");
    EXPECT_EQ(result_at(5, kFirstFormulaColumn), "#NUM!");
    EXPECT_EQ(result_at(6, kFirstFormulaColumn), "#NUM!");
    EXPECT_EQ(result_at(7, kFirstFormulaColumn), "0");
    EXPECT_EQ(result_at(8, kFirstFormulaColumn), "#DIV/0!");
    EXPECT_EQ(result_at(9, kFirstFormulaColumn), "#N/A");
    EXPECT_EQ(result_at(10, kFirstFormulaColumn), "1");
    EXPECT_EQ(result_at(10, kFirstFormulaColumn + 9), "4");  // 1 + TRUE + "2"
    EXPECT_EQ(result_at(13, kFirstFormulaColumn + 10), "#DIV/0!");
    EXPECT_EQ(result_at(2, kFirstFormulaColumn + 2), "6");  // C2:A2
    // 0.1 + 0.2 - 0.3 snaps to 0 while every term has a decimal, not once one has none.
    EXPECT_EQ(result_at(1, kFirstFormulaColumn), "6");
    EXPECT_NE(result_at(4, kFirstFormulaColumn), "0");
}

// A sum that has stopped tracking exact decimals adds each number as one float addition
// (value + sum, from +0); the other values still take the general fold. Each case gives
// the values in order with their decimals (none for NaN in `exact`) and the result.
TEST(QuickPaths, UntrackedSumsFoldAsFloatAdditions) {
    struct Value {
        EvalValue value;
        bool exact = false;
        bool direct = false;
    };
    struct Case {
        functions::AggregateKind kind;
        ArithmeticSemantics semantics;
        std::vector<Value> values;
        EvalValue want;
        const char* why;
    };
    using functions::AggregateKind;
    const auto near_zero = ArithmeticSemantics::ExcelNearZero;
    const auto ieee = ArithmeticSemantics::Ieee754;
    auto n = [](double v, bool exact = false) { return Value{EvalValue::number(v), exact}; };
    const double max = std::numeric_limits<double>::max();
    const std::vector<Case> cases = {
        {AggregateKind::Sum, near_zero, {n(1), n(2), n(3)}, EvalValue::number(6), "plain numbers"},
        {AggregateKind::Sum,
         near_zero,
         {n(0.1, true), n(0.2), n(-0.3, true)},
         EvalValue::number(((0.1 + 0.2) - 0.3)),
         "tracking ends at the second number: no snap to 0"},
        {AggregateKind::Sum,
         near_zero,
         {n(0.1, true), n(0.2, true), n(-0.3, true)},
         EvalValue::number(0),
         "every number exact: the sum snaps to 0"},
        {AggregateKind::Sum,
         ieee,
         {n(0.1, true), n(0.2, true), n(-0.3, true)},
         EvalValue::number(((0.1 + 0.2) - 0.3)),
         "no tracking at all"},
        {AggregateKind::Sum,
         near_zero,
         {n(max), n(max), n(-max)},
         EvalValue::error(Kind::Num),
         "an overflow midway stays infinite"},
        {AggregateKind::Sum,
         near_zero,
         {n(-0.0), n(-0.0)},
         EvalValue::number(0.0),
         "-0 added to +0"},
        {AggregateKind::Sum,
         near_zero,
         {n(1), {EvalValue::error(Kind::NA)}, {EvalValue::error(Kind::Div0)}},
         EvalValue::error(Kind::NA),
         "the first error decides"},
        {AggregateKind::Sum,
         near_zero,
         {n(1), {EvalValue::text("2"), false, true}, {EvalValue::logical(true), false, true}},
         EvalValue::number(4),
         "direct text and boolean count"},
        {AggregateKind::Sum,
         near_zero,
         {n(1), {EvalValue::text("2")}, {EvalValue::logical(true)}, {EvalValue::blank()}},
         EvalValue::number(1),
         "indirect text, boolean and blank do not"},
        {AggregateKind::Sum,
         near_zero,
         {n(1), {EvalValue::text("x"), false, true}, n(2)},
         EvalValue::error(Kind::Value),
         "a direct text that is no number"},
        {AggregateKind::Average,
         near_zero,
         {n(1), n(2), {EvalValue::blank()}, n(4)},
         EvalValue::number(7.0 / 3.0),
         "an average counts the numbers folded"},
        {AggregateKind::Average,
         near_zero,
         {{EvalValue::text("1")}},
         EvalValue::error(Kind::Div0),
         "an average of nothing folded"},
        {AggregateKind::Max,
         near_zero,
         {n(1), n(3), n(2)},
         EvalValue::number(3),
         "other folds keep their own way"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        functions::AggregateFold fold(c.kind, c.semantics);
        for (const Value& v : c.values) {
            std::optional<Decimal> exact;
            if (v.exact) exact = decimal_from_f64(v.value.as_number());
            if (!fold.add(v.value, exact, v.direct)) break;
        }
        const EvalValue got = fold.result();
        if (c.want.is_number() && got.is_number()) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.as_number()),
                      std::bit_cast<std::uint64_t>(c.want.as_number()))
                << got.as_number() << " for " << c.want.as_number();
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
}

// Two numbers meet an operator without the general conversions, and +, - and * in line;
// the general operator must agree for every pair of a table that includes both zeros, NaN,
// the infinities and the extremes.
TEST(QuickPaths, OperatorsOnTwoNumbersMatchTheValueOperator) {
    using B = BinaryOperator;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> numbers = {0.0, -0.0, 1, -2.5, 1e308, -1e308, 5e-324, inf, -inf, nan};
    for (int o = static_cast<int>(B::Add); o <= static_cast<int>(B::Ge); ++o) {
        const B op = static_cast<B>(o);
        if (op == B::Power || op == B::Concat) continue;
        for (double a : numbers) {
            for (double b : numbers) {
                SCOPED_TRACE("operator " + std::to_string(o) + " on " + std::to_string(a) +
                             " and " + std::to_string(b));
                auto quick = eval::expression::apply_binary_to_numbers(op, a, b);
                ASSERT_TRUE(quick);
                EvalValue general = eval::expression::apply_binary_operator(
                    op, EvalValue::number(a), EvalValue::number(b), 32767, {});
                if (quick->is_number() && general.is_number()) {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(quick->as_number()),
                              std::bit_cast<std::uint64_t>(general.as_number()));
                } else {
                    EXPECT_EQ(*quick, general);
                }
                // +, - and * answer in line exactly when the result is a finite number.
                auto finite = eval::expression::finite_arithmetic(op, a, b);
                const bool arithmetic = op == B::Add || op == B::Subtract || op == B::Multiply;
                EXPECT_EQ(finite.has_value(), arithmetic && general.is_number());
                if (finite && general.is_number()) {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(*finite),
                              std::bit_cast<std::uint64_t>(general.as_number()));
                }
            }
        }
    }
}

}  // namespace
}  // namespace gridmint::calculation::pipeline
