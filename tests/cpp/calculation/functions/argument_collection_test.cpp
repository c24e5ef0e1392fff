#include "calculation/functions/argument_collection.hpp"

#include <gtest/gtest.h>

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
    sheet.set_cell(1, 1, wt::text("4"), {});
    sheet.set_cell(2, 1, wb::CellContent::literal(wb::CellValue::logical(true)), {});
    sheet.set_cell(3, 1, wt::number(5), {});
    sheet.set_cell(4, 1, wb::CellContent::literal(wb::CellValue::error(wb::ErrorValue::NA)), {});
    for (std::uint32_t row = 1; row <= 10; ++row) sheet.set_cell(row, 2, wt::number(row), {});
    std::vector<wb::Sheet> sheets;
    sheets.push_back(std::move(sheet));
    for (std::uint32_t id : {2u, 3u}) {
        wb::Sheet other = wt::new_sheet(id, "Sheet" + std::to_string(id));
        for (std::uint32_t row = 1; row <= 2; ++row)
            for (std::uint32_t column = 1; column <= 2; ++column)
                other.set_cell(row, column, wt::number((row - 1) * 2 + column + (id - 2) * 10), {});
        sheets.push_back(std::move(other));
    }
    return wt::build(std::move(sheets));
}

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
        parsed = std::move(*result);
        return parsed->expr.get_if<expr::Call>()->args;
    }
    EvaluationFrame frame() {
        counters = {};
        EvaluationFrame f;
        f.counters = &counters;
        f.row = 20;
        f.column = 20;
        return f;
    }
    std::expected<std::vector<double>, Kind> numbers(const std::string& formula,
                                                     SheetSpanPolicy policy = SheetSpanPolicy::SpanUnsupported) {
        auto args = arguments(formula);
        return collect_numeric_arguments(context, frame(), args, policy);
    }
};

using Numbers = std::expected<std::vector<double>, Kind>;

TEST(ArgumentCollection, NumericArguments) {
    Collector c;
    struct Case {
        std::string formula;
        Numbers expected;
    };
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

TEST(ArgumentCollection, ReferencesOverSeveralSheetsFollowThePolicy) {
    Collector c;
    const std::string formula = "MEDIAN(Sheet2:Sheet3!A1:B2,B1)";
    EXPECT_EQ(c.numbers(formula, SheetSpanPolicy::SpanAccepted),
              (Numbers{std::vector<double>{1, 2, 3, 4, 11, 12, 13, 14, 1}}));
    EXPECT_EQ(c.numbers(formula), Numbers{std::unexpected(Kind::Unsupported)});
    EXPECT_EQ(c.numbers(formula, SheetSpanPolicy::SpanRefError), Numbers{std::unexpected(Kind::Ref)});
    EXPECT_EQ(c.numbers("MEDIAN(Sheet2:Sheet2!A1:B1)"), (Numbers{std::vector<double>{1, 2}}));  // one sheet
}

TEST(ArgumentCollection, ValuesAreMarkedDirectOrIndirectAndSingleCell) {
    Collector c;
    // 1 | B1 | {1,2} | {3} | B1:B2*1 | B1:B2 | (B3,B4:B4) | OFFSET(B1,0,0) | Sheet2:Sheet3!A1
    auto args = c.arguments("MEDIAN(1,B1,{1,2},{3},B1:B2*1,B1:B2,(B3,B4:B4),OFFSET(B1,0,0),Sheet2:Sheet3!A1)");
    auto values = collect_argument_values(c.context, c.frame(), args, SheetSpanPolicy::SpanAccepted);
    ASSERT_TRUE(values.has_value());
    std::vector<bool> indirect, single;
    for (const auto& v : *values) {
        indirect.push_back(v.indirect);
        single.push_back(v.single_cell);
    }
    EXPECT_EQ(indirect, (std::vector<bool>{false, true, true, true, false, true, true, true, true, true, true, true,
                                           true, true}));
    EXPECT_EQ(single, (std::vector<bool>{false, true, false, false, false, false, false, false, false, true, true, true,
                                         true, true}));
}

TEST(ArgumentCollection, ValueBudget) {
    Collector c;
    c.context.options.limits.max_array_cells = 5;
    EXPECT_EQ(c.numbers("MEDIAN(B1:B3,B4:B5)"), (Numbers{std::vector<double>{1, 2, 3, 4, 5}}));
    EXPECT_EQ(c.numbers("MEDIAN(B1:B3,B4:B5,1)"), Numbers{std::unexpected(resource_limit(CalculationLimitKind::ArrayCells))});
    EXPECT_EQ(c.numbers("MEDIAN(B1:B6)"), Numbers{std::unexpected(resource_limit(CalculationLimitKind::ArrayCells))});
}

}  // namespace
