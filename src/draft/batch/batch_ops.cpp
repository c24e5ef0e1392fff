/*
 * Applies a list of edit operations to a workbook draft and reports what changed. The general path
 * runs them on working copies, rebuilds a snapshot and assigns to the draft only after the last
 * step that can return an error. Two in-place paths, for batches of cell operations and of sheet
 * additions, first establish that the batch will succeed and otherwise return nullopt with the
 * draft and the list untouched. Along the way a DraftEdit collects the cells, sheets and tables
 * concerned and BatchFlags the kinds of change; outcome_of turns both into the result.
 */
#include "draft/batch/batch_ops.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "base/propagate.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/expression_class.hpp"
#include "calculation/parser.hpp"
#include "calculation/persistent_store/radix_iter.hpp"
#include "draft/batch/formula_edit.hpp"
#include "draft/batch/table_edit.hpp"
#include "workbook/names.hpp"

namespace gridmint::draft::batch {

namespace {

// Whether a formula entered through an edit may give an array, so that it is calculated
// as a dynamic array. A formula that does not parse is left an ordinary one (its
// calculation reports the syntax error).
bool entered_formula_may_spill(std::string_view text) {
    auto parsed = calculation::parse_formula(text, calculation::CalculationLimits{},
                                             calculation::functions::builtin_catalog_services());
    return parsed && calculation::functions::may_give_array(parsed->expr);
}

using workbook::CellContent;
using workbook::CellValue;
using workbook::WorkbookModelErrorKind;

// What a batch has changed so far; operations set these flags but do not clear them. semantic
// decides whether the revision rises, topology and calculation_metadata go into the outcome, and
// structure is written back to the draft.
struct BatchFlags {
    bool topology = false;
    bool semantic = false;
    bool calculation_metadata = false;
    bool structure = false;
};

// The sheet an AddSheet makes, with the id the batch gave it, entered in the batch's
// record and the draft's set of created sheets.
workbook::Sheet added_sheet(op::AddSheet& edit, std::uint32_t id, DraftEdit& record,
                            IdSet& created_sheet_ids) {
    created_sheet_ids.insert(id);
    record.created_sheet_ids.push_back(id);
    record.changed_sheet_ids.insert(id);
    // The names are moved out of the operation, so it must not be read for them again. Callers
    // pass an id above the largest in use, which makes 1 the smallest id given here.
    return workbook::Sheet::create(workbook::SheetId::create(id).value(), std::move(edit.name),
                                   std::move(edit.folded_name), workbook::SheetVisibility::Visible);
}

// Runs the operations of one batch on its workspace, one call per operation kind.
struct OperationRunner {
    BatchWorkspace& workspace;
    BatchFlags& flags;
    // hints and date_system refer to locals of the caller. apply_batch_ops puts their final values
    // into the rebuilt content after the last operation; cell operations do not write to them.
    workbook::CalculationHints& hints;
    workbook::DateSystem& date_system;
    IdSet& created_sheet_ids;           // the draft's set, working copy
    CellSet& removed_annotation_cells;  // working copy

    static bool holds_formula(const workbook::CellRecord* record) {
        return record != nullptr && record->content.is_formula();
    }

    // Called when an operation has had an effect, since semantic is what raises the revision.
    // topology is or-ed in, so a later change of a plain value cannot take back what an earlier
    // formula change reported.
    void changed(bool topology) {
        flags.semantic = true;
        flags.topology = flags.topology || topology;
    }

    // Succeeds without a change when the cell has no annotation. The presentation revision counts
    // separately from the semantic one and rises by one per annotation removed.
    EditResult<void> remove_annotation(std::uint32_t sheet_id, std::uint32_t row,
                                       std::uint32_t column) {
        if (!workspace.presentation.remove_annotation(sheet_id, row, column)) return {};
        // An exhausted counter is reported rather than wrapped to 0. The annotation is already
        // gone from the workspace here, but apply_batch_ops drops that copy on an error, and the
        // in-place path has ruled this case out through cell_batch_succeeds.
        if (workspace.presentation.revision == std::numeric_limits<std::uint64_t>::max())
            return edit_model_error<WorkbookModelErrorKind::PresentationRevisionExhausted>();
        ++workspace.presentation.revision;
        removed_annotation_cells.insert(SheetCell{sheet_id, row, column});
        return {};
    }

