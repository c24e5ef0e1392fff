#include "calculation/eval/lookup_index.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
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

// The tallies of text bytes, non-empty texts and empty texts or blanks over any run of
// positions are what counting the cells gives: runs within a block of the kept block
// tallies and across blocks, from either end, in a line of ASCII texts and in one where
// a text's bytes are not its lower-cased scalars.
TEST(LookupLineIndex, TalliesOverAnyRunCountTheCells) {
    const std::vector<std::string> texts = {"ab", "AB", "", "key12", "straße", "ǅx", "Σ"};
    for (const bool ascii : {true, false}) {
        std::mt19937 random(ascii ? 5 : 6);
        std::vector<CellTally> cells(301);  // what each position adds, blank unless set
        auto sheet = wt::new_sheet(1, "Sheet1");
        for (std::uint32_t row = 1; row <= 301; ++row) {
            const auto draw = random() % 6;
            CellTally& cell = cells[row - 1];
            if (draw == 0) {
                cell.empty_or_blank = 1;  // left blank
            } else if (draw == 1) {
                sheet.set_cell(row, 1, wt::number(row % 7), {});
            } else if (draw == 2) {
                sheet.set_cell(row, 1, wt::error(workbook::ErrorValue::NA), {});
            } else {
                // The non-ASCII texts come in the second half of the line only.
                const std::size_t pick = random() % (ascii || row < 150 ? 4 : texts.size());
                sheet.set_cell(row, 1, wt::text(texts[pick]), {});
                cell.text_bytes = texts[pick].size();
                (texts[pick].empty() ? cell.empty_or_blank : cell.nonempty_texts) = 1;
            }
        }
        Calculation calculation(wt::build({std::move(sheet)}));
        auto index = calculation.index_after(1, {0, 1, 1, 301, true});
        ASSERT_TRUE(index && *index != nullptr);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs = {
            {0, 0},   {0, 1},   {63, 64},  {0, 64},    {1, 63},    {0, 301},  {64, 128},
            {30, 34}, {31, 97}, {33, 161}, {100, 300}, {128, 301}, {290, 301}};
        for (int i = 0; i < 200; ++i) {
            const std::uint32_t begin = random() % 302;
            runs.emplace_back(begin, begin + random() % (302 - begin));
        }
        for (const auto& [begin, end] : runs) {
            CellTally expected;
            for (std::uint32_t p = begin; p < end; ++p) {
                expected.text_bytes += cells[p].text_bytes;
                expected.nonempty_texts += cells[p].nonempty_texts;
                expected.empty_or_blank += cells[p].empty_or_blank;
            }
            const CellTally tally = (*index)->tally(begin, end);
            EXPECT_EQ(tally.text_bytes, expected.text_bytes) << begin << ".." << end;
            EXPECT_EQ(tally.nonempty_texts, expected.nonempty_texts) << begin << ".." << end;
            EXPECT_EQ(tally.empty_or_blank, expected.empty_or_blank) << begin << ".." << end;
        }
    }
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
