/*
 * Creates drafts, removes cell annotations and logs the cell writes of an edit. Each recording
 * method first updates the cell's lasting edit mark, then appends to a write log that may name a
 * cell repeatedly. changed_cells reads that log without altering it and merges it into ordered
 * lists, keeping content changes apart from format-only ones.
 */
#include "draft/workbook_draft.hpp"

#include <algorithm>

namespace gridmint::draft {

bool DraftPresentation::is_annotated(std::uint32_t sheet_id, std::uint32_t row,
                                     std::uint32_t column) const {
    const workbook::SheetPresentation* sheet = workbook::find_presentation(sheets, sheet_id);
    const workbook::CellPhonetics* cell = sheet ? sheet->cell(row, column) : nullptr;
    return cell != nullptr && cell->annotation != nullptr;
}

bool DraftPresentation::remove_annotation(std::uint32_t sheet_id, std::uint32_t row,
                                          std::uint32_t column) {
    if (!is_annotated(sheet_id, row, column)) return false;
    // The check above proves that the sheet has an entry, so the iterator can be used without
    // comparing it to the end.
    auto sheet = sheets.find(sheet_id);
    sheet->second.cells.remove(workbook::phonetics_key(row, column));
    // A sheet left with nothing but default values loses its entry too.
    if (sheet->second == workbook::SheetPresentation{}) sheets.erase(sheet);
    return true;
}

std::optional<DraftPresentation> clone_presentation_cancellable(
    const DraftPresentation& presentation, calculation::CancellationCheck check) {
    DraftPresentation copy;
    copy.diagnostics = presentation.diagnostics;
    for (const auto& [sheet_id, sheet] : presentation.sheets) {
        if (check()) return std::nullopt;
        copy.sheets.emplace_hint(copy.sheets.end(), sheet_id, sheet);
    }
    copy.revision = presentation.revision;
    return copy;
}

WorkbookDraft WorkbookDraft::new_empty() {
    WorkbookDraft draft;
    draft.workbook = share_workbook(workbook::WorkbookModel::new_default());
    draft.workbook_structure_edited = true;
    return draft;
}

WorkbookDraft WorkbookDraft::from_read(SharedWorkbook workbook, DraftPresentation presentation,
                                       SharedSourceDocument source_document) {
    WorkbookDraft draft;
    draft.presentation = std::move(presentation);
    draft.workbook = std::move(workbook);
    draft.source_document = std::move(source_document);
    return draft;
}

workbook::WorkbookModel* WorkbookDraft::workbook_held_alone() {
    // With a use count of 1 no other draft holds this model, so a change in place stays private;
    // the pointer must not be written through once the draft has been copied.
    if (workbook == nullptr || workbook.use_count() != 1) return nullptr;
    return const_cast<workbook::WorkbookModel*>(workbook.get());
}

SharedWorkbook share_workbook(workbook::WorkbookModel model) {
    // The object is created non-const, which is what makes writing through the cast in
    // workbook_held_alone defined.
    return std::make_shared<workbook::WorkbookModel>(std::move(model));
}

void DraftEdit::record_write(const SheetCell& cell, bool content) {
    writes_.push_back({cell, content});
    // A run of writes to one sheet reaches the set once; returning to an earlier sheet inserts its
    // id again, which adds nothing.
    if (cell.sheet_id != last_sheet_id_) {
        changed_sheet_ids.insert(cell.sheet_id);
        last_sheet_id_ = cell.sheet_id;
    }
}

void DraftEdit::record_content_write(const SheetCell& cell) {
    record_cell_edit(edited_cells_, cell, content_write_mark(edited_cells_.mark(cell)));
    record_write(cell, true);
}

void DraftEdit::record_removal(const SheetCell& cell) {
    // Removal overwrites even SourceEdit, so a format write, a removal and then a content write
    // leave Written.
    record_cell_edit(edited_cells_, cell, EditMark::Removed);
    record_write(cell, true);
}

void DraftEdit::record_format_write(const SheetCell& cell) {
    record_cell_edit(edited_cells_, cell, EditMark::SourceEdit);
    record_write(cell, false);
}

DraftEdit::ChangedCells DraftEdit::changed_cells() const {
    // The content flag is left out of the order: equal cells may land in either order, since their
    // flags are merged with "or" below.
    auto by_cell = [](const CellWrite& a, const CellWrite& b) { return a.cell < b.cell; };
    std::vector<CellWrite> writes = writes_;
    // Batches mostly write their cells in order; sorting is then skipped.
    if (!std::ranges::is_sorted(writes, by_cell)) std::ranges::sort(writes, by_cell);
    ChangedCells out;
    out.changed.reserve(writes.size());
    for (std::size_t i = 0; i < writes.size();) {
        // Takes one cell's whole run of writes: a format write to A, a content write to B and a
        // content write to A give A and B in both lists, while a cell with only format writes
        // appears in changed alone.
        const SheetCell cell = writes[i].cell;
        bool content = false;
        for (; i < writes.size() && writes[i].cell == cell; ++i)
            content = content || writes[i].content;
        out.changed.push_back(cell);
        if (content) out.content_changed.push_back(cell);
    }
    return out;
}

}  // namespace gridmint::draft
