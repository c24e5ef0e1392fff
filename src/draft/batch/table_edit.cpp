/*
 * Renames tables and table columns and moves a table's data rows, keeping the cells that mirror
 * the table's definition in step. A rename makes its checks, lets traverse_formula_owners rewrite
 * the formulas and changes the table last. A resize edits a copy of the table and condenses what
 * the sheet must show into a ResizePlan: check_pass walks it to charge the budget and find
 * collisions, write_pass walks it again to store, and then the copy replaces the table. Tables are
 * found through workspace.table_locations, which must be filled beforehand with what
 * index_table_locations returns.
 */
#include "draft/batch/table_edit.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "draft/batch/formula_edit.hpp"

namespace gridmint::draft::batch {

namespace {

using workbook::CellContent;
using workbook::CellValue;
using workbook::Table;
using workbook::TableColumn;
using workbook::WorkbookModelErrorKind;

CellContent text_content(std::string text) {
    return CellContent::literal(CellValue::text(std::move(text)));
}

// Sets the text alone and leaves the metadata at its default. Since materialized_content_matches
// compares metadata too, a stored formula with the same text but other metadata is no match for
// this content.
CellContent formula_content(std::string text) {
    workbook::FormulaCell formula;
    formula.set_text(text);
    return CellContent::formula(std::move(formula));
}

// Takes 64 bits so that a sum can be tested before it is narrowed: row 4294967295 plus one totals
// row arrives as 4294967296 and is rejected, where 32 bits would have wrapped to 0.
bool valid_row(std::uint64_t row) {
    return row >= 1 && row <= workbook::MAX_ROW;
}

// Turns a 0-based position in the column list into a sheet column: in a table that starts at
// column 3, position 2 is column 5. A result beyond the sheet means that range and column list
// disagree, which throws.
std::uint32_t sheet_column(const Table& table, std::size_t position) {
    const std::uint64_t column = std::uint64_t{table.range.start().column()} + position;
    if (column > workbook::MAX_COLUMN)
        throw std::logic_error("table column lies beyond the sheet's columns");
    return static_cast<std::uint32_t>(column);
}

// The shared refusal for table shapes and moves that these edits do not carry out; it names the
// table but not the reason.
std::unexpected<DraftEditError> unsupported(std::uint32_t table_id) {
    return edit_model_error<WorkbookModelErrorKind::UnsupportedTableAuthoringMetadata>(table_id);
}

// Data rows of a table, both ends included, without header and totals rows.
struct Rows {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};

// Gives no range when a row lies outside 1 to MAX_ROW or when the address or range type refuses
// the values. The rows are tested before the casts, so a row too large for 32 bits cannot turn
// into a valid one.
std::optional<workbook::CellRange> make_range(std::uint64_t first_row, std::uint32_t first_column,
                                              std::uint64_t last_row, std::uint32_t last_column) {
    if (!valid_row(first_row) || !valid_row(last_row)) return std::nullopt;
    auto start = workbook::CellAddress::create(static_cast<std::uint32_t>(first_row), first_column);
    auto end = workbook::CellAddress::create(static_cast<std::uint32_t>(last_row), last_column);
    if (!start || !end) return std::nullopt;
    auto range = workbook::CellRange::create(*start, *end);
    if (!range) return std::nullopt;
    return *range;
}

// Moves a sort state from the old data rows to the new ones, condition by condition.
bool remap_sort_state(workbook::SortState& sort, Rows old_rows, Rows new_rows,
                      std::uint32_t first_column, std::uint32_t last_column) {
    // Conditions are overwritten one by one, so a false result leaves the state half moved. The
    // caller therefore passes the sort state of its table copy and gives that copy up on failure.
    for (workbook::SortCondition& condition : sort.conditions) {
        const std::uint32_t top = condition.range.start().row();
        const std::uint32_t bottom = condition.range.end().row();
        std::optional<workbook::CellRange> moved;
        // A condition over all the old data rows stretches or shrinks with the table and keeps its
        // own columns: with data rows 2 to 5 becoming 2 to 8, a condition on rows 2 to 5 ends up
        // on rows 2 to 8.
        if (top == old_rows.first && bottom == old_rows.last) {
            moved = make_range(new_rows.first, condition.range.start().column(), new_rows.last,
                               condition.range.end().column());
        } else if (condition.range.start().column() == first_column &&
                   condition.range.end().column() == last_column && top >= old_rows.first) {
            // A condition as wide as the table but on part of its rows keeps its distance from the
            // first data row. When data rows 2 to 10 become 5 to 13, rows 4 to 6 move to 5 + 2 = 7
            // and 5 + 4 = 9.
            const std::uint64_t new_top = std::uint64_t{new_rows.first} + (top - old_rows.first);
            const std::uint64_t new_bottom =
                std::uint64_t{new_rows.first} + (bottom - old_rows.first);
            // A block that would end below the new data rows is not clipped; `moved` stays empty
            // and the resize is refused.
            if (new_bottom <= new_rows.last)
                moved = make_range(new_top, first_column, new_bottom, last_column);
        }
        if (!moved) return false;
        condition.range = *moved;
    }
    return true;
}

// The ends are inclusive, so one shared cell is enough, while neighbours do not intersect: rows 1
// to 5 and rows 6 to 9 fail at 6 <= 5.
bool ranges_intersect(const workbook::CellRange& a, const workbook::CellRange& b) {
    return a.start().row() <= b.end().row() && b.start().row() <= a.end().row() &&
           a.start().column() <= b.end().column() && b.start().column() <= a.end().column();
}

// One cell a resize writes.
struct MaterializedCell {
    std::uint32_t row;
    std::uint32_t column;
    // Points into the plan's vectors, so it is valid only while the plan lives and those vectors
    // do not grow.
    const CellContent* content;
};

// The plan of one resize: what each cell to materialize receives, shared by both passes.
struct ResizePlan {
    // Not owned. The copy must outlive the plan and stay unmoved until both passes are done, since
    // the walk reads its columns and range.
    const Table* table;  // the resized copy
    std::uint32_t sheet_id = 0;
    std::uint32_t header_row = 0;  // 0 when no header is written
    std::uint32_t totals_row = 0;  // 0 when no totals are written
    Rows data{};
    // These two rows bound the whole old table, header and totals rows included, not just its
    // data.
    std::uint32_t old_first_row = 0;
    std::uint32_t old_last_row = 0;
    // The old totals row when it moved into the new data rows: it is materialized as a
    // data row after its totals contents are cleared.
    std::optional<std::uint32_t> displaced_data_row;
    // This vector and the next three are filled together, one entry per table column, so an index
    // means the same column in all of them.
    std::vector<CellContent> headers;                    // by column position
    std::vector<std::optional<CellContent>> totals;      // by column position
    std::vector<std::optional<CellContent>> calculated;  // by column position
    std::vector<bool> calculated_array;                  // by column position
    // Columns of the old totals row whose cells still hold their totals content and are
    // cleared (row old_last_row).
    std::set<std::uint32_t> cleared_columns;

