/*
 * Fills a second draft piece by piece in a local value and returns it only when the last piece is
 * in place; the pieces cloned with a check answer none on cancellation, which ends the copy at
 * once.
 */
#include "draft/draft_copy.hpp"

namespace gridmint::draft {

std::optional<WorkbookDraft> clone_draft_cancellable(const WorkbookDraft& draft,
                                                     const calculation::CancellationToken& token) {
    const calculation::CancellationCheck check = calculation::CancellationCheck::token_flag(token);
    WorkbookDraft copy;
    // Sharing the pointer raises its use count, so workbook_held_alone answers nullptr for both
    // drafts until one lets go.
    copy.workbook = draft.workbook;
    auto presentation = clone_presentation_cancellable(draft.presentation, check);
    // The second poll covers a presentation without sheets, whose clone never asks the check.
    if (!presentation || check()) return std::nullopt;
    copy.presentation = std::move(*presentation);
    copy.source_document = draft.source_document;
    copy.edited_cells = draft.edited_cells;
    auto removed = draft.removed_annotation_cells.clone_cancellable(check);
    if (!removed) return std::nullopt;
    copy.removed_annotation_cells = std::move(*removed);
    auto other = draft.other_edited_ids.clone_cancellable(check);
    if (!other) return std::nullopt;
    copy.other_edited_ids = std::move(*other);
    auto created = draft.created_sheet_ids.clone_cancellable(check);
    if (!created) return std::nullopt;
    copy.created_sheet_ids = std::move(*created);
    auto tables = draft.edited_table_ids.clone_cancellable(check);
    if (!tables) return std::nullopt;
    copy.edited_table_ids = std::move(*tables);
    copy.workbook_structure_edited = draft.workbook_structure_edited;
    return copy;
}

}  // namespace gridmint::draft
