/*
 * Tests resizing and renaming of tables, where one operation has to keep the table definition, its
 * cells and the formulas that refer to it in step. The helpers build a table named Sales together
 * with matching header, data and totals cells, so that a test can vary one property through
 * SalesOptions. Resize tests give the first and last data row and check where the header and
 * totals rows go, which cells are filled or cleared, and what is refused. Rename tests follow a
 * new name into structured references and header cells. Refusals are checked by error kind, in
 * some cases along with the budget used.
 */
#include "draft/batch/table_edit.hpp"

#include <gtest/gtest.h>

#include "draft/batch/batch_fixtures.hpp"

namespace gridmint::draft::batch {
namespace {

using namespace testing;

// Sales (id 7) on Sheet1 (id 1): header row 1 (Qty, Amount), data rows 2 to 5, totals row
// 6. Qty has the totals label "Total"; Amount the calculated formula [@Qty]*2 and a sum.
struct SalesOptions {
    // When false, the Amount column has no formula in the definition and no cells in its data
    // rows.
    bool calculated = true;
    // When empty, Amount has neither a totals function nor a totals cell, while Qty keeps its
    // label.
    std::optional<workbook::TotalsRowFunction> amount_total = workbook::TotalsRowFunction::Sum;
    bool totals = true;
    // The row of the header. Data follows in the four rows below it, and the totals row, if there
    // is one, comes after that.
    std::uint32_t first_row = 1;
};

// Builds the definition through validate_table_layout, so a range that does not fit the row counts
// fails in the helper and not later in a test.
workbook::Table sales_table(const SalesOptions& options) {
    std::vector<workbook::TableColumn> columns = {column(1, "Qty"), column(2, "Amount")};
    if (options.totals) {
        columns[0].totals_row_label = std::make_shared<const std::string>("Total");
        columns[1].totals_row_function = options.amount_total;
    }
    if (options.calculated)
        columns[1].calculated_column_formula = workbook::TableFormula{"[@Qty]*2", false};
    // With the defaults this gives 1 + 4 + 1 = 6; without totals, and with first_row 3, it gives 3
    // + 4 = 7.
    const std::uint32_t last = options.first_row + 4 + (options.totals ? 1 : 0);
    return workbook::validate_table_layout(table_id(7), name("Sales"), name("Sales"),
                                           rect(options.first_row, 1, last, 2), 1,
                                           options.totals ? 1 : 0, std::move(columns))
        .value();
}

// Writes the cells that sales_table describes. Both take the same options, because a resize
// compares the definition with the cells and would see a mismatch as content in its way.
workbook::Sheet sales_sheet(const SalesOptions& options = {}) {
    auto sheet = new_sheet(1, "Sheet1");
    const std::uint32_t top = options.first_row;
    sheet.set_cell(top, 1, text("Qty"), {});
    sheet.set_cell(top, 2, text("Amount"), {});
    for (std::uint32_t row = top + 1; row <= top + 4; ++row) {
        // Qty holds its own row number, so a value shows which row it came from.
        sheet.set_cell(row, 1, number(row), {});
        if (options.calculated) sheet.set_cell(row, 2, formula("[@Qty]*2"), {});
    }
    if (options.totals) {
        sheet.set_cell(top + 5, 1, text("Total"), {});
        // The growing and shrinking tests expect this same text in the new totals row, so the
        // moved cell can be compared with the old one.
        if (options.amount_total) sheet.set_cell(top + 5, 2, formula("SUBTOTAL(109,[Amount])"), {});
    }
    sheet.set_tables({sales_table(options)});
    return sheet;
}

WorkbookDraft sales_draft(const SalesOptions& options = {}) {
    return draft_of({sales_sheet(options)});
}

// Takes the first table on Sheet1, so Sales has to be set first when a sheet has more. The
// reference points into the draft's present workbook and should be taken again after a batch.
const workbook::Table& sales_of(const WorkbookDraft& draft) {
    return sheet_of(draft, 1).tables()[0];
}

TEST(TableResize, RefusalsAndTheUnchangedResize) {
    WorkbookDraft draft = sales_draft();
    // The operation names the table, then the first and last data row. Header and totals rows are
    // not part of these numbers, so 2 to 5 is the present layout.
    auto same = run(draft, {op::ResizeTableRows{7, 2, 5}});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->result_revision, same->base_revision);