    // Calls visit(cell) for every cell to materialize in order; an array calculated
    // column reached in a data row fails.
    template <class Visit>
    EditResult<void> for_each_cell(Visit&& visit) const {
        // Both passes use this one walk, so the cells that were checked are the cells that get
        // written, in the same order: header, totals, then data rows from top to bottom.
        const std::size_t width = table->columns.size();
        if (header_row != 0)
            for (std::size_t i = 0; i < width; ++i) {
                auto done =
                    visit(MaterializedCell{header_row, sheet_column(*table, i), &headers[i]});
                if (!done) return done;
            }
        if (totals_row != 0)
            for (std::size_t i = 0; i < width; ++i) {
                if (!totals[i]) continue;
                auto done =
                    visit(MaterializedCell{totals_row, sheet_column(*table, i), &*totals[i]});
                if (!done) return done;
            }
        for (std::uint64_t row = data.first; row <= data.last; ++row) {
            // Rows the table already covered keep what they hold. With an old table over rows 1 to
            // 5 and new data rows 2 to 7, only rows 6 and 7 are visited.
            const bool outside_old = row < old_first_row || row > old_last_row;
            // An empty optional equals no row, so without a displaced totals row the whole old
            // range is skipped.
            if (!outside_old && displaced_data_row != row) continue;
            for (std::size_t i = 0; i < width; ++i) {
                if (!calculated[i]) continue;
                // An array formula is refused only when a data row has to receive it, so a resize
                // that merely shrinks the table still works. check_pass meets this first, before
                // anything is written.
                if (calculated_array[i]) return unsupported(table->id.value());
                auto done = visit(MaterializedCell{static_cast<std::uint32_t>(row),
                                                   sheet_column(*table, i), &*calculated[i]});
                if (!done) return done;
            }
        }
        return {};
    }

