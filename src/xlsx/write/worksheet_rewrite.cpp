/*
 * Carries the draft's recorded cell and sheet changes into an existing worksheet part, and answers
 * the questions the save has to settle beforehand. The positions gathered from the edit keys and
 * the change log are the ones to scan for source styles; those scans feed the style requests, and
 * the resulting assignments come back in through the rewrite inputs. The rewrite itself is a chain
 * over one byte string, in which each stage reads what the stage before it produced. A change
 * record that names a sheet or a needed cell the draft does not hold ends in an error instead of
 * being skipped.
 */
#include "xlsx/write/worksheet_rewrite.hpp"

#include <variant>

#include "base/propagate.hpp"
#include "xlsx/write/formula_results_patch.hpp"
#include "xlsx/write/sheet_data_order.hpp"
#include "xlsx/write/worksheet_view_edit.hpp"

namespace gridmint::xlsx::write {

namespace {

using calculation::store::CellKey;
using workbook::CellAddress;

constexpr std::string_view kMappingNotFound = "source worksheet part mapping was not found";

// Used where the change record and the draft disagree: a sheet or cell that has to be written
// cannot be found in the draft model.
XlsxWriteError mapping_not_found() {
    return XlsxWriteError(XlsxWriteErrorKind::InvalidPackagePlan).with_detail(kMappingNotFound);
}

// A missing sheet and a missing cell both give null, so callers cannot tell them apart and treat
// them alike.
const workbook::CellRecord* cell_of(const workbook::WorkbookModel& model, std::uint32_t sheet_id,
                                    std::uint32_t row, std::uint32_t column) {
    const workbook::Sheet* sheet = model.sheet_by_id(sheet_id);
    return sheet ? sheet->cell(row, column) : nullptr;
}

// The keys of one sheet in an ordered container of cell keys.
template <class Container>
auto sheet_range(const Container& keys, std::uint32_t sheet_id) {
    // Relies on keys sorting by sheet, then row, then column: for sheet 3 the bounds are {3, 1, 1}
    // and {3, MAX_ROW, MAX_COLUMN}, which leaves out the keys of sheets 2 and 4. The result is a
    // half-open iterator pair, equal iterators when the sheet has no keys.
    return std::make_pair(
        keys.lower_bound(CellKey{sheet_id, 1, 1}),
        keys.upper_bound(CellKey{sheet_id, workbook::MAX_ROW, workbook::MAX_COLUMN}));
}

// Whether two stored cells hold the same value or formula (number formats aside).
bool same_content(const workbook::CellRecord& a, const workbook::CellRecord& b) {
    const workbook::CellContent& left = a.content;
    const workbook::CellContent& right = b.content;
    // Settles mixed pairs first, so that below this line both sides are literals or both are
    // formulas and the matching accessor can be used on each.
    if (left.is_formula() != right.is_formula()) return false;
    if (!left.is_formula()) return left.as_literal() == right.as_literal();
    const workbook::FormulaCell& f = left.as_formula();
    const workbook::FormulaCell& g = right.as_formula();
    // Metadata is compared in the form written_formula_metadata gives it, so a difference which
    // that form does not show does not count as a change.
    return f.text() == g.text() &&
           workbook::written_formula_metadata(f.metadata()) ==
               workbook::written_formula_metadata(g.metadata()) &&
           f.always_calculate() == g.always_calculate() &&
           f.always_calculate_array() == g.always_calculate_array();
}

}  // namespace

// Works in two passes, first over logged cells and then over added sheets, which are searched
// through their formula cells whether or not the log mentions them. With `can_refer` false the
// first formula in need ends the call with the error; otherwise the result is true once one was
// found.
WriteResult<bool> dynamic_formula_rule(const DraftCellChanges& changes,
                                       const workbook::WorkbookModel& draft,
                                       const workbook::WorkbookModel& source, bool can_refer) {
    bool refers = false;
    auto needs_reference = [&]() -> WriteResult<void> {
        refers = true;
        if (can_refer) return {};
        return std::unexpected(
            XlsxWriteError(XlsxWriteErrorKind::UnsupportedPreservation)
                .with_detail(
                    "document-backed dynamic formula edits require source metadata index merging"));
    };
    for (const auto& [key, change] : changes.cell_change_log) {
        if (change == kCellChangeRemoved) continue;
        const workbook::CellRecord* cell = cell_of(draft, key.sheet_id, key.row, key.column);
        if (!cell || !cell->content.is_formula()) continue;
        if (!workbook::written_as_dynamic_array(cell->content.as_formula().metadata())) continue;
        // The source's cell metadata reference is kept: its spill may have moved since.
        const workbook::CellRecord* original = cell_of(source, key.sheet_id, key.row, key.column);
        // Only a source cell that was itself dynamic exempts the draft cell. A source cell with a
        // plain value or an ordinary formula has no such reference to keep, so turning it into a
        // dynamic formula counts as a need.
        if (original && original->content.is_formula() &&
            workbook::written_as_dynamic_array(original->content.as_formula().metadata()))
            continue;
        GRIDMINT_TRY(needs_reference());
    }
    for (const std::uint32_t sheet_id : changes.added_sheets) {
        const workbook::Sheet* sheet = draft.sheet_by_id(sheet_id);
        if (!sheet) continue;
        for (const auto& [row, column] : sheet->formula_cells()) {
            const workbook::CellRecord* cell = sheet->cell(row, column);
            if (cell && cell->content.is_formula() &&
                workbook::written_as_dynamic_array(cell->content.as_formula().metadata())) {
                GRIDMINT_TRY(needs_reference());
                // One dynamic formula settles the answer for this sheet, so its other formulas are
                // not looked at.
                break;
            }
        }
    }
    return refers;
}

// Joins both records in a set, so a cell that was both named and logged appears once, and the
// positions come out in ascending order. Keys must hold valid addresses, because value() throws
// when create fails.
std::set<CellAddress> scan_positions(const DraftCellChanges& changes, std::uint32_t sheet_id) {
    std::set<CellAddress> positions;
    const auto [edited_first, edited_last] = sheet_range(changes.edited_cells, sheet_id);
    for (auto it = edited_first; it != edited_last; ++it)
        positions.insert(CellAddress::create(it->row, it->column).value());
    const auto [log_first, log_last] = sheet_range(changes.cell_change_log, sheet_id);
    for (auto it = log_first; it != log_last; ++it)
        positions.insert(CellAddress::create(it->first.row, it->first.column).value());
    return positions;
}

WriteResult<StyleRequests> build_style_requests(
    const DraftCellChanges& changes, const workbook::WorkbookModel& draft,
    const std::map<std::uint32_t, EditedCellStyles>& scans) {
    StyleRequests requests;
    for (const auto& [key, change] : changes.cell_change_log) {
        // Tests bit 0 rather than the whole byte: side effects (0) and removals (2) get no
        // request, and their cells are not looked up in the draft.
        if ((change & kCellChangeWritten) == 0) continue;
        const workbook::CellRecord* cell = cell_of(draft, key.sheet_id, key.row, key.column);
        if (!cell) return std::unexpected(mapping_not_found());
        std::uint64_t base = 0;
        if (!changes.added_sheets.contains(key.sheet_id)) {
            if (auto scan = scans.find(key.sheet_id); scan != scans.end()) {
                auto found = scan->second.find(CellAddress::create(key.row, key.column).value());
                if (found != scan->second.end()) base = found->second;
            }
        }
        // The log is walked in key order, so each new request belongs at the end and the hint
        // spares a search.
        requests.emplace_hint(requests.end(), key, StyleRequest{base, *cell->format});
    }
    return requests;
}

WriteResult<std::string> rewrite_source_worksheet(const WorksheetRewriteInputs& inputs,
                                                  std::uint32_t sheet_id,
                                                  const SourceWorksheet& worksheet) {
    const workbook::Sheet* sheet = inputs.draft.sheet_by_id(sheet_id);
    if (!sheet) return std::unexpected(mapping_not_found());
    // May be null. Each written cell then has no original and is regenerated.
    const workbook::Sheet* source_sheet = inputs.source_model.sheet_by_id(sheet_id);
    const workbook::SheetPresentation* presentation =
        workbook::find_presentation(inputs.presentation, sheet_id);

    CellEditMap edits;
    for (const CellAddress position : scan_positions(inputs.changes, sheet_id)) {
        const CellKey key{sheet_id, position.row(), position.column()};
        // Has to come before the draft lookup: a removed cell is normally gone from the draft, and
        // the lookup below would turn its absence into an error.
        if (auto logged = inputs.changes.cell_change_log.find(key);
            logged != inputs.changes.cell_change_log.end() &&
            logged->second == kCellChangeRemoved) {
            edits.emplace_hint(edits.end(), position, CellEdit::remove());
            continue;
        }
        const workbook::CellRecord* cell = sheet->cell(position.row(), position.column());
        if (!cell) return std::unexpected(mapping_not_found());
        const workbook::CellRecord* original =
            source_sheet ? source_sheet->cell(position.row(), position.column()) : nullptr;
        // Decides whether the cell is generated anew. A cell that is only in the log as a side
        // effect, with the same content as in the source, gets false; a cell that an edit named
        // gets true even when its content came out equal.
        const bool changed = !original || !same_content(*original, *cell) ||
                             inputs.changes.edited_cells.contains(key);
        // The style index is chosen in the order assignment, source scan, 0. With assignment 12
        // and scanned style 4 the cell gets 12; without the assignment it gets 4; with neither it
        // gets 0. The separate flag is needed because 0 is also a possible assignment.
        std::uint64_t style = 0;
        bool assigned = false;
        if (inputs.style_assignments) {
            if (auto found = inputs.style_assignments->find(key);
                found != inputs.style_assignments->end()) {
                style = found->second;
                assigned = true;
            }
        }
        if (!assigned && worksheet.scan)
            if (auto found = worksheet.scan->find(position); found != worksheet.scan->end())
                style = found->second;
        CellEdit edit;
        edit.action = CellEditAction::Write;
        edit.regenerate = changed;
        edit.style_index = style;
        edit.cell = *cell;
        // Passed along with each written cell, whatever it holds; no choice by content is made
        // here.
        edit.cell_metadata = inputs.dynamic_array_cell_metadata;
        if (presentation)
            if (const workbook::CellPhonetics* phonetic =
                    presentation->cell(position.row(), position.column()))
                edit.phonetic = *phonetic;
        edits.emplace_hint(edits.end(), position, std::move(edit));
    }

    // Comes before the cell patch, so the patch reads the ordered bytes. An empty optional means
    // there is no reordered text and the source bytes are copied as they are.
    GRIDMINT_TRY_BIND(ordered,
                      order_sheet_data(worksheet.bytes, worksheet.part_name, inputs.limits));
    std::string bytes = *ordered ? std::move(**ordered) : std::string(worksheet.bytes);
    // With no edits the patch is skipped altogether, and so is the computation of the dimension.
    if (!edits.empty()) {
        const workbook::UsedRange& used = sheet->used_range();
        std::optional<workbook::CellRange> dimension;
        // Needs all four bounds. Rows 2 to 9 and columns 1 to 4 give A2:D9; if a bound is missing
        // or a corner is invalid, the patch receives no dimension.
        if (used.first_row && used.first_column && used.last_row && used.last_column) {
            auto start = CellAddress::create(*used.first_row, *used.first_column);
            auto end = CellAddress::create(*used.last_row, *used.last_column);
            if (start && end)
                if (auto range = workbook::CellRange::create(*start, *end)) dimension = *range;
        }
        GRIDMINT_TRY_BIND(patched, patch_worksheet_cells(bytes, worksheet.part_name, edits,
                                                         dimension, inputs.limits));
        bytes = std::move(*patched);
    }
    const MaterializationTargets targets =
        sheet_materialization_targets(inputs.materialization, sheet_id);
    // Results go in after the cell edits because they are placed into the patched bytes; run
    // earlier, they would be written into cells that the patch may still replace or remove. The
    // shared-formula runs are taken from the draft sheet, and only when there are results to
    // write.
    if (!targets.empty()) {
        const SharedFormulaRuns runs = SharedFormulaRuns::of(*sheet);
        const SharedFormulaSheet shared{*sheet, runs};
        GRIDMINT_TRY_BIND(materialized,
                          materialize_formula_results(bytes, worksheet.part_name, targets,
                                                      inputs.limits, &shared));
        bytes = std::move(*materialized);
    }
    if (inputs.changes.pane_edited_sheets.contains(sheet_id)) {
        // Applies only to sheets whose pane was edited, so a right-to-left sheet with other
        // changes still gets through.
        if (worksheet.right_to_left)
            return std::unexpected(
                XlsxWriteError(XlsxWriteErrorKind::UnsupportedPreservation)
                    .with_detail(
                        "right-to-left frozen-pane authoring requires a verified native contract"));
        // A pane-edited sheet without a presentation entry or without a frozen pane yields an
        // empty optional, which makes the patch remove the source's pane.
        const std::optional<workbook::FrozenPane> pane =
            presentation ? presentation->frozen_pane : std::nullopt;
        GRIDMINT_TRY_BIND(paned,
                          patch_frozen_panes(bytes, worksheet.part_name, pane, inputs.limits));
        bytes = std::move(*paned);
    }
    return bytes;
}

}  // namespace gridmint::xlsx::write