    struct Refusal {
        op::ResizeTableRows resize;
        WorkbookModelErrorKind kind;
    };
    // In turn: the last row lies before the first; no table has id 8; data from row 1 leaves no
    // row above for the header; data down to the last sheet row leaves none below for the totals.
    const std::vector<Refusal> refusals = {
        {{7, 10, 9}, WorkbookModelErrorKind::TableDataRowsReversed},
        {{8, 2, 9}, WorkbookModelErrorKind::UnknownTableId},
        {{7, 1, 9}, WorkbookModelErrorKind::TableResizeHeaderUnderflow},
        {{7, 2, workbook::MAX_ROW}, WorkbookModelErrorKind::UnsupportedTableAuthoringMetadata},
    };
    // The cases can share one draft because a refused batch leaves it unchanged.
    for (const Refusal& refusal : refusals) {
        auto failed = run(draft, {refusal.resize});
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(model_kind(failed.error()), refusal.kind);
    }
    auto underflow = run(draft, {op::ResizeTableRows{7, 1, 9}});
    // The error tells how many header rows had to fit above the data: one is needed, and row 1 has
    // zero above it.
    EXPECT_EQ(model_error_of(underflow.error()).number("header_row_count"), 1u);
}

TEST(TableResize, GrowingMovesTheTotalsRowAndLeavesNoStaleTotalsInTheData) {
    WorkbookDraft draft = sales_draft();
    auto outcome = run(draft, {op::ResizeTableRows{7, 2, 8}});
    ASSERT_TRUE(outcome.has_value()) << model_error_of(outcome.error()).text();
    // Data now ends at row 8, so the totals row moves from 6 to 9 and the range runs from the
    // header in row 1 to row 9.
    EXPECT_EQ(sales_of(draft).range, rect(1, 1, 9, 2));
    EXPECT_EQ(value_at(draft, 1, 9, 1), CellValue::text("Total"));
    EXPECT_EQ(formula_at(draft, 1, 9, 2), "SUBTOTAL(109,[Amount])");
    EXPECT_EQ(formula_at(draft, 1, 7, 2), "[@Qty]*2");
    EXPECT_EQ(formula_at(draft, 1, 8, 2), "[@Qty]*2");
    // Qty has no calculated formula, so its new data rows get no cell at all.
    EXPECT_EQ(sheet_of(draft, 1).cell(7, 1), nullptr);
    // The old totals row is a data row now: the label is cleared and the calculated
    // column replaces the SUBTOTAL, which would otherwise sum its own column.
    EXPECT_EQ(sheet_of(draft, 1).cell(6, 1), nullptr);
    EXPECT_EQ(formula_at(draft, 1, 6, 2), "[@Qty]*2");
    EXPECT_EQ(draft.edited_cells.mark({1, 6, 1}), EditMark::Removed);
    // The header stays as it was and is not rewritten.
    EXPECT_EQ(value_at(draft, 1, 1, 2), CellValue::text("Amount"));
    EXPECT_FALSE(draft.edited_cells.mark({1, 1, 2}).has_value());
    // The outcome lists the tables changed by this batch, and the draft keeps its own list of
    // edited tables.
    EXPECT_EQ(outcome->changed_table_ids, (std::vector<std::uint32_t>{7}));
    EXPECT_EQ(draft.edited_table_ids.to_vector(), (std::vector<std::uint32_t>{7}));
    EXPECT_TRUE(outcome->topology_changed);
}

TEST(TableResize, ShrinkingLeavesNoTotalsOutsideTheTable) {
    SalesOptions options;
    // With no calculated cells and with A4 and A5 removed, rows 4 and 5 are empty. The totals row
    // can then move up to row 4 without meeting data.
    options.calculated = false;
    auto sheet = sales_sheet(options);
    sheet.remove_cell(4, 1);
    sheet.remove_cell(5, 1);
    WorkbookDraft draft = draft_of({std::move(sheet)});
    auto outcome = run(draft, {op::ResizeTableRows{7, 2, 3}});
    ASSERT_TRUE(outcome.has_value()) << model_error_of(outcome.error()).text();
    EXPECT_EQ(sales_of(draft).range, rect(1, 1, 4, 2));
    EXPECT_EQ(value_at(draft, 1, 4, 1), CellValue::text("Total"));
    EXPECT_EQ(formula_at(draft, 1, 4, 2), "SUBTOTAL(109,[Amount])");
    // The old totals in row 6 now lie below the table, so both cells have to go, or a second label
    // and sum would remain on the sheet.
    EXPECT_EQ(sheet_of(draft, 1).cell(6, 1), nullptr);
    EXPECT_EQ(sheet_of(draft, 1).cell(6, 2), nullptr);
}

TEST(TableResize, GrowingUpwardWritesTheNewHeaderAndKeepsTheOldOne) {
    SalesOptions options;
    options.totals = false;
    options.first_row = 3;
    WorkbookDraft draft = sales_draft(options);  // header 3, data 4 to 7
    // The first data row moves from 4 to 3, so the header has to move from 3 to 2.
    auto outcome = run(draft, {op::ResizeTableRows{7, 3, 7}});
    ASSERT_TRUE(outcome.has_value()) << model_error_of(outcome.error()).text();
    EXPECT_EQ(sales_of(draft).range, rect(2, 1, 7, 2));
    EXPECT_EQ(value_at(draft, 1, 2, 1), CellValue::text("Qty"));
    EXPECT_EQ(value_at(draft, 1, 2, 2), CellValue::text("Amount"));
    EXPECT_EQ(value_at(draft, 1, 3, 2), CellValue::text("Amount"));  // old header, now data
    // Just the two new header cells are written. B3 keeps the old header text although Amount is a
    // calculated column, unlike an old totals row, which is replaced by the formula.
    EXPECT_EQ(outcome->changed_cells, (std::vector<SheetCell>{{1, 2, 1}, {1, 2, 2}}));
}

TEST(TableResize, CellsInTheWayAreCheckedBeforeAnythingIsWritten) {
    auto sheet = sales_sheet();
    // Growing to row 8 needs the calculated formula in B8, where this number stands. It is refused
    // instead of being overwritten.
    sheet.set_cell(8, 2, number(5), {});
    WorkbookDraft collides = draft_of({sheet});
    auto failed = run(collides, {op::ResizeTableRows{7, 2, 8}});
    ASSERT_FALSE(failed.has_value());
    const auto& error = model_error_of(failed.error());
    EXPECT_EQ(error.kind(), WorkbookModelErrorKind::TableMaterializationCollision);
    // The error gives the place of the blocking cell, so that a user can find it.
    EXPECT_EQ(error.number("row"), 8u);
    EXPECT_EQ(error.number("column"), 2u);

    // The same formula already in place passes and is left untouched.
    auto prepared = sales_sheet();
    // The cell holds just what the resize would write, so it is no obstacle.
    prepared.set_cell(8, 2, formula("[@Qty]*2"), {});
    WorkbookDraft draft = draft_of({prepared});
    auto outcome = run(draft, {op::ResizeTableRows{7, 2, 8}});
    ASSERT_TRUE(outcome.has_value());
    // B8 has no edit mark, as it was correct already, while B7 was filled by the resize and has
    // one.
    EXPECT_FALSE(draft.edited_cells.mark({1, 8, 2}).has_value());
    EXPECT_TRUE(draft.edited_cells.mark({1, 7, 2}).has_value());
}

TEST(TableResize, TheBudgetCountsEveryMaterializedCell) {
    // Growing to 2..8: two totals cells, and the calculated column in rows 6, 7 and 8.
    struct BudgetCase {
        std::optional<workbook::TotalsRowFunction> amount_total;
        std::uint64_t cells;
    };
    // With Sum the count is the label, the sum and three calculated cells, 5 in total. Without a
    // function the sum drops out and 4 remain.
    const std::vector<BudgetCase> cases = {
        {workbook::TotalsRowFunction::Sum, 5},
        {std::nullopt, 4},  // no totals function: no totals cell, no budget unit
    };
    for (const BudgetCase& c : cases) {
        SalesOptions options;
        options.amount_total = c.amount_total;
        WorkbookDraft exact = sales_draft(options);
        Budgets enough;
        // The limit is inclusive: a budget equal to the number of cells is enough, and the one
        // below, smaller by one, is not.
        enough.materialization.limit = c.cells;
        ASSERT_TRUE(run(exact, {op::ResizeTableRows{7, 2, 8}}, enough).has_value());
        // The totals cell has to be there exactly when the table has a function, so both sides of
        // the comparison are true or both are false.
        EXPECT_EQ(formula_at(exact, 1, 9, 2) != "",
                  c.amount_total == workbook::TotalsRowFunction::Sum);

        WorkbookDraft short_of = sales_draft(options);
        Budgets tight;
        tight.materialization.limit = c.cells - 1;
        auto failed = run(short_of, {op::ResizeTableRows{7, 2, 8}}, tight);
        ASSERT_FALSE(failed.has_value());
        const auto& limit = std::get<materialization_error::LimitExceeded>(
            std::get<MaterializationFailure>(failed.error()));
        EXPECT_EQ(limit.limit, c.cells - 1);
        // The failure reports the limit and the count that went past it, for example 4 and 5 in
        // the case with Sum.
        EXPECT_EQ(limit.actual, c.cells);
    }
}

TEST(TableResize, OverlapsAndMultiRowHeadersAreRefused) {
    auto sheet = sales_sheet();
    auto other = table(3, "Other", rect(10, 1, 12, 2));
    sheet.set_tables({sales_table({}), other});
    WorkbookDraft draft = draft_of({sheet});
    // Data to row 10 puts the totals in row 11, so Sales would cover rows 1 to 11 and run into
    // Other, which starts at row 10.
    auto overlap = run(draft, {op::ResizeTableRows{7, 2, 10}});
    ASSERT_FALSE(overlap.has_value());
    const auto& error = model_error_of(overlap.error());
    EXPECT_EQ(error.kind(), WorkbookModelErrorKind::OverlappingTables);
    // The lower table id comes first, although Sales stands first on the sheet and is the table
    // being resized.
    EXPECT_EQ(error.number("first_table_id"), 3u);
    EXPECT_EQ(error.number("second_table_id"), 7u);

    // A table with two header rows, 1 and 2, and data in rows 3 to 6.
    auto tall = new_sheet(1, "Sheet1");
    tall.set_tables({workbook::validate_table_layout(table_id(4), name("Tall"), name("Tall"),
                                                     rect(1, 1, 6, 1), 2, 0, {column(1, "A")})
                         .value()});
    WorkbookDraft tall_draft = draft_of({tall});
    // Asking for the present rows passes, because nothing would change. The refusal concerns a
    // real resize of such a table.
    EXPECT_TRUE(run(tall_draft, {op::ResizeTableRows{4, 3, 6}}).has_value());
    auto moved = run(tall_draft, {op::ResizeTableRows{4, 3, 8}});
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(model_kind(moved.error()), WorkbookModelErrorKind::UnsupportedTableAuthoringMetadata);
}

TEST(TableResize, SortConditionsFollowTheDataRows) {
    auto condition = [](workbook::CellRange range) {
        workbook::SortCondition c{range};
        return c;
    };
    struct SortCase {
        const char* why;
        workbook::CellRange condition;
        std::optional<workbook::CellRange> moved;  // none: the resize is refused
    };
    // Data rows 2 to 5 grow to 2 to 8.
    const std::vector<SortCase> cases = {
        {"all data rows of one column", rect(2, 2, 5, 2), rect(2, 2, 8, 2)},
        {"some rows across all columns keep their offset", rect(3, 1, 4, 2), rect(3, 1, 4, 2)},
        {"some rows of one column", rect(3, 2, 4, 2), std::nullopt},
    };
    for (const SortCase& c : cases) {
        SCOPED_TRACE(c.why);
        auto sheet = sales_sheet();
        auto sales = sales_table({});
        // The sort covers the data rows alone, while the filter below also takes in the header.
        // Neither includes the totals row, so after growing to row 8 both end there and not at 9.
        workbook::SortState sort{rect(2, 1, 5, 2)};
        sort.conditions.push_back(condition(c.condition));
        sales.sort_state = sort;
        sales.auto_filter = workbook::AutoFilter{rect(1, 1, 5, 2)};
        sheet.set_tables({sales});
        WorkbookDraft draft = draft_of({sheet});
        auto outcome = run(draft, {op::ResizeTableRows{7, 2, 8}});
        if (!c.moved) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(model_kind(outcome.error()),
                      WorkbookModelErrorKind::UnsupportedTableAuthoringMetadata);
            continue;
        }
        ASSERT_TRUE(outcome.has_value()) << model_error_of(outcome.error()).text();
        const auto& moved = *sales_of(draft).sort_state;
        EXPECT_EQ(moved.range, rect(2, 1, 8, 2));
        EXPECT_EQ(moved.conditions[0].range, *c.moved);
        EXPECT_EQ(sales_of(draft).auto_filter->range, rect(1, 1, 8, 2));  // header and data rows
    }
}