    // A cell written inside the spill a dynamic-array anchor records takes the place of a
    // spilled value: the anchor then records itself alone and keeps no spilled values, so
    // that what is written there stands in the way of its next spill, as anything typed
    // into a spill does.
    EditResult<void> release_recorded_spill(std::uint32_t sheet_id, std::uint32_t row,
                                            std::uint32_t column) {
        GRIDMINT_TRY_BIND(found, workspace.find_sheet(sheet_id));
        workbook::Sheet& sheet = **found;
        // The anchors are collected first and rewritten in a second loop, so that the sheet is not
        // changed while its recorded ranges are being walked.
        std::vector<workbook::CellPosition> anchors;
        for (const auto& [position, range] : sheet.array_formula_ranges()) {
            // The early exit relies on the ranges coming in order of anchor row and on a spill
            // reaching downwards from its anchor: an anchor in row 8 cannot cover a cell in row 5.
            if (position.first > row) break;
            // With a recorded range B2:D4, a write to C3 gets past these tests, while one to E3 is
            // outside the columns. A write to the anchor B2 itself is passed over, because it
            // concerns the formula and not a value spilled from it.
            if (position == workbook::CellPosition{row, column} || range.start().row() > row ||
                range.end().row() < row || range.start().column() > column ||
                range.end().column() < column)
                continue;
            const workbook::CellRecord* record = sheet.cell(position.first, position.second);
            // A range recorded for another kind of formula metadata is left alone; only dynamic
            // arrays give way to a write like this.
            if (record != nullptr && record->content.is_formula() &&
                std::holds_alternative<workbook::formula_metadata::DynamicArray>(
                    record->content.as_formula().metadata()))
                anchors.push_back(position);
        }
        for (const auto& [anchor_row, anchor_column] : anchors) {
            const workbook::CellRecord* record = sheet.cell(anchor_row, anchor_column);
            workbook::FormulaCell formula = record->content.as_formula();
            const auto dynamic =
                std::get<workbook::formula_metadata::DynamicArray>(formula.metadata());
            // Copied out because the old range is still needed below, to find the spilled values,
            // after the metadata holding it has been replaced. The dereference relies on an anchor
            // listed among the recorded ranges having a range.
            const workbook::CellRange was = *dynamic.range;
            const workbook::CellAddress at = was.start();
            // The range shrinks to the anchor alone, so B2:D4 becomes B2:B2. The other two
            // settings are carried over, which leaves the formula the same kind of dynamic array
            // as before.
            formula.set_metadata(workbook::formula_metadata::DynamicArray{
                workbook::CellRange::create(at, at).value(), dynamic.always_calculate_array,
                dynamic.ordinary_until_spilled});
            store_cell_content(workspace, sheet, anchor_row, anchor_column,
                               CellContent::formula(std::move(formula)));
            // The formula keeps its text, so what it refers to is unchanged and topology is not
            // raised.
            changed(false);
            // For a spill B2:B5 and a write to B4, this removes B3 and B5. B2 keeps its formula,
            // and B4 is left to the calling operation, which still has to compare its stored value
            // with the new one.
            for (const auto& [r, c] : stored_values_in(sheet, was))
                if ((r != anchor_row || c != anchor_column) && (r != row || c != column))
                    remove_cell(sheet, r, c, false);
        }
        return {};
    }

    // The positions of the stored values inside `range`: looked up one by one in a range
    // smaller than the sheet's cells, else found among them (a recorded range read from a
    // file can be a whole sheet).
    static std::vector<workbook::CellPosition> stored_values_in(const workbook::Sheet& sheet,
                                                                const workbook::CellRange& range) {
        // The positions are returned as a list of their own, so the caller can remove cells while
        // going through it.
        std::vector<workbook::CellPosition> out;
        // Formulas inside the range are left out: a spilled result is stored as a plain value, so
        // a formula there is not part of the spill and must survive its removal.
        auto keep = [&](std::uint32_t r, std::uint32_t c, const workbook::CellRecord& record) {
            if (!record.content.is_formula()) out.push_back({r, c});
        };
        // Multiplied in 64 bits, because a whole sheet has 1048576 * 16384 = 17179869184
        // positions, more than 32 bits hold. On a sheet of 1000 cells, a 10-cell range costs 10
        // lookups, while a whole-sheet range costs a walk over the 1000 cells.
        const std::uint64_t positions = std::uint64_t{range.end().row() - range.start().row() + 1} *
                                        (range.end().column() - range.start().column() + 1);
        if (positions <= sheet.cell_count()) {
            for (std::uint32_t r = range.start().row(); r <= range.end().row(); ++r)
                for (std::uint32_t c = range.start().column(); c <= range.end().column(); ++c)
                    if (const workbook::CellRecord* record = sheet.cell(r, c)) keep(r, c, *record);
            return out;
        }
        calculation::persistent_store::RadixIter<workbook::CellRecord> walk(sheet.cells());
        while (auto item = walk.next()) {
            const auto [r, c] = workbook::cell_position(item->key);
            if (range.start().row() <= r && r <= range.end().row() && range.start().column() <= c &&
                c <= range.end().column())
                keep(r, c, item->value);
        }
        return out;
    }

    // Removes the cell as a blank value or a clear does: mark Removed, listed as changed
    // and content-changed.
    void remove_cell(workbook::Sheet& sheet, std::uint32_t row, std::uint32_t column,
                     bool had_formula) {
        // Nothing was stored at this position, so nothing is recorded and the revision does not
        // rise on account of it. Callers work out had_formula beforehand, since the record can no
        // longer be asked after the removal.
        if (!sheet.remove_cell(row, column)) return;
        workspace.edit.record_removal(SheetCell{sheet.id().value(), row, column});
        changed(had_formula);
    }

