#pragma once

// The session's draft: the current workbook snapshot with the edit bookkeeping the
// package writer needs later, and the edit record of one batch.
//
// What the writer reads of a draft:
//   workbook                   the snapshot to write;
//   source_document            the package it was read from, absent for a new workbook
//                              (then a fresh package is written);
//   presentation               the reader's presentation diagnostics, the per-sheet
//                              presentation records (the cells' phonetic state, the
//                              frozen pane, ...) and the presentation revision;
//   edited_cells               every cell an edit wrote or removed, with its mark
//                              (Written, SourceEdit for a number-format write, Removed);
//   removed_annotation_cells   cells whose phonetic annotation an edit removed;
//   created_sheet_ids          sheets edits added;
//   edited_table_ids           tables edits changed (renames, column renames, resizes and
//                              rewritten column formulas);
//   other_edited_ids           further ids the reader records; edits never change them;
//   workbook_structure_edited  set once an edit changed a sheet's existence, name or
//                              visibility, a defined name, the date system, the hints,
//                              or a table or column name; set for a new workbook.
// The bookkeeping only accumulates: no batch clears it.
//
// A draft is a value. Copying it shares the workbook, the source document, the edited
// cell blocks and every persistent set, so a batch or a preview starts from a copy at the
// cost of a few references.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/persistent_store/radix_store.hpp"
#include "draft/edited_cell_index.hpp"
#include "draft/key_set.hpp"
#include "workbook/presentation.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::xlsx::reader {
class ReadDiagnostic;
struct SourceDocument;
}  // namespace gridmint::xlsx::reader

namespace gridmint::draft {

using SharedWorkbook = std::shared_ptr<const workbook::WorkbookModel>;
using SharedSourceDocument = std::shared_ptr<const xlsx::reader::SourceDocument>;
using SharedDiagnostics = std::shared_ptr<const std::vector<xlsx::reader::ReadDiagnostic>>;

struct DraftPresentation {
    SharedDiagnostics diagnostics;  // null when there are none
    workbook::SheetPresentations sheets;
    std::uint64_t revision = 0;

    // Whether the cell carries phonetic runs or properties (a "ph" flag alone does not count).
    bool is_annotated(std::uint32_t sheet_id, std::uint32_t row, std::uint32_t column) const;
    // Removes the annotated cell's phonetic state; true when it had an annotation. The
    // revision is the caller's.
    bool remove_annotation(std::uint32_t sheet_id, std::uint32_t row, std::uint32_t column);
};

// A copy that asks `check` before each sheet's record; none when it answers yes. The
// cells' phonetic state is shared; the rows' and columns' flags are copied.
std::optional<DraftPresentation> clone_presentation_cancellable(
    const DraftPresentation& presentation, calculation::CancellationCheck check);

struct WorkbookDraft {
    DraftPresentation presentation;
    SharedWorkbook workbook;
    SharedSourceDocument source_document;
    EditedCellIndex edited_cells;
    CellSet removed_annotation_cells;
    IdSet other_edited_ids;
    IdSet created_sheet_ids;
    IdSet edited_table_ids;
    bool workbook_structure_edited = false;

    // A new workbook: one empty visible sheet "Sheet1" with id 1, no source document,
    // and the structure flag set.
    static WorkbookDraft new_empty();

    // The draft of a workbook read from a package, with nothing edited yet.
    static WorkbookDraft from_read(SharedWorkbook workbook, DraftPresentation presentation,
                                   SharedSourceDocument source_document);

    std::uint64_t revision() const { return workbook->semantic_revision(); }

    // The workbook for changing it in place: the model itself while this draft holds the
    // only reference to it (no snapshot, preview or calculation shares it), else nullptr.
    // Only the draft's owner, holding the draft exclusively, may ask. Every model a draft
    // holds is made as a changeable object and shared as const, which is what makes
    // changing it through this pointer sound.
    workbook::WorkbookModel* workbook_held_alone();
};

// A model made for a draft to hold (see WorkbookDraft::workbook_held_alone).
SharedWorkbook share_workbook(workbook::WorkbookModel model);

// The edit record of one batch: what the batch wrote, collected while its operations run
// and folded into the draft when the batch succeeds.
class DraftEdit {
public:
    explicit DraftEdit(EditedCellIndex edited_cells) : edited_cells_(std::move(edited_cells)) {}

    // A value or formula written: mark Written (SourceEdit stays), and the cell in the
    // changed and content-changed cells, its sheet in the changed sheets.
    void record_content_write(const SheetCell& cell);
    // A cell removed: mark Removed, otherwise as a content write.
    void record_removal(const SheetCell& cell);
    // A number format written: mark SourceEdit, the cell in the changed cells (not in the
    // content-changed cells) and its sheet in the changed sheets.
    void record_format_write(const SheetCell& cell);

    std::optional<EditMark> mark(const SheetCell& cell) const { return edited_cells_.mark(cell); }
    EditedCellIndex take_edited_cells() && { return std::move(edited_cells_); }
    // Exchanges the record's index with `index`, sharing nothing between them.
    void swap_edited_cells(EditedCellIndex& index) noexcept { edited_cells_.swap(index); }

    struct ChangedCells {
        std::vector<SheetCell> changed;          // every cell recorded, ascending, each once
        std::vector<SheetCell> content_changed;  // those written or removed, ascending, each once
        friend bool operator==(const ChangedCells&, const ChangedCells&) = default;
    };
    ChangedCells changed_cells() const;

    std::set<std::uint32_t> changed_sheet_ids;
    std::set<std::uint32_t> changed_table_ids;
    std::vector<std::uint32_t> created_sheet_ids;  // in the order of addition

private:
    // Every write in the order of the writes, a cell as often as it was written: a batch of
    // many cells appends here instead of inserting into ordered sets, and the sets are made
    // once, when the batch's outcome is taken.
    struct CellWrite {
        SheetCell cell;
        bool content = false;
    };
    void record_write(const SheetCell& cell, bool content);

    EditedCellIndex edited_cells_;
    std::vector<CellWrite> writes_;
    std::uint32_t last_sheet_id_ =
        0;  // the sheet of the last write (ids start at 1), in changed_sheet_ids
};

}  // namespace gridmint::draft
