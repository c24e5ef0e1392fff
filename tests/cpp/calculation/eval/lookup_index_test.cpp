#include "calculation/eval/lookup_index.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "calculation/eval/lookup_index_results.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace gridmint::calculation::eval {
namespace {

namespace wt = gridmint::workbook::testing;
using Kind = CalculationErrorKind;

// Sheet1 with A1:A<rows> holding distinct short texts, and whatever `extra` adds.
workbook::WorkbookModel keyed_column(std::uint32_t rows,
                                     const std::function<void(workbook::Sheet&)>& extra = {}) {
    auto sheet = wt::new_sheet(1, "Sheet1");
    for (std::uint32_t row = 1; row <= rows; ++row)
        sheet.set_cell(row, 1, wt::text("k" + std::to_string(row)), {});
    if (extra) extra(sheet);
    return wt::build({std::move(sheet)});
}

struct Calculation {
    workbook::WorkbookModel model;
    EvaluationContext context;

    explicit Calculation(workbook::WorkbookModel built) : model(std::move(built)) {
        context.workbook = &model;
    }

    // The index a lookup into the line gets after `lookups` earlier lookups into it.
    std::expected<LineIndex*, Kind> index_after(
        std::uint32_t lookups, const LookupLine& line,
        CancellationCheck check = CancellationCheck::never()) {
        for (std::uint32_t i = 0; i < lookups; ++i) (void)lookup_line_index(context, check, line);
        return lookup_line_index(context, check, line);
    }
};

void add_spill(EvaluationContext& context, runtime::CellRange range) {
    context.spill_ranges.push_back(
        {CellKey{0, range.start_row, range.start_column}, 0, range, false, true});
    context.spill_index.rebuild(context.spill_ranges);
}

TEST(LookupLineIndex, IsBuiltOnTheSecondLookupIntoALineThatCannotChange) {
    Calculation calculation(keyed_column(20));
    const LookupLine line{0, 1, 1, 20, true};
    auto first = lookup_line_index(calculation.context, CancellationCheck::never(), line);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, nullptr);  // a line searched once costs its scan
    auto second = lookup_line_index(calculation.context, CancellationCheck::never(), line);
    ASSERT_TRUE(second && *second != nullptr);
    EXPECT_EQ(lookup_line_index(calculation.context, CancellationCheck::never(), line), *second);
}

// Lines whose cells may read otherwise later in the run, or whose index would exceed the
// memory bound, are scanned.
TEST(LookupLineIndex, LinesThatMayChangeOrAreTooLargeAreScanned) {
    const LookupLine line{0, 1, 2, 19, true};  // A2:A20
    struct Case {
        std::string why;
        std::function<workbook::WorkbookModel()> model;
        std::function<void(EvaluationContext&)> prepare;
    };
    const std::vector<Case> cases = {
        {"a formula cell of a full run",
         [] { return keyed_column(20, [](auto& s) { s.set_cell(7, 1, wt::formula("1"), {}); }); },
         {}},
        {"a legacy array anchored above the line fills cells of it",
         [] {
             return keyed_column(20, [](workbook::Sheet& s) {
                 auto range = workbook::CellRange::create(wt::at(1, 1), wt::at(3, 1)).value();
                 s.set_cell(
                     1, 1,
                     wt::formula("{1;2;3}", workbook::formula_metadata::LegacyArray{range, false}),
                     {});
             });
         },
         {}},
        {"a spill range of the run covers a cell", [] { return keyed_column(20); },
         [](EvaluationContext& c) {
             add_spill(c, {20, 1, 22, 3});
         }},
        {"a result of the run lies in the line", [] { return keyed_column(20); },
         [](EvaluationContext& c) {
             c.results.insert_or_assign(CellKey{0, 3, 1}, EvalValue::number(1));
         }},
        {"the dependency-edge limit is exhausted", [] { return keyed_column(20); },
         [](EvaluationContext& c) { c.edge_limit_exceeded = true; }},
        {"long texts exceed the memory bound of max_array_cells",
         [] {
             return keyed_column(20, [](workbook::Sheet& s) {
                 for (std::uint32_t row = 1; row <= 20; ++row)
                     s.set_cell(row, 1, wt::text(std::string(200, static_cast<char>('a' + row))),
                                {});
             });
         },
         [](EvaluationContext& c) { c.options.limits.max_array_cells = 19; }},
    };
    for (const Case& c : cases) {
        Calculation calculation(c.model());
        if (c.prepare) c.prepare(calculation.context);
        auto index = calculation.index_after(1, line);
        ASSERT_TRUE(index) << c.why;
        EXPECT_EQ(*index, nullptr) << c.why;
    }
    // The same bound holds short texts.
    Calculation short_texts(keyed_column(20));
    short_texts.context.options.limits.max_array_cells = 19;
    auto index = short_texts.index_after(1, line);
    ASSERT_TRUE(index);
    EXPECT_NE(*index, nullptr);
}