    // The spill is released before the values are compared. Entering the very value that was
    // spilled there therefore still detaches the anchor, even though the cell itself then needs no
    // write.
    EditResult<void> operator()(op::SetValue& edit) {
        GRIDMINT_TRY(release_recorded_spill(edit.sheet_id, edit.row, edit.column));
        GRIDMINT_TRY_BIND(found, workspace.find_sheet(edit.sheet_id));
        workbook::Sheet& sheet = **found;
        const workbook::CellRecord* stored = sheet.cell(edit.row, edit.column);
        const bool had_formula = holds_formula(stored);
        // A formula cell is never the same as a literal, so writing 5 over a formula whose result
        // is 5 still replaces the formula. When the literals are equal, the cell is neither
        // written nor recorded.
        const bool same =
            stored != nullptr && !had_formula && stored->content.as_literal() == edit.value;
        // An annotated cell has three outcomes: a blank removes the annotation and goes on to
        // remove the cell below, an equal value is accepted without a change, and a different
        // value is refused.
        if (workspace.presentation.is_annotated(edit.sheet_id, edit.row, edit.column)) {
            if (edit.value.is_blank()) {
                if (auto removed = remove_annotation(edit.sheet_id, edit.row, edit.column);
                    !removed)
                    return removed;
            } else if (same) {
                return {};
            } else {
                return edit_model_error<WorkbookModelErrorKind::AnnotatedTextReplacementRequired>(
                    edit.sheet_id, edit.row, edit.column);
            }
        }
        // A blank is not stored as a literal; the cell is removed instead, so that a blank cell
        // and an absent one are the same thing to the rest of the batch.
        if (edit.value.is_blank()) {
            remove_cell(sheet, edit.row, edit.column, had_formula);
            return {};
        }
        if (same) return {};
        store_cell_content(workspace, sheet, edit.row, edit.column,
                           CellContent::literal(std::move(edit.value)));
        changed(had_formula);
        return {};
    }

    // Common end of both formula operations. The annotation test comes first, so a refused formula
    // has not yet released a spill. Unlike a blank value or a clear, a formula does not take the
    // annotation away.
    EditResult<void> set_formula(std::uint32_t sheet_id, std::uint32_t row, std::uint32_t column,
                                 workbook::FormulaCell formula) {
        if (workspace.presentation.is_annotated(sheet_id, row, column))
            return edit_model_error<WorkbookModelErrorKind::AnnotatedTextReplacementRequired>(
                sheet_id, row, column);
        GRIDMINT_TRY(release_recorded_spill(sheet_id, row, column));
        GRIDMINT_TRY_BIND(stored, apply_set_formula(workspace, sheet_id, row, column,
                                                    CellContent::formula(std::move(formula))));
        // apply_set_formula says whether it stored something; if it did not, neither the revision
        // nor topology is affected. A stored formula raises topology, because it can refer to
        // other cells than the old content did.
        if (*stored) changed(true);
        return {};
    }

    EditResult<void> operator()(op::SetFormula& edit) {
        workbook::FormulaCell formula;
        // Text that cannot give an array, or that does not parse, keeps the metadata a new
        // FormulaCell starts with.
        formula.set_text(edit.formula);
        // Entered as a formula is typed in: one that may give an array spills it, and is
        // written as an ordinary formula until it does.
        if (entered_formula_may_spill(edit.formula))
            formula.set_metadata(
                workbook::formula_metadata::DynamicArray{std::nullopt, false, true});
        return set_formula(edit.sheet_id, edit.row, edit.column, std::move(formula));
    }

    // Unlike SetFormula, this does not consult the parser: the formula becomes a dynamic array
    // whatever its text, and ordinary_until_spilled is left at its default.
    EditResult<void> operator()(op::SetDynamicRangeFormula& edit) {
        workbook::FormulaCell formula;
        formula.set_text(edit.formula);
        // The range only makes the formula a dynamic-array one: it has not spilled yet, so
        // it records no spill, and its first spill goes wherever its result reaches.
        formula.set_metadata(workbook::formula_metadata::DynamicArray{std::nullopt, false});
        return set_formula(edit.sheet_id, edit.row, edit.column, std::move(formula));
    }

    EditResult<void> operator()(op::ClearCell& edit) {
        GRIDMINT_TRY(release_recorded_spill(edit.sheet_id, edit.row, edit.column));
        GRIDMINT_TRY_BIND(found, workspace.find_sheet(edit.sheet_id));
        workbook::Sheet& sheet = **found;
        // Read before the removal, as remove_cell needs to know whether a formula is going away in
        // order to report a topology change.
        const bool had_formula = holds_formula(sheet.cell(edit.row, edit.column));
        if (auto removed = remove_annotation(edit.sheet_id, edit.row, edit.column); !removed)
            return removed;
        remove_cell(sheet, edit.row, edit.column, had_formula);
        return {};
    }

    EditResult<void> operator()(op::SetNumberFormat& edit) {
        GRIDMINT_TRY_BIND(found, workspace.find_sheet(edit.sheet_id));
        workbook::Sheet& sheet = **found;
        const workbook::CellRecord* stored = sheet.cell(edit.row, edit.column);
        // The format is kept in the cell's record, so a position without a record has nowhere to
        // put one. An earlier operation of the same batch may have created the cell, or removed
        // it.
        if (stored == nullptr)
            return edit_model_error<WorkbookModelErrorKind::CellNotFound>(edit.sheet_id, edit.row,
                                                                          edit.column);
        // Compares the formats themselves and not the shared pointers, so setting an equal format
        // leaves the cell unrecorded.
        if (*stored->format == edit.format) return {};
        // The new record takes over the stored content as it is. That is why a format write,
        // unlike the other cell operations, releases no spill and reports no topology change.
        sheet.set_cell_record(edit.row, edit.column,
                              workbook::CellRecord{stored->content, workbook::share_number_format(
                                                                        std::move(edit.format))});
        workspace.edit.record_format_write(SheetCell{edit.sheet_id, edit.row, edit.column});
        changed(false);
        return {};
    }