    // Lets check_pass treat a cell as empty when write_pass is going to remove it before it stores
    // anything.
    bool is_cleared(std::uint32_t row, std::uint32_t column) const {
        return row == old_last_row && cleared_columns.contains(column);
    }
};

// A dry run that reads the sheet and changes only control.used. The charge stays even when the
// resize then fails, and later resizes of the batch go on from it.
EditResult<void> check_pass(const ResizePlan& plan, const workbook::Sheet& sheet,
                            MaterializationControl& control) {
    // This poll covers a plan without cells, where the one inside the walk would not run.
    if (control.cancellation())
        return std::unexpected(
            DraftEditError(MaterializationFailure(materialization_error::Cancelled{})));
    return plan.for_each_cell([&](const MaterializedCell& cell) -> EditResult<void> {
        if (control.cancellation())
            return std::unexpected(
                DraftEditError(MaterializationFailure(materialization_error::Cancelled{})));
        // Each planned cell costs one, even if it already holds the right content. The count stops
        // at the largest value, because a wrap to 0 would bring it back under the limit.
        control.used = control.used == std::numeric_limits<std::uint64_t>::max() ? control.used
                                                                                 : control.used + 1;
        // The limit itself may be reached: with a limit of 100 the 100th cell passes, and the
        // 101st reports limit 100 and actual 101.
        if (control.used > control.limit)
            return std::unexpected(DraftEditError(MaterializationFailure(
                materialization_error::LimitExceeded{control.limit, control.used})));
        const workbook::CellRecord* stored = sheet.cell(cell.row, cell.column);
        // A cell may be taken when it has no record, is about to be cleared, holds a blank literal
        // or already has the planned content. Anything else would be overwritten and lost, so it
        // is a collision.
        if (stored == nullptr || plan.is_cleared(cell.row, cell.column)) return {};
        const CellContent& content = stored->content;
        if (!content.is_formula() && content.as_literal().is_blank()) return {};
        if (materialized_content_matches(content, *cell.content)) return {};
        return edit_model_error<WorkbookModelErrorKind::TableMaterializationCollision>(
            plan.table->id.value(), plan.sheet_id, cell.row, cell.column);
    });
}

// Relies on a check_pass over the same plan, since it overwrites without looking for collisions.
// It polls for cancellation but does not charge the budget a second time.
EditResult<void> write_pass(const ResizePlan& plan, BatchWorkspace& workspace,
                            workbook::Sheet& sheet, MaterializationControl& control) {
    // The old totals contents go first, because their row may now be a data row; clearing it later
    // would delete the formulas just stored there.
    for (std::uint32_t column : plan.cleared_columns) {
        if (control.cancellation())
            return std::unexpected(
                DraftEditError(MaterializationFailure(materialization_error::Cancelled{})));
        // A removal is recorded only when there was a cell to remove, so the edit record lists no
        // change that did not happen.
        if (sheet.remove_cell(plan.old_last_row, column))
            workspace.edit.record_removal(SheetCell{plan.sheet_id, plan.old_last_row, column});
    }
    return plan.for_each_cell([&](const MaterializedCell& cell) -> EditResult<void> {
        if (control.cancellation())
            return std::unexpected(
                DraftEditError(MaterializationFailure(materialization_error::Cancelled{})));
        const workbook::CellRecord* stored = sheet.cell(cell.row, cell.column);
        // Content that is already right is neither stored nor recorded, which keeps the cell out
        // of the changes of the batch.
        if (stored != nullptr && materialized_content_matches(stored->content, *cell.content))
            return {};
        store_cell_content(workspace, sheet, cell.row, cell.column, *cell.content);
        return {};
    });
}

}  // namespace

// Tells whether a cell already shows what the table would write there. A blank literal matches
// nothing, not even another blank. For formulas the text and the metadata decide, and other fields
// of the stored formula play no part.
bool materialized_content_matches(const CellContent& stored, const CellContent& content) {
    if (stored.is_formula() != content.is_formula()) return false;
    if (!stored.is_formula()) {
        const CellValue& value = stored.as_literal();
        return !value.is_blank() && value == content.as_literal();
    }
    return stored.as_formula().text() == content.as_formula().text() &&
           stored.as_formula().metadata() == content.as_formula().metadata();
}

// The first of label, own formula and function that the column has decides what its totals cell
// shows. An empty optional means that the column puts nothing in the totals row, which is
// different from a failure.
EditResult<std::optional<CellContent>> totals_row_content(std::uint32_t table_id,
                                                          const TableColumn& column) {
    if (column.totals_row_label)
        return std::optional<CellContent>(text_content(*column.totals_row_label));
    if (column.totals_row_formula) {
        if (column.totals_row_formula->array) return unsupported(table_id);
        return std::optional<CellContent>(formula_content(column.totals_row_formula->text));
    }
    if (!column.totals_row_function) return std::optional<CellContent>{};
    // SUBTOTAL function numbers that ignore hidden rows, by TotalsRowFunction.
    static constexpr int subtotal_numbers[] = {109, 105, 104, 101, 103, 102, 107, 110};
    const auto function = static_cast<std::size_t>(*column.totals_row_function);
    // The enumerator's number is the index, so the array must keep the order of TotalsRowFunction.
    // It has eight entries, 0 to 7; 7 gives SUBTOTAL(110,...) and 8 or more gives no content.
    if (function >= std::size(subtotal_numbers)) return std::optional<CellContent>{};  // custom
    std::string text = "SUBTOTAL(";
    text += std::to_string(subtotal_numbers[function]);
    text += ',';
    text += calculation::formula_rewrite::render_structured_reference(column.name);
    text += ')';
    // The column name is now part of the formula text, so the assembled text is validated like any
    // other before it can reach a cell.
    auto checked = workbook::validate_xlsx_formula_text(std::move(text));
    if (!checked) return std::unexpected(DraftEditError(checked.error()));
    return std::optional<CellContent>(formula_content(std::move(*checked)));
}

// Table ids must be unique across all sheets, not just within one. emplace refuses a second entry
// for an id, and that refusal is how a duplicate is noticed.
EditResult<TableLocations> index_table_locations(const std::vector<workbook::Sheet>& sheets) {
    TableLocations locations;
    for (std::size_t s = 0; s < sheets.size(); ++s) {
        const auto& tables = sheets[s].tables();
        for (std::size_t t = 0; t < tables.size(); ++t)
            if (!locations.emplace(tables[t].id.value(), std::pair{s, t}).second)
                return edit_model_error<WorkbookModelErrorKind::DuplicateTableId>(
                    tables[t].id.value());
    }
    return locations;
}

EditResult<bool> apply_rename_table(BatchWorkspace& workspace, std::uint32_t table_id,
                                    const workbook::TableName& new_name) {
    // The characters are checked before the lookup, so an invalid name is reported even when the
    // table id is unknown too.
    if (auto checked = workbook::check_table_name_characters(new_name.text); !checked)
        return std::unexpected(DraftEditError(checked.error()));
    auto location = workspace.table_locations.find(table_id);
    if (location == workspace.table_locations.end())
        return edit_model_error<WorkbookModelErrorKind::UnknownTableId>(table_id);
    const auto [sheet_index, table_index] = location->second;
    const Table& table = workspace.sheets[sheet_index].tables()[table_index];
    // Both names must already equal the new one. If only one of them does, the rename goes on and
    // brings the two together.
    if (table.name == new_name && table.display_name == new_name) return false;

    // The display name is the old name given to the rewriter. It is copied into the change, and
    // the table keeps it until all formulas are done.
    GRIDMINT_TRY_BIND(traversed,
                      traverse_formula_owners(
                          workspace, name_change::Table{table.display_name.text, new_name.text}));

    // The traversal may have written to this table through tables_mut() in the meantime, so the
    // table is fetched again by its position.
    Table& renamed = workspace.sheets[sheet_index].tables_mut()[table_index];
    renamed.name = new_name;
    renamed.display_name = new_name;
    workspace.edit.changed_table_ids.insert(table_id);
    return true;
}

// Changes the column's name in the table, in the formulas that refer to it and in the header cell.
// The header cell is examined before anything is written, so a collision there leaves the
// workspace as it was.
EditResult<bool> apply_rename_table_column(BatchWorkspace& workspace, std::uint32_t table_id,
                                           std::uint32_t column_id, const std::string& new_name) {
    auto location = workspace.table_locations.find(table_id);
    if (location == workspace.table_locations.end())
        return edit_model_error<WorkbookModelErrorKind::UnknownTableId>(table_id);
    const auto [sheet_index, table_index] = location->second;
    workbook::Sheet& sheet = workspace.sheets[sheet_index];
    const std::uint32_t sheet_id = sheet.id().value();
    const Table& table = sheet.tables()[table_index];
    auto found = std::find_if(table.columns.begin(), table.columns.end(),
                              [&](const TableColumn& column) { return column.id == column_id; });
    if (found == table.columns.end())
        return edit_model_error<WorkbookModelErrorKind::UnknownTableColumnId>(table_id, column_id);
    // The comparison is exact, so a change of case alone is still a rename. It also comes before
    // the header check, so an unchanged name succeeds on a table with several header rows.
    if (found->name == new_name) return false;
    if (table.header_row_count > 1) return unsupported(table_id);
    // Names must differ by more than case. The column itself is skipped by id, which allows
    // renaming "qty" to "Qty".
    for (const TableColumn& other : table.columns)
        if (other.id != column_id && base::unicode::equal_ignore_case(other.name, new_name))
            return edit_model_error<WorkbookModelErrorKind::DuplicateTableColumnName>(new_name);

    const std::string old_name = found->name;
    const bool has_header = table.header_row_count == 1;
    const std::uint32_t header_row = table.range.start().row();
    const std::uint32_t header_column =
        sheet_column(table, static_cast<std::size_t>(found - table.columns.begin()));
    bool header_holds_new_name = false;
    if (has_header) {
        const workbook::CellRecord* stored = sheet.cell(header_row, header_column);
        if (stored != nullptr) {
            const CellContent& content = stored->content;
            const bool plain = !content.is_formula();
            const bool plain_text = plain && content.as_literal().kind() == CellValue::Kind::Text;
            header_holds_new_name = plain_text && content.as_literal().as_text() == new_name;
            // The header cell may be blank, hold the old name or already hold the new one. When
            // "Qty" becomes "Units", a header of "Qty" or "Units" passes, while "Total", a number
            // or a formula is a collision.
            const bool acceptable =
                plain && (content.as_literal().is_blank() ||
                          (plain_text &&
                           (content.as_literal().as_text() == old_name || header_holds_new_name)));
            if (!acceptable)
                return edit_model_error<WorkbookModelErrorKind::TableMaterializationCollision>(
                    table_id, sheet_id, header_row, header_column);
        }
        // An annotated header cell does not get its text replaced here, so the rename is refused.
        // If the cell already shows the new name there is no text to write, and the annotation
        // does not matter.
        if (workspace.presentation.is_annotated(sheet_id, header_row, header_column) &&
            !header_holds_new_name)
            return edit_model_error<WorkbookModelErrorKind::AnnotatedTextReplacementRequired>(
                sheet_id, header_row, header_column);
    }

    // The range is that of the whole table, which cell_inside needs to tell the table's own cells
    // from others. The names are copies, so the change stays intact while tables and cells are
    // being rewritten.
    name_change::Column change{table_id,
                               sheet_index,
                               table.range.start().row(),
                               table.range.start().column(),
                               table.range.end().row(),
                               table.range.end().column(),
                               table.display_name.text,
                               old_name,
                               new_name};
    GRIDMINT_TRY_BIND(traversed, traverse_formula_owners(workspace, change));

    // `found` belongs to the read-only column list, so the column is searched again by id in the
    // list that may be changed.
    Table& renamed = sheet.tables_mut()[table_index];
    auto column =
        std::find_if(renamed.columns.begin(), renamed.columns.end(),
                     [&](const TableColumn& candidate) { return candidate.id == column_id; });
    if (column == renamed.columns.end())
        return edit_model_error<WorkbookModelErrorKind::UnknownTableColumnId>(table_id, column_id);
    column->name = new_name;
    // The traversal touches formula cells only, and an accepted header cell is not one, so
    // header_holds_new_name still holds here. A table without a header row has its name changed in
    // the definition alone.
    if (has_header && !header_holds_new_name)
        store_cell_content(workspace, sheet, header_row, header_column, text_content(new_name));
    workspace.edit.changed_table_ids.insert(table_id);
    return true;
}

// Moves the table to new data rows, with its header and totals rows following. Apart from
// cancellation, the refusals come before the first write to the workspace.
EditResult<bool> apply_resize_table_rows(BatchWorkspace& workspace, std::uint32_t table_id,
                                         std::uint32_t first_data_row,
                                         std::uint32_t last_data_row) {
    if (workspace.rewrite_cancelled()) return rewrite_cancelled();
    if (first_data_row > last_data_row)
        return edit_model_error<WorkbookModelErrorKind::TableDataRowsReversed>(first_data_row,
                                                                               last_data_row);
    auto location = workspace.table_locations.find(table_id);
    if (location == workspace.table_locations.end())
        return edit_model_error<WorkbookModelErrorKind::UnknownTableId>(table_id);
    const auto [sheet_index, table_index] = location->second;
    workbook::Sheet& sheet = workspace.sheets[sheet_index];
    const Table& current = sheet.tables()[table_index];

    const std::uint32_t h = current.header_row_count;
    const std::uint32_t t = current.totals_row_count;
    const std::uint32_t old_first_row = current.range.start().row();
    const std::uint32_t old_last_row = current.range.end().row();
    // Signed 64-bit values keep the subtraction from wrapping. A table on row 3 alone with a
    // header and a totals row gives data rows 4 to 2, which old_data_valid then rejects as no data
    // rows at all.
    const std::int64_t old_data_first = std::int64_t{old_first_row} + h;
    const std::int64_t old_data_last = std::int64_t{old_last_row} - t;
    const bool old_data_valid = old_data_first >= 1 && old_data_last <= workbook::MAX_ROW &&
                                old_data_last >= 1 && old_data_first <= old_data_last;
    // This test precedes the refusals below, so asking for the rows a table already has succeeds
    // even when its shape could not be resized.
    if (old_data_valid && old_data_first == first_data_row && old_data_last == last_data_row)
        return false;
    if (h > 1 || t > 1) return unsupported(table_id);
    // The header needs room above the data: with one header row the data cannot start at row 1.
    // With no header row the same test still catches row 0.
    if (first_data_row <= h)
        return edit_model_error<WorkbookModelErrorKind::TableResizeHeaderUnderflow>(
            table_id, first_data_row, h);

    // Changes go to this copy from here on, so a refusal further down leaves the table in the
    // sheet as it was.
    Table resized = current;
    const std::uint32_t first_column = current.range.start().column();
    const std::uint32_t last_column = current.range.end().column();
    // The check above ensures that this subtraction cannot wrap. With one header and one totals
    // row, data rows 5 to 9 give a table over rows 4 to 10 and a filter over 4 to 9, since the
    // filter leaves out the totals row.
    const std::uint64_t new_first_row = std::uint64_t{first_data_row} - h;
    const std::uint64_t new_last_row = std::uint64_t{last_data_row} + t;
    auto new_range = make_range(new_first_row, first_column, new_last_row, last_column);
    auto new_data_range = make_range(first_data_row, first_column, last_data_row, last_column);
    auto filter_range = make_range(new_first_row, first_column, last_data_row, last_column);
    if (!new_range || !new_data_range || !filter_range) return unsupported(table_id);
    const Rows new_rows{first_data_row, last_data_row};

    if (old_data_valid) {
        const Rows old_rows{static_cast<std::uint32_t>(old_data_first),
                            static_cast<std::uint32_t>(old_data_last)};
        if (resized.auto_filter) {
            resized.auto_filter->range = *filter_range;
            if (auto& sort = resized.auto_filter->sort_state) {
                if (!remap_sort_state(*sort, old_rows, new_rows, first_column, last_column))
                    return unsupported(table_id);
                sort->range = *new_data_range;
            }
        }
        if (auto& sort = resized.sort_state) {
            if (!remap_sort_state(*sort, old_rows, new_rows, first_column, last_column))
                return unsupported(table_id);
            sort->range = *new_data_range;
        }
    } else {
        // Without valid old data rows there is nothing to measure a sort condition's offset from,
        // so a table with a sort state is refused. A filter alone just takes the new range.
        if (resized.sort_state || (resized.auto_filter && resized.auto_filter->sort_state))
            return unsupported(table_id);
        if (resized.auto_filter) resized.auto_filter->range = *filter_range;
    }
    resized.range = *new_range;

    for (const Table& other : sheet.tables()) {
        if (other.id.value() == table_id || !ranges_intersect(resized.range, other.range)) continue;
        // The smaller id goes first, so the same pair of tables gives the same error whichever of
        // the two is being resized.
        const std::uint32_t a = std::min(table_id, other.id.value());
        const std::uint32_t b = std::max(table_id, other.id.value());
        return edit_model_error<WorkbookModelErrorKind::OverlappingTables>(sheet.id().value(), a,
                                                                           b);
    }

    ResizePlan plan;
    plan.table = &resized;
    plan.sheet_id = sheet.id().value();
    plan.data = new_rows;
    plan.old_first_row = old_first_row;
    plan.old_last_row = old_last_row;
    // Header cells are planned only when the header row moves; otherwise the 0 left in header_row
    // keeps them out of the walk.
    if (h == 1 && new_first_row != old_first_row)
        plan.header_row = static_cast<std::uint32_t>(new_first_row);
    const bool totals_moved = t == 1 && new_last_row != old_last_row;
    if (totals_moved) plan.totals_row = static_cast<std::uint32_t>(new_last_row);
    for (std::size_t i = 0; i < resized.columns.size(); ++i) {
        const TableColumn& column = resized.columns[i];
        plan.headers.push_back(text_content(column.name));
        std::optional<CellContent> totals;
        if (t == 1) {
            // This runs even when the totals row stays in place, so a totals cell that comes from
            // an array formula refuses the resize either way.
            GRIDMINT_TRY_BIND(content, totals_row_content(table_id, column));
            totals = std::move(*content);
        }
        if (totals_moved && totals) {
            // The old totals row keeps no stale totals content behind.
            const std::uint32_t column_number = sheet_column(resized, i);
            const workbook::CellRecord* stored = sheet.cell(old_last_row, column_number);
            // Only a cell that still shows the column's totals content is cleared; one that was
            // overwritten with something else stays. If such a cell ends up in a new data row of a
            // calculated column, check_pass reports it unless it matches the planned formula.
            if (stored != nullptr && materialized_content_matches(stored->content, *totals))
                plan.cleared_columns.insert(column_number);
        }
        plan.totals.push_back(std::move(totals));
        if (column.calculated_column_formula) {
            plan.calculated.push_back(formula_content(column.calculated_column_formula->text));
            plan.calculated_array.push_back(column.calculated_column_formula->array);
        } else {
            plan.calculated.push_back(std::nullopt);
            plan.calculated_array.push_back(false);
        }
    }
    // A totals row on row 6 becomes a data row when the new data rows are 2 to 8. It lies inside
    // the old range, so the walk would skip it and its calculated columns would get no formula.
    if (totals_moved && old_last_row >= first_data_row && old_last_row <= last_data_row)
        plan.displaced_data_row = old_last_row;

    // The whole plan is checked before the first cell is written, so a collision or a spent budget
    // leaves the sheet untouched.
    GRIDMINT_TRY(check_pass(plan, sheet, *workspace.materialization));
    GRIDMINT_TRY(write_pass(plan, workspace, sheet, *workspace.materialization));

    // The plan points at `resized`, so the move has to wait until both passes have returned.
    sheet.tables_mut()[table_index] = std::move(resized);
    // The table counts as changed even when no cell was written, because its range is new.
    workspace.edit.changed_table_ids.insert(table_id);
    return true;
}

}  // namespace gridmint::draft::batch
