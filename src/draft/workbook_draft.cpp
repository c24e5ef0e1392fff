#include "draft/workbook_draft.hpp"

namespace gridmint::draft {

namespace {

base::u128 annotation_key(std::uint32_t row, std::uint32_t column) {
    return (static_cast<base::u128>(row - 1) << 14) | (column - 1);
}

}  // namespace

bool DraftPresentation::is_annotated(std::uint32_t sheet_id, std::uint32_t row,
                                     std::uint32_t column) const {
    auto sheet = annotations.find(sheet_id);
    if (sheet == annotations.end()) return false;
    return calculation::persistent_store::radix_get(sheet->second.root(), annotation_key(row, column)) !=
           nullptr;
}

bool DraftPresentation::remove_annotation(std::uint32_t sheet_id, std::uint32_t row,
                                          std::uint32_t column) {
    auto sheet = annotations.find(sheet_id);
    if (sheet == annotations.end()) return false;
    if (!sheet->second.remove(annotation_key(row, column))) return false;
    if (sheet->second.len() == 0) annotations.erase(sheet);
    return true;
}

std::optional<DraftPresentation> clone_presentation_cancellable(const DraftPresentation& presentation,
                                                                calculation::CancellationCheck check) {
    DraftPresentation copy;
    copy.diagnostics = presentation.diagnostics;
    for (const auto& [sheet_id, cells] : presentation.annotations) {
        if (check()) return std::nullopt;
        copy.annotations.emplace_hint(copy.annotations.end(), sheet_id, cells);
    }
    copy.revision = presentation.revision;
    return copy;
}

WorkbookDraft WorkbookDraft::new_empty() {
    WorkbookDraft draft;
    draft.workbook = std::make_shared<const workbook::WorkbookModel>(workbook::WorkbookModel::new_default());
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

void DraftEdit::record_content_write(const SheetCell& cell) {
    record_cell_edit(edited_cells_, cell, content_write_mark(edited_cells_.mark(cell)));
    changed_cells.insert(cell);
    content_changed_cells.insert(cell);
    changed_sheet_ids.insert(cell.sheet_id);
}

void DraftEdit::record_removal(const SheetCell& cell) {
    record_cell_edit(edited_cells_, cell, EditMark::Removed);
    changed_cells.insert(cell);
    content_changed_cells.insert(cell);
    changed_sheet_ids.insert(cell.sheet_id);
}

void DraftEdit::record_format_write(const SheetCell& cell) {
    record_cell_edit(edited_cells_, cell, EditMark::SourceEdit);
    changed_cells.insert(cell);
    changed_sheet_ids.insert(cell.sheet_id);
}

}  // namespace gridmint::draft