    EditResult<void> operator()(op::AddSheet& edit) {
        // The new name must be free among the worksheets and among the workbook's other sheets,
        // since both share one set of names. The folded forms are compared, and sheets added
        // earlier in the batch count too.
        if (sheet_key_in_use(workspace.sheets, edit.folded_name) ||
            workspace.other_sheet_named(edit.folded_name))
            return edit_model_error<WorkbookModelErrorKind::DuplicateSheetName>(edit.name);
        // The new id is one above the largest id of either kind of sheet. With sheets 1 and 4 and
        // another sheet 6 it is 7; the gaps 2, 3 and 5 are not filled.
        std::uint32_t largest = 0;
        for (const workbook::Sheet& sheet : workspace.sheets)
            largest = std::max(largest, sheet.id().value());
        if (workspace.other_sheets)
            for (const workbook::OtherSheet& other : *workspace.other_sheets)
                largest = std::max(largest, other.id);
        // Without this test, largest + 1 would wrap around to 0.
        if (largest == std::numeric_limits<std::uint32_t>::max())
            return edit_model_error<WorkbookModelErrorKind::SheetIdExhausted>();
        workspace.sheets.push_back(
            added_sheet(edit, largest + 1, workspace.edit, created_sheet_ids));
        changed(true);
        flags.structure = true;
        return {};
    }

    EditResult<void> operator()(op::RenameSheet& edit) {
        GRIDMINT_TRY_BIND(renamed,
                          apply_rename_sheet(workspace, edit.sheet_id,
                                             workbook::ValidatedName{std::move(edit.name),
                                                                     std::move(edit.folded_name)}));
        // A rename reported as having no effect leaves the flags and the set of changed sheets as
        // they were.
        if (*renamed) {
            workspace.edit.changed_sheet_ids.insert(edit.sheet_id);
            changed(true);
            flags.structure = true;
        }
        return {};
    }

    EditResult<void> operator()(op::SetSheetVisibility& edit) {
        GRIDMINT_TRY_BIND(found, workspace.find_sheet(edit.sheet_id));
        workbook::Sheet& sheet = **found;
        if (sheet.visibility() == edit.visibility) return {};
        // At least one worksheet has to stay visible. The count includes the sheet about to be
        // hidden, so 2 lets it go and 1 refuses. A change between two states that are both not
        // Visible skips the test, as it cannot lower the count.
        if (sheet.visibility() == workbook::SheetVisibility::Visible &&
            edit.visibility != workbook::SheetVisibility::Visible) {
            std::size_t visible = 0;
            for (const workbook::Sheet& other : workspace.sheets)
                if (other.visibility() == workbook::SheetVisibility::Visible) ++visible;
            if (visible <= 1) return edit_model_error<WorkbookModelErrorKind::LastVisibleSheet>();
        }
        sheet.set_visibility(edit.visibility);
        workspace.edit.changed_sheet_ids.insert(edit.sheet_id);
        changed(false);
        flags.structure = true;
        return {};
    }

    EditResult<void> operator()(op::SetDefinedName& edit) {
        auto& names = workspace.defined_names;
        // Scope and folded name together identify an entry, so the same name may exist once in
        // each scope. An existing entry is overwritten where it stands, which keeps the order of
        // the list, and an entry equal in all its fields is no change.
        auto position = find_defined_name_entry(names, edit.entry.scope, edit.entry.folded_name);
        if (position && names[*position] == edit.entry) return {};
        if (position)
            names[*position] = std::move(edit.entry);
        else
            names.push_back(std::move(edit.entry));
        changed(true);
        flags.structure = true;
        return {};
    }

    EditResult<void> operator()(op::RemoveDefinedName& edit) {
        // The operation brings the name as written, so it is folded here to match the stored keys.
        // Removing a name that is not there succeeds and changes nothing.
        const std::string folded = workbook::fold_name_key(edit.name).into_string();
        auto& names = workspace.defined_names;
        const auto removed = std::erase_if(names, [&](const workbook::DefinedName& name) {
            return name.scope == edit.scope && name.folded_name == folded;
        });
        if (removed != 0) {
            changed(true);
            flags.structure = true;
        }
        return {};
    }

    EditResult<void> operator()(op::SetDateSystem& edit) {
        if (date_system == edit.date_system) return {};
        date_system = edit.date_system;
        // No reference between cells changes with the date system, so topology stays as it was;
        // calculation_metadata carries the news instead, and this is the one operation that sets
        // it.
        changed(false);
        flags.calculation_metadata = true;
        flags.structure = true;
        return {};
    }

    EditResult<void> operator()(op::SetCalculationHints& edit) {
        if (hints == edit.hints) return {};
        hints = edit.hints;
        // Changed hints raise the revision and mark the structure as edited, but they set neither
        // topology nor calculation_metadata.
        changed(false);
        flags.structure = true;
        return {};
    }

