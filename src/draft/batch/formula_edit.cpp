/*
 * Applies sheet renames and single formula writes to a batch's working sheets, and does the
 * formula rewriting that a sheet, table or column rename needs. A rename's NameChange becomes a
 * rewriter request, rewrite_owned_formula runs a stored text through it, and the text is stored
 * back when it came out different. Three passes handle cells, defined names and table column
 * formulas; traverse_formula_owners runs them in that order on the workspace's one RewriteControl.
 * They store as they go and undo nothing, so an error leaves the workspace partly rewritten.
 */
#include "draft/batch/formula_edit.hpp"

#include <memory>
#include <stdexcept>

#include "base/propagate.hpp"
#include "workbook/table.hpp"

namespace gridmint::draft::batch {

namespace {

using calculation::FormulaRewriteRequest;
using calculation::formula_rewrite::TableFormulaKind;
using workbook::WorkbookModelErrorKind;

// The rewriter's request for one owner; `inside` matters only for a column rename.
FormulaRewriteRequest rewrite_request_for(const NameChange& change, bool inside) {
    if (const auto* sheet = std::get_if<name_change::Sheet>(&change))
        return calculation::rewrite_request::SheetRenamed{sheet->old_name, sheet->new_name};
    if (const auto* table = std::get_if<name_change::Table>(&change))
        return calculation::rewrite_request::TableRenamed{table->old_name, table->new_name};
    // With Sheet and Table ruled out, Column is the one alternative left. A fourth kind added to
    // NameChange would compile here and throw std::bad_variant_access at run time.
    const auto& column = std::get<name_change::Column>(change);
    return calculation::rewrite_request::TableColumnRenamed{column.table_name, column.old_name,
                                                            column.new_name, inside};
}

// Rewrites one formula text: none when it stays, the checked new text otherwise. A parse
// failure carries the owner text that `owner` makes; other failures carry none.
template <class OwnerText>
EditResult<std::optional<std::string>> rewrite_owned_formula(std::string_view text,
                                                             const FormulaRewriteRequest& request,
                                                             calculation::RewriteControl& control,
                                                             OwnerText&& owner) {
    auto rewritten = calculation::rewrite_formula(text, request, control);
    if (!rewritten) {
        std::optional<std::string> owner_text;
        // The owner text is built on this branch alone, so callers can pass a lambda that formats
        // an address or id without paying for it on each formula.
        if (std::holds_alternative<calculation::rewrite_error::ParseFailed>(rewritten.error()))
            owner_text = owner();
        return std::unexpected(
            DraftEditError(RewriteFailure{rewritten.error(), std::move(owner_text)}));
    }
    // The result has two layers: the expected tells whether the rewrite ran, the optional inside
    // it whether the text changed. An empty optional is a success that leaves the stored text
    // alone.
    if (!*rewritten) return std::optional<std::string>{};
    // The new text must pass the validator before a caller can store it. A rejection carries the
    // validator's own error and no owner text.
    auto checked = workbook::validate_xlsx_formula_text(std::move(**rewritten));
    if (!checked) return std::unexpected(DraftEditError(checked.error()));
    return std::optional<std::string>(std::move(*checked));
}

// Tells whether a cell lies in the table whose column is renamed. The bounds are inclusive and
// cover the header and totals rows too: for a table over rows 3 to 10 and columns 2 to 4, cell
// (10, 4) is inside and (11, 4) is not. A sheet or table rename has no such range and gives false.
bool cell_inside(const NameChange& change, std::size_t sheet_index, std::uint32_t row,
                 std::uint32_t column) {
    const auto* renamed = std::get_if<name_change::Column>(&change);
    return renamed != nullptr && renamed->sheet_index == sheet_index && renamed->first_row <= row &&
           row <= renamed->last_row && renamed->first_column <= column &&
           column <= renamed->last_column;
}

// Cancellation is polled before each sheet and after each formula cell, so a sheet without
// formulas still gives one chance to stop.
EditResult<bool> rewrite_formula_cells(BatchWorkspace& workspace, const NameChange& change) {
    bool changed = false;
    for (std::size_t sheet_index = 0; sheet_index < workspace.sheets.size(); ++sheet_index) {
        if (workspace.rewrite_cancelled()) return rewrite_cancelled();
        workbook::Sheet& sheet = workspace.sheets[sheet_index];
        const std::uint32_t sheet_id = sheet.id().value();
        // The walk resumes from a position, not an iterator, so replacing the record just visited
        // does not break the step to the next cell.
        std::optional<workbook::CellPosition> after;
        while (auto next = sheet.next_formula_cell(after)) {
            after = next->first;
            const auto [row, column] = next->first;
            const workbook::CellRecord* record = &next->second;
            // The line below takes the content as a formula, so a literal here is a programming
            // error and throws instead of becoming an EditResult.
            if (!record->content.is_formula())
                throw std::logic_error("formula traversal returned a non-formula cell");
            const workbook::FormulaCell& formula = record->content.as_formula();
            // A formula cell may have no text of its own. There is then nothing to rewrite, and
            // the control is not charged for it.
            if (formula.text()) {
                const FormulaRewriteRequest request =
                    rewrite_request_for(change, cell_inside(change, sheet_index, row, column));
                auto owner = [&] {
                    return calculation::formula_rewrite::cell_owner_text(
                        sheet_id, workbook::CellAddress::create(row, column).value());
                };
                GRIDMINT_TRY_BIND(rewritten, rewrite_owned_formula(*formula.text(), request,
                                                                   *workspace.rewrite, owner));
                if (*rewritten) {
                    // The new text goes into a copy, so the formula's other fields go along into
                    // the new record.
                    workbook::FormulaCell updated = formula;
                    updated.set_text(**rewritten);
                    // The record is replaced as a whole; without the old format passed along, a
                    // rename would cost the cell its number format.
                    sheet.set_cell_record(
                        row, column,
                        workbook::CellRecord{workbook::CellContent::formula(std::move(updated)),
                                             record->format});
                    workspace.edit.record_content_write(SheetCell{sheet_id, row, column});
                    changed = true;
                }
            }
            if (workspace.rewrite_cancelled()) return rewrite_cancelled();
        }
    }
    return changed;
}

// One request serves the whole list, because a defined name belongs to no table cell and `inside`
// is false throughout. A rewritten name is not entered in workspace.edit here; the return value
// tells of it.
EditResult<bool> rewrite_defined_names(BatchWorkspace& workspace, const NameChange& change) {
    bool changed = false;
    const FormulaRewriteRequest request = rewrite_request_for(change, false);
    for (workbook::DefinedName& name : workspace.defined_names) {
        // Scope 0 means the workbook and is passed on as no sheet id; another scope is passed as
        // the sheet id it is.
        auto owner = [&] {
            return calculation::formula_rewrite::defined_name_owner_text(
                name.scope == 0 ? std::nullopt : std::optional<std::uint32_t>(name.scope),
                name.name);
        };
        GRIDMINT_TRY_BIND(rewritten,
                          rewrite_owned_formula(name.formula, request, *workspace.rewrite, owner));
        if (*rewritten) {
            // The name itself is unchanged and was valid, so only its formula is replaced.
            name.formula = std::move(**rewritten);
            changed = true;
        }
    }
    return changed;
}

// Walks the owner list collected beforehand instead of scanning all columns, so a column without
// either formula costs nothing here.
EditResult<bool> rewrite_table_formulas(BatchWorkspace& workspace, const NameChange& change) {
    bool changed = false;
    const auto* column_change = std::get_if<name_change::Column>(&change);
    for (const TableFormulaOwner& owner : workspace.table_formula_owners) {
        if (workspace.rewrite_cancelled()) return rewrite_cancelled();
        // Owners are kept as positions, which hold only while sheets, tables and columns stay in
        // place. A position that no longer fits throws before it is used as an index.
        if (owner.sheet_index >= workspace.sheets.size())
            throw std::logic_error("table formula owner names a sheet position out of range");
        std::vector<workbook::Table>& tables = workspace.sheets[owner.sheet_index].tables_mut();
        if (owner.table_index >= tables.size() ||
            owner.column_index >= tables[owner.table_index].columns.size())
            throw std::logic_error("table formula owner names a table position out of range");
        workbook::Table& table = tables[owner.table_index];
        workbook::TableColumn& column = table.columns[owner.column_index];
        // A column's formulas are stored with the table and have no cell address to test, so they
        // count as inside by table id, where cells go by position.
        const bool inside = column_change != nullptr && column_change->table_id == table.id.value();
        const FormulaRewriteRequest request = rewrite_request_for(change, inside);

        auto rewrite_slot = [&](const std::optional<workbook::TableFormula>& slot,
                                TableFormulaKind kind) -> EditResult<std::optional<std::string>> {
            // A missing formula gives the same empty result as an unchanged one, so the store
            // below need not tell them apart.
            if (!slot) return std::optional<std::string>{};
            auto owner_text = [&] {
                return calculation::formula_rewrite::table_formula_owner_text(table.id.value(),
                                                                              column.id, kind);
            };
            return rewrite_owned_formula(slot->text, request, *workspace.rewrite, owner_text);
        };
        GRIDMINT_TRY_BIND(calculated, rewrite_slot(column.calculated_column_formula,
                                                   TableFormulaKind::Calculated));
        GRIDMINT_TRY_BIND(totals,
                          rewrite_slot(column.totals_row_formula, TableFormulaKind::Totals));
        // Both formulas are rewritten before either is stored, so a failure in the totals formula
        // leaves this column as it was.
        if (*calculated || *totals) {
            if (*calculated) column.calculated_column_formula->text = std::move(**calculated);
            if (*totals) column.totals_row_formula->text = std::move(**totals);
            workspace.edit.changed_table_ids.insert(table.id.value());
            changed = true;
        }
    }
    return changed;
}

}  // namespace

// Builds the list that rewrite_table_formulas walks; the nesting of the loops gives it its order.
// A column with both formulas gets one entry, since that pass looks at both. On cancellation the
// partial list is dropped.
EditResult<TableFormulaOwners> collect_table_formula_owners(
    const std::vector<workbook::Sheet>& sheets, calculation::RewriteControl& control) {
    TableFormulaOwners owners;
    for (std::size_t s = 0; s < sheets.size(); ++s) {
        if (control.cancellation()) return rewrite_cancelled();
        const auto& tables = sheets[s].tables();
        for (std::size_t t = 0; t < tables.size(); ++t) {
            if (control.cancellation()) return rewrite_cancelled();
            const auto& columns = tables[t].columns;
            for (std::size_t c = 0; c < columns.size(); ++c) {
                if (control.cancellation()) return rewrite_cancelled();
                if (columns[c].calculated_column_formula || columns[c].totals_row_formula)
                    owners.push_back({s, t, c});
            }
        }
    }
    return owners;
}

// The three results are combined only at the end. Chaining the calls with || would stop after the
// first pass that changed something, and the defined names and table formulas would keep the old
// name.
EditResult<bool> traverse_formula_owners(BatchWorkspace& workspace, const NameChange& change) {
    auto cells = rewrite_formula_cells(workspace, change);
    if (!cells) return cells;
    auto names = rewrite_defined_names(workspace, change);
    if (!names) return names;
    auto tables = rewrite_table_formulas(workspace, change);
    if (!tables) return tables;
    return *cells || *names || *tables;
}

EditResult<bool> apply_rename_sheet(BatchWorkspace& workspace, std::uint32_t sheet_id,
                                    workbook::ValidatedName new_name) {
    GRIDMINT_TRY_BIND(found, workspace.find_sheet(sheet_id));
    workbook::Sheet& sheet = **found;
    // The spelling counts as well as the key, so a change of case alone, such as "data" to "Data",
    // goes on and rewrites the formulas.
    if (sheet.name() == new_name.name && sheet.folded_name() == new_name.folded) return false;
    // The sheet itself is left out by id; otherwise a change of case would clash with its own key.
    // Both clash checks precede the traversal, so a refused name leaves the workspace untouched.
    for (const workbook::Sheet& other : workspace.sheets)
        if (other.id().value() != sheet_id && other.folded_name() == new_name.folded)
            return edit_model_error<WorkbookModelErrorKind::DuplicateSheetName>(new_name.name);
    if (workspace.other_sheet_named(new_name.folded))
        return edit_model_error<WorkbookModelErrorKind::DuplicateSheetName>(new_name.name);
    // The sheet keeps its old name while the formulas that name it are rewritten.
    GRIDMINT_TRY_BIND(traversed, traverse_formula_owners(
                                     workspace, name_change::Sheet{sheet.name(), new_name.name}));
    (**workspace.find_sheet(sheet_id)).set_name(std::move(new_name));
    // The rename is a change even when no formula named the sheet, so the traversal's result is
    // not consulted.
    return true;
}

// Writes and records without comparing, so a caller that wants equal content to count as no change
// must test for that first.
void store_cell_content(BatchWorkspace& workspace, workbook::Sheet& sheet, std::uint32_t row,
                        std::uint32_t column, workbook::CellContent content) {
    const workbook::CellRecord* stored = sheet.cell(row, column);
    // The format is taken before the write, because set_cell_record may replace the record that
    // `stored` points to.
    workbook::SharedNumberFormat format =
        stored != nullptr ? stored->format : workbook::default_number_format();
    sheet.set_cell_record(row, column, workbook::CellRecord{std::move(content), std::move(format)});
    workspace.edit.record_content_write(SheetCell{sheet.id().value(), row, column});
}

EditResult<bool> apply_set_formula(BatchWorkspace& workspace, std::uint32_t sheet_id,
                                   std::uint32_t row, std::uint32_t column,
                                   workbook::CellContent content) {
    GRIDMINT_TRY_BIND(found, workspace.find_sheet(sheet_id));
    workbook::Sheet& sheet = **found;
    const workbook::CellRecord* stored = sheet.cell(row, column);
    // A cell without a record counts as different, so the content is stored there with the default
    // format.
    if (stored != nullptr && stored->content == content) return false;
    store_cell_content(workspace, sheet, row, column, std::move(content));
    return true;
}

// The pointer leads into `sheets` and holds only until that list grows, shrinks or is reordered.
EditResult<workbook::Sheet*> BatchWorkspace::find_sheet(std::uint32_t sheet_id) {
    for (workbook::Sheet& sheet : sheets)
        if (sheet.id().value() == sheet_id) return &sheet;
    return edit_model_error<WorkbookModelErrorKind::UnknownSheetId>(sheet_id);
}

// A missing list counts as an empty one. The comparison is exact, so the caller must pass a name
// that is already folded.
bool BatchWorkspace::other_sheet_named(std::string_view folded_name) const {
    if (other_sheets == nullptr) return false;
    for (const workbook::OtherSheet& other : *other_sheets)
        if (other.folded_name == folded_name) return true;
    return false;
}

}  // namespace gridmint::draft::batch