TEST(TableRename, RenamesTablesWithTheirStructuredReferences) {
    auto sheet = sales_sheet();
    auto report = new_sheet(2, "Report");
    report.set_cell(1, 1, formula("SUM(Sales[Amount])"), {});
    WorkbookDraft draft = draft_of({sheet, report});
    // The operation takes the new name and its folded key. The spelling is the same as now, so
    // nothing changes.
    auto same = run(draft, {op::RenameTable{7, "Sales", "sales"}});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->result_revision, same->base_revision);

    // The key stays "sales", but the new spelling makes this a real rename, which also reaches the
    // formula on the Report sheet.
    auto renamed = run(draft, {op::RenameTable{7, "SALES", "sales"}});
    ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ(formula_at(draft, 2, 1, 1), "SUM(SALES[Amount])");
    EXPECT_EQ(sales_of(draft).name.text, "SALES");
    // Both the name and the display name take the new text.
    EXPECT_EQ(sales_of(draft).display_name.text, "SALES");
    EXPECT_TRUE(draft.workbook_structure_edited);

    // A name that reads as a cell address could not be told from a reference in a formula, so it
    // is refused.
    auto bad = run(draft, {op::RenameTable{7, "A1", "a1"}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(model_kind(bad.error()), WorkbookModelErrorKind::TableNameReferenceConflict);

    auto other_sheet = new_sheet(3, "Other");
    other_sheet.set_tables({table(9, "Costs", rect(1, 1, 3, 1))});
    // The two tables stand on different sheets, which shows that table names have to be unique
    // across the workbook.
    WorkbookDraft two = draft_of({sales_sheet(), other_sheet});
    auto clash = run(two, {op::RenameTable{9, "Sales", "sales"}});
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(model_kind(clash.error()), WorkbookModelErrorKind::DuplicateTableDisplayName);
}

TEST(TableRename, ColumnRenamesRewriteTheHeaderCell) {
    WorkbookDraft draft = sales_draft();
    // The numbers are the table id and the column id. A change of case is enough to rewrite the
    // definition, the header cell and the formulas.
    auto cased = run(draft, {op::RenameTableColumn{7, 2, "amount"}});
    ASSERT_TRUE(cased.has_value());
    EXPECT_EQ(value_at(draft, 1, 1, 2), CellValue::text("amount"));
    EXPECT_EQ(sales_of(draft).columns[1].name, "amount");
    // The totals cell names no table, but it lies inside Sales, so its unqualified [Amount] is
    // rewritten.
    EXPECT_EQ(formula_at(draft, 1, 6, 2), "SUBTOTAL(109,[amount])");
    EXPECT_TRUE(draft.edited_cells.mark({1, 1, 2}).has_value());

    // QTY and the existing Qty differ in case alone, which does not make them distinct column
    // names.
    auto duplicate = run(draft, {op::RenameTableColumn{7, 2, "QTY"}});
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(model_kind(duplicate.error()), WorkbookModelErrorKind::DuplicateTableColumnName);
    auto unknown = run(draft, {op::RenameTableColumn{7, 9, "X"}});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(model_kind(unknown.error()), WorkbookModelErrorKind::UnknownTableColumnId);
}

// A header cell that holds neither the old name nor the new one belongs to content the rename must
// not overwrite. A missing cell is filled, and one with the new name is accepted as it is.
TEST(TableRename, HeaderCellsDecideWhetherAColumnRenameMayWrite) {
    struct HeaderCase {
        const char* why;
        std::optional<workbook::CellContent> header;  // none: no cell
        bool succeeds;
        // Tells an actual write from a header that was right already, which a successful outcome
        // alone does not show.
        bool written;
    };
    const std::vector<HeaderCase> cases = {
        {"number in the header", number(5), false, false},
        {"another text", text("Other"), false, false},
        {"no header cell", std::nullopt, true, true},
        {"already the new name", text("Price"), true, false},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.why);
        auto sheet = sales_sheet();
        // The header is removed first, so the case without content really has no cell in B1.
        sheet.remove_cell(1, 2);
        if (c.header) sheet.set_cell(1, 2, *c.header, {});
        WorkbookDraft draft = draft_of({sheet});
        Budgets budgets;
        auto outcome = apply_batch_ops(draft, {op::RenameTableColumn{7, 2, "Price"}},
                                       budgets.rewrite, budgets.materialization);
        ASSERT_EQ(outcome.has_value(), c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(model_kind(outcome.error()),
                      WorkbookModelErrorKind::TableMaterializationCollision);
            // Zero formulas used shows that the header is checked before any formula is rewritten.
            EXPECT_EQ(budgets.rewrite.usage(calculation::RewriteLimitKind::Formulas), 0u);
            continue;
        }
        EXPECT_EQ(value_at(draft, 1, 1, 2), CellValue::text("Price"));
        EXPECT_EQ(draft.edited_cells.mark({1, 1, 2}).has_value(), c.written);
    }

    // Without a header row nothing is written; two header rows refuse a real rename.
    auto headless = new_sheet(1, "Sheet1");
    // The two counts after the range are the header and totals rows. With zero of both, A1:A3 is
    // data, and a rename changes the definition but no cell.
    headless.set_tables({workbook::validate_table_layout(table_id(4), name("Bare"), name("Bare"),
                                                         rect(1, 1, 3, 1), 0, 0, {column(1, "A")})
                             .value()});
    WorkbookDraft bare = draft_of({headless});
    auto renamed = run(bare, {op::RenameTableColumn{4, 1, "B"}});
    ASSERT_TRUE(renamed.has_value());
    EXPECT_TRUE(renamed->changed_cells.empty());
    EXPECT_EQ(sheet_of(bare, 1).tables()[0].columns[0].name, "B");

    auto tall = new_sheet(1, "Sheet1");
    tall.set_tables({workbook::validate_table_layout(table_id(4), name("Tall"), name("Tall"),
                                                     rect(1, 1, 4, 1), 2, 0, {column(1, "A")})
                         .value()});
    WorkbookDraft tall_draft = draft_of({tall});
    // Keeping the name "A" passes, since nothing has to be written. With two header rows the real
    // rename to "B" is refused.
    EXPECT_TRUE(run(tall_draft, {op::RenameTableColumn{4, 1, "A"}}).has_value());
    auto refused = run(tall_draft, {op::RenameTableColumn{4, 1, "B"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(model_kind(refused.error()),
              WorkbookModelErrorKind::UnsupportedTableAuthoringMetadata);
}

}  // namespace
}  // namespace gridmint::draft::batch