    // Common end of the table operations. An error is passed on, false means the edit had no
    // effect, and true marks a topology change. The structure argument is true for the two renames
    // and false for a resize, which leaves that flag as it stands.
    EditResult<void> after_table_edit(const EditResult<bool>& result, bool structure) {
        if (!result) return std::unexpected(result.error());
        if (*result) {
            changed(true);
            flags.structure = flags.structure || structure;
        }
        return {};
    }

    EditResult<void> operator()(op::RenameTable& edit) {
        return after_table_edit(
            apply_rename_table(workspace, edit.table_id,
                               workbook::TableName{edit.name, edit.folded_name}),
            true);
    }

    EditResult<void> operator()(op::RenameTableColumn& edit) {
        return after_table_edit(
            apply_rename_table_column(workspace, edit.table_id, edit.column_id, edit.name), true);
    }

    EditResult<void> operator()(op::ResizeTableRows& edit) {
        return after_table_edit(apply_resize_table_rows(workspace, edit.table_id,
                                                        edit.first_data_row, edit.last_data_row),
                                false);
    }
};

template <class Set>
EditResult<Set> clone_set(const Set& set, calculation::CancellationCheck check) {
    // An empty result means that the check stopped the copying, which is reported as a cancelled
    // rewrite.
    auto copy = set.clone_cancellable(check);
    if (!copy) return rewrite_cancelled();
    return std::move(*copy);
}

// The revision a batch leaves: one more when anything semantic changed.
EditResult<std::uint64_t> result_revision(std::uint64_t base, const BatchFlags& flags) {
    // The revision rises once per batch and not once per change: from 7, three effective
    // operations give 8, and a batch without effect leaves 7. At the maximum the batch fails,
    // because adding one would wrap to 0.
    if (!flags.semantic) return base;
    if (base == std::numeric_limits<std::uint64_t>::max())
        return edit_model_error<WorkbookModelErrorKind::SemanticRevisionExhausted>();
    return base + 1;
}

EditOutcome outcome_of(const DraftEdit& edit, const BatchFlags& flags, std::uint64_t base,
                       std::uint64_t result, std::uint64_t count) {
    // The record is only read here, because callers still take parts from it afterwards. count is
    // the number of operations in the list, including those that turned out to change nothing.
    EditOutcome outcome;
    DraftEdit::ChangedCells cells = edit.changed_cells();
    outcome.changed_cells = std::move(cells.changed);
    outcome.calculation_changed_cells = std::move(cells.content_changed);
    outcome.created_sheet_ids = edit.created_sheet_ids;
    outcome.changed_table_ids.assign(edit.changed_table_ids.begin(), edit.changed_table_ids.end());
    outcome.base_revision = base;
    outcome.result_revision = result;
    outcome.applied_operation_count = count;
    outcome.topology_changed = flags.topology;
    outcome.calculation_metadata_changed = flags.calculation_metadata;
    return outcome;
}

// The operations that change only cells: values, formulas, clears and number formats.
template <class Op>
constexpr bool is_cell_operation =
    std::is_same_v<Op, op::SetValue> || std::is_same_v<Op, op::SetFormula> ||
    std::is_same_v<Op, op::SetDynamicRangeFormula> || std::is_same_v<Op, op::ClearCell> ||
    std::is_same_v<Op, op::SetNumberFormat>;

// Whether a batch of cell operations succeeds on `draft`, found without changing anything.
// The cell operations fail only through the sheet id, an annotated cell (a value or a
// formula replacing its text), the presentation revision (each annotation removed adds
// one), a number format for a cell that is not there, and the semantic revision. An
// annotated cell keeps its content until an operation removes its annotation (every
// other change of it fails), so its stored value is the one to compare with; whether a
// cell is there is followed through the batch for the number-format writes.
bool cell_batch_succeeds(const WorkbookDraft& draft, const workbook::WorkbookModel& model,
                         const std::vector<EditOperation>& operations) {
    // Refused even though a batch without effect would need no new revision. Answering false too
    // often is acceptable, since it only turns away the in-place path; answering true wrongly
    // would make that path throw halfway through.
    if (model.semantic_revision() == std::numeric_limits<std::uint64_t>::max()) return false;
    // Only a number-format write depends on whether a cell exists, so without one in the batch the
    // presence map stays empty.
    const bool follow_presence =
        std::ranges::any_of(operations, [](const EditOperation& operation) {
            return std::holds_alternative<op::SetNumberFormat>(operation);
        });
    std::set<SheetCell> unannotated;     // annotations the batch removed so far
    std::map<SheetCell, bool> presence;  // cells the batch wrote or removed so far
    std::uint64_t revision = draft.presentation.revision;
    // An annotation removed earlier in the batch no longer counts. Clearing B2 and then writing 5
    // to it passes, although the draft still shows B2 as annotated during this check.
    auto annotated = [&](std::uint32_t sheet, std::uint32_t row, std::uint32_t column) {
        return draft.presentation.is_annotated(sheet, row, column) &&
               !unannotated.contains({sheet, row, column});
    };
    // Plays through the counter of the presentation revision: three annotations removed add 3, and
    // the check fails at the removal for which no number is left.
    auto remove_annotation = [&](std::uint32_t sheet, std::uint32_t row, std::uint32_t column) {
        if (!annotated(sheet, row, column)) return true;
        if (revision == std::numeric_limits<std::uint64_t>::max()) return false;
        ++revision;
        unannotated.insert({sheet, row, column});
        return true;
    };
    auto note = [&](std::uint32_t sheet, std::uint32_t row, std::uint32_t column, bool present) {
        if (follow_presence) presence[{sheet, row, column}] = present;
    };
    for (const EditOperation& operation : operations) {
        const bool fine = std::visit(
            [&]<class Op>(const Op& edit) {
                if constexpr (!is_cell_operation<Op>) {
                    return false;
                } else {
                    const workbook::Sheet* sheet = model.sheet_by_id(edit.sheet_id);
                    if (sheet == nullptr) return false;
                    // A write into a recorded spill removes the anchor's spilled values,
                    // which this account of the cells present does not follow.
                    if (follow_presence && !sheet->array_formula_ranges().empty()) return false;
                    if constexpr (std::is_same_v<Op, op::SetValue>) {
                        if (annotated(edit.sheet_id, edit.row, edit.column)) {
                            if (edit.value.is_blank()) {
                                note(edit.sheet_id, edit.row, edit.column, false);
                                return remove_annotation(edit.sheet_id, edit.row, edit.column);
                            }
                            const workbook::CellRecord* stored = sheet->cell(edit.row, edit.column);
                            // Must agree with the comparison in the runner's SetValue, where an
                            // annotated cell accepts only the value it already holds.
                            return stored != nullptr && !stored->content.is_formula() &&
                                   stored->content.as_literal() == edit.value;
                        }
                        note(edit.sheet_id, edit.row, edit.column, !edit.value.is_blank());
                        return true;
                    } else if constexpr (std::is_same_v<Op, op::ClearCell>) {
                        note(edit.sheet_id, edit.row, edit.column, false);
                        return remove_annotation(edit.sheet_id, edit.row, edit.column);
                    } else if constexpr (std::is_same_v<Op, op::SetNumberFormat>) {
                        // What the batch did earlier outweighs the model. Clearing A1 and then
                        // formatting it fails although the model still holds A1, while writing a
                        // value to an empty A1 first lets the format succeed.
                        auto known = presence.find({edit.sheet_id, edit.row, edit.column});
                        return known != presence.end()
                                   ? known->second
                                   : sheet->cell(edit.row, edit.column) != nullptr;
                    } else {
                        // What remains here are the two formula operations, which refuse an
                        // annotated cell and otherwise leave the cell present.
                        if (annotated(edit.sheet_id, edit.row, edit.column)) return false;
                        note(edit.sheet_id, edit.row, edit.column, true);
                        return true;
                    }
                }
            },
            operation);
        if (!fine) return false;
    }
    return true;
}

}  // namespace

// Compares the keys exactly, so the caller has to pass a name that is already folded.
bool sheet_key_in_use(const std::vector<workbook::Sheet>& sheets, std::string_view folded_name) {
    for (const workbook::Sheet& sheet : sheets)
        if (sheet.folded_name() == folded_name) return true;
    return false;
}

std::optional<std::size_t> find_defined_name_entry(const std::vector<workbook::DefinedName>& names,
                                                   std::uint32_t scope,
                                                   std::string_view folded_name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].scope == scope && names[i].folded_name == folded_name) return i;
    return std::nullopt;
}