TEST(LookupLineIndex, ASpillPlacedOverTheLineLaterDropsItsIndex) {
    Calculation calculation(keyed_column(20));
    const LookupLine line{0, 1, 1, 20, true};
    auto built = calculation.index_after(1, line);
    ASSERT_TRUE(built && *built != nullptr);
    add_spill(calculation.context, {12, 1, 12, 1});
    auto after = calculation.index_after(0, line);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, nullptr);
}

TEST(LookupLineIndex, CancellationStopsTheBuild) {
    Calculation calculation(keyed_column(600));
    const LookupLine line{0, 1, 1, 600, true};
    const auto yes = [] { return true; };
    auto stopped = calculation.index_after(1, line, CancellationCheck::from(yes));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), resource_limit(CalculationLimitKind::FunctionIterations));
    // Nothing half-built stays: the next lookup builds the index.
    auto built = calculation.index_after(0, line);
    ASSERT_TRUE(built);
    EXPECT_NE(*built, nullptr);
}

// A line holding formula cells is scanned until each of them has a result of the run, then
// indexed from those results; a new result of one of its cells drops the index (a cell
// outside the line does not), the next lookup reads the line again, and a line whose
// index was dropped twice is scanned for the rest of the run. Such an index is never
// kept for the next calculation.
TEST(LookupLineIndex, FormulaCellsAreIndexedFromTheirResultsUntilOneChanges) {
    Calculation calculation(keyed_column(20, [](workbook::Sheet& s) {
        s.set_cell(7, 1, wt::formula("5"), {});
        s.set_cell(9, 1, wt::formula("\"k9\""), {});
    }));
    EvaluationContext& context = calculation.context;
    const LookupLine line{0, 1, 1, 20, true};
    auto set_result = [&](std::uint32_t row, std::uint32_t column, EvalValue value) {
        context.results.insert_or_assign(CellKey{0, row, column}, std::move(value));
        forget_line_indexes_at(context, CellKey{0, row, column});
    };
    auto first_equal = [](LineIndex* index, double number) {
        return index->equal_cells(EvalValue::number(number), true).value().first;
    };

    ASSERT_EQ(calculation.index_after(1, line).value(), nullptr);
    set_result(7, 1, EvalValue::number(5));
    ASSERT_EQ(calculation.index_after(0, line).value(), nullptr);  // A9 has no result yet
    set_result(9, 1, EvalValue::text("k9"));
    LineIndex* built = calculation.index_after(0, line).value();
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(first_equal(built, 5), 6u);
    EXPECT_EQ(context.lookup_indexes.keep(context), nullptr);

    set_result(7, 2, EvalValue::number(6));
    set_result(21, 1, EvalValue::number(6));
    EXPECT_EQ(calculation.index_after(0, line).value(), built);

    set_result(7, 1, EvalValue::number(6));
    LineIndex* rebuilt = calculation.index_after(0, line).value();
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(first_equal(rebuilt, 5), no_position);
    EXPECT_EQ(first_equal(rebuilt, 6), 6u);

    forget_line_indexes_of_results(context);
    EXPECT_EQ(calculation.index_after(1, line).value(), nullptr);
}

}  // namespace
}  // namespace gridmint::calculation::eval