EditResult<EditOutcome> apply_batch_ops(WorkbookDraft& draft, std::vector<EditOperation> operations,
                                        calculation::RewriteControl& rewrite,
                                        MaterializationControl& materialization) {
    // Refers into the snapshot the draft holds now, as does the workspace's pointer to the other
    // sheets. Neither may be used once draft.workbook is replaced near the end.
    const workbook::WorkbookModel& previous = *draft.workbook;
    const std::uint64_t base = previous.semantic_revision();
    // An empty batch succeeds before a cancellation is looked at and before anything is copied,
    // with both revisions equal to the current one.
    if (operations.empty()) {
        EditOutcome outcome;
        outcome.base_revision = outcome.result_revision = base;
        return outcome;
    }
    const calculation::CancellationCheck check = rewrite.cancellation;
    if (check()) return rewrite_cancelled();

    // ---- Working copies ----
    std::vector<workbook::Sheet> sheets;
    // An operation adds at most one sheet, so this is room for the most the batch can need.
    sheets.reserve(previous.sheets().size() + operations.size());
    for (const workbook::Sheet& sheet : previous.sheets()) {
        if (check()) return rewrite_cancelled();
        auto copy = sheet.clone(check);
        if (!copy) return rewrite_cancelled();
        sheets.push_back(std::move(*copy));
    }
    // Both indexes are built from the copied sheets, before these move into the workspace.
    GRIDMINT_TRY_BIND(locations, index_table_locations(sheets));
    GRIDMINT_TRY_BIND(owners, collect_table_formula_owners(sheets, rewrite));
    std::vector<workbook::DefinedName> names;
    names.reserve(previous.defined_names().size());
    for (const workbook::DefinedName& name : previous.defined_names()) {
        if (check()) return rewrite_cancelled();
        names.push_back(name);
    }
    workbook::CalculationHints hints = previous.calculation_hints();
    workbook::DateSystem date_system = previous.date_system();
    auto presentation = clone_presentation_cancellable(draft.presentation, check);
    if (!presentation) return rewrite_cancelled();
    GRIDMINT_TRY_BIND(removed_annotation_cells, clone_set(draft.removed_annotation_cells, check));
    GRIDMINT_TRY_BIND(created_sheet_ids, clone_set(draft.created_sheet_ids, check));
    GRIDMINT_TRY_BIND(edited_table_ids, clone_set(draft.edited_table_ids, check));

    // The edit record starts from the cells edited by earlier batches, so the index handed back at
    // the end covers the draft's whole history of edits and not just this batch.
    BatchWorkspace workspace{std::move(sheets),
                             std::move(names),
                             DraftEdit(draft.edited_cells),
                             std::move(*presentation),
                             std::move(*locations),
                             std::move(*owners),
                             &rewrite,
                             &materialization,
                             &previous.other_sheets()};
    BatchFlags flags;
    // Starting from the draft's flag keeps an earlier structural edit on record when this batch
    // makes none.
    flags.structure = draft.workbook_structure_edited;

    // ---- The operations, in list order ----
    const std::uint64_t count = operations.size();
    OperationRunner runner{
        workspace, flags, hints, date_system, *created_sheet_ids, *removed_annotation_cells};
    // Each operation works on what the ones before it left. The first failure returns from here
    // and drops the workspace, and since the draft has not been assigned to yet, it keeps its
    // earlier state.
    for (EditOperation& operation : operations) {
        GRIDMINT_TRY_BIND(done, std::visit(runner, operation));
    }
    operations.clear();

    // ---- Finishing ----
    for (const workbook::Sheet& sheet : workspace.sheets)
        for (const workbook::Table& table : sheet.tables())
            if (workspace.edit.changed_table_ids.contains(table.id.value()))
                workspace.edit.changed_sheet_ids.insert(sheet.id().value());
    // The set now also holds the sheets of changed tables, added by the loop above. Used ranges
    // are recomputed once per changed sheet after the last operation, so a thousand edits on one
    // sheet cost one pass here.
    for (std::uint32_t sheet_id : workspace.edit.changed_sheet_ids) {
        GRIDMINT_TRY_BIND(found, workspace.find_sheet(sheet_id));
        (*found)->recompute_used_range();
    }
    GRIDMINT_TRY_BIND(revised, result_revision(base, flags));
    const std::uint64_t result = *revised;
    std::vector<workbook::Diagnostic> diagnostics;
    diagnostics.reserve(previous.diagnostics().size());
    for (const workbook::Diagnostic& diagnostic : previous.diagnostics()) {
        if (check()) return rewrite_cancelled();
        diagnostics.push_back(diagnostic);
    }

    // Sheets, names, date system and hints come from the batch. Other sheets, source and
    // provenance are taken from the previous workbook, as no operation edits them.
    workbook::WorkbookContent content;
    content.sheets = std::move(workspace.sheets);
    content.other_sheets = previous.other_sheets();
    content.defined_names = std::move(workspace.defined_names);
    content.diagnostics = std::move(diagnostics);
    content.date_system = date_system;
    content.calculation_hints = hints;
    content.source = previous.source();
    content.provenance = previous.provenance();
    auto rebuilt = workbook::rebuild_workbook_snapshot(std::move(content), &previous,
                                                       workspace.edit.changed_sheet_ids, check);
    if (!rebuilt) {
        // A rebuild can stop for two reasons that callers must be able to tell apart: a
        // cancellation, reported like those above, and a workbook that breaks a rule of the model.
        if (workbook::is_cancelled(rebuilt.error())) return rewrite_cancelled();
        return std::unexpected(
            DraftEditError(std::get<workbook::WorkbookModelError>(rebuilt.error())));
    }
    rebuilt->set_semantic_revision(result);

    // Has to come before the edited cells are moved out of the record below, because the lists of
    // changed cells are drawn from it.
    EditOutcome outcome = outcome_of(workspace.edit, flags, base, result, count);

    for (std::uint32_t table_id : workspace.edit.changed_table_ids)
        edited_table_ids->insert(table_id);
    // The batch takes effect from here on. No step below returns an error, so the parts of the
    // draft are replaced together.
    draft.workbook = share_workbook(std::move(*rebuilt));
    draft.edited_cells = std::move(workspace.edit).take_edited_cells();
    draft.presentation = std::move(workspace.presentation);
    draft.removed_annotation_cells = std::move(*removed_annotation_cells);
    draft.created_sheet_ids = std::move(*created_sheet_ids);
    draft.edited_table_ids = std::move(*edited_table_ids);
    draft.workbook_structure_edited = flags.structure;
    return outcome;
}

std::optional<EditOutcome> apply_cell_batch_in_place(WorkbookDraft& draft,
                                                     workbook::WorkbookModel& model,
                                                     std::vector<EditOperation>& operations) {
    // Both early returns come before the first change to the draft, the model or the list, so the
    // caller still has all three as they were.
    if (operations.empty() || !std::ranges::all_of(operations, [](const EditOperation& operation) {
            return std::visit([]<class Op>(const Op&) { return is_cell_operation<Op>; }, operation);
        }))
        return std::nullopt;
    if (!cell_batch_succeeds(draft, model, operations)) return std::nullopt;

    // The draft's own parts become the batch's workspace and go back when it ends; the
    // operations below cannot fail (cell_batch_succeeds), so nothing needs restoring.
    const std::uint64_t base = model.semantic_revision();
    calculation::RewriteControl rewrite;
    MaterializationControl materialization;
    // The names and the two table indexes stay empty, because operations on names, tables and
    // sheets have been ruled out above.
    BatchWorkspace workspace{std::move(model.sheets_for_cell_edit()),
                             {},
                             DraftEdit(EditedCellIndex()),
                             std::move(draft.presentation),
                             {},
                             {},
                             &rewrite,
                             &materialization,
                             &model.other_sheets()};
    workspace.edit.swap_edited_cells(draft.edited_cells);  // so that the blocks stay held alone
    BatchFlags flags;
    flags.structure = draft.workbook_structure_edited;
    workbook::CalculationHints hints = model.calculation_hints();
    workbook::DateSystem date_system = model.date_system();
    // The runner gets the draft's own sets here and not copies, since there is no failure after
    // which they would have to be put back.
    OperationRunner runner{workspace,
                           flags,
                           hints,
                           date_system,
                           draft.created_sheet_ids,
                           draft.removed_annotation_cells};
    const std::uint64_t count = operations.size();
    for (EditOperation& operation : operations) {
        // Reaching this means cell_batch_succeeds and the runner disagree about what can fail. The
        // draft's parts are still in the workspace at this point, so a new failure in a cell
        // operation needs a matching test in the check.
        if (!std::visit(runner, operation))
            throw std::logic_error("a cell batch found to succeed fails no operation");
    }
    operations.clear();

    for (std::uint32_t sheet_id : workspace.edit.changed_sheet_ids) {
        auto found = workspace.find_sheet(sheet_id);
        if (!found) throw std::logic_error("a cell batch changes only sheets of the workbook");
        (*found)->recompute_used_range();
    }
    auto result = result_revision(base, flags);
    if (!result) throw std::logic_error("a cell batch found to succeed has a revision left");
    // The sheets go back into the model before finish_cell_edit closes the edit with its new
    // revision. That revision equals the old one when no operation had an effect.
    model.sheets_for_cell_edit() = std::move(workspace.sheets);
    model.finish_cell_edit(*result);

    EditOutcome outcome = outcome_of(workspace.edit, flags, base, *result, count);
    // Swapped back only after outcome_of has read the record; until then the draft holds the empty
    // index it received in the first swap.
    workspace.edit.swap_edited_cells(draft.edited_cells);
    draft.presentation = std::move(workspace.presentation);
    draft.workbook_structure_edited = flags.structure;
    return outcome;
}

std::optional<EditOutcome> apply_sheet_additions_in_place(WorkbookDraft& draft,
                                                          workbook::WorkbookModel& model,
                                                          std::vector<EditOperation>& operations) {
    if (operations.empty() || !std::ranges::all_of(operations, [](const EditOperation& operation) {
            return std::holds_alternative<op::AddSheet>(operation);
        }))
        return std::nullopt;
    // An addition fails only through its name (one a sheet or an earlier addition has),
    // the sheet ids and the semantic revision.
    const std::uint64_t base = model.semantic_revision();
    if (base == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    // A workbook without a sheet id counts from 0, so its first added sheet gets id 1.
    const std::uint32_t largest = model.largest_sheet_id().value_or(0);
    // Written as a subtraction so that it cannot overflow. With largest two below the maximum, two
    // additions fit and three are refused.
    if (operations.size() > std::numeric_limits<std::uint32_t>::max() - largest)
        return std::nullopt;
    // The views point into the names held by the operations, so the set may be used only until the
    // loop below moves those names out. A failed insert means two additions of this batch share a
    // name.
    std::set<std::string_view> added;
    for (const EditOperation& operation : operations) {
        const std::string& folded = std::get<op::AddSheet>(operation).folded_name;
        if (model.sheet_index_by_folded_name(folded) || model.other_sheet_by_folded_name(folded) ||
            !added.insert(folded).second)
            return std::nullopt;
    }

    // Adding sheets edits no cells, so the record starts with an empty index and the draft's own
    // index is left alone.
    DraftEdit record{EditedCellIndex()};
    std::uint32_t id = largest;
    // The checks are done and the model changes from here on. Ids follow list order: with largest
    // 4, three additions get 5, 6 and 7.
    for (EditOperation& operation : operations) {
        workbook::Sheet sheet =
            added_sheet(std::get<op::AddSheet>(operation), ++id, record, draft.created_sheet_ids);
        sheet.recompute_used_range();
        model.append_sheet_in_place(std::move(sheet));
    }
    const std::uint64_t count = operations.size();
    operations.clear();
    BatchFlags flags;
    // An addition always has an effect and the list is not empty, so the flags are set outright
    // and the revision rises by exactly one, however many sheets were added.
    flags.semantic = flags.topology = flags.structure = true;
    model.finish_cell_edit(base + 1);
    draft.workbook_structure_edited = true;
    return outcome_of(record, flags, base, base + 1, count);
}

}  // namespace gridmint::draft::batch
