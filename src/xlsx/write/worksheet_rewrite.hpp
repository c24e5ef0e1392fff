#pragma once

// What a document-backed save writes into each existing worksheet part of the source
// package: the dynamic-formula rule over the draft's cell changes, the positions scanned
// for their source styles, the style requests of the cells that edits wrote, and the
// rewrite of one part (cell edits, then cached results, then the frozen pane). The inputs
// are the draft's change record as plain values; the save fills them from the draft.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "calculation/store/calculation_store.hpp"
#include "workbook/presentation.hpp"
#include "workbook/workbook_model.hpp"
#include "xlsx/write/materialized_values.hpp"
#include "xlsx/write/styles_patch.hpp"
#include "xlsx/write/worksheet_cell_patch.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"

namespace gridmint::xlsx::write {

// The change byte of a cell in the draft's change log.
inline constexpr std::uint8_t kCellChangeSideEffect = 0;  // touched by another edit
inline constexpr std::uint8_t kCellChangeWritten = 1;     // bit 0: an edit wrote the cell
inline constexpr std::uint8_t kCellChangeRemoved = 2;     // an edit removed an existing cell

// The draft's record of its cell and sheet changes, as the writer reads it.
struct DraftCellChanges {
    std::map<calculation::store::CellKey, std::uint8_t> cell_change_log;
    std::set<calculation::store::CellKey> edited_cells;  // keys that edits named
    std::set<std::uint32_t> added_sheets;
    std::set<std::uint32_t> pane_edited_sheets;
};

// Whether the save writes a dynamic-array formula where the source cell held none (an
// edited cell, or a cell of an added sheet): such a formula needs a reference to the
// package's dynamic-array cell metadata. Where the source held one, its reference is kept.
// Fails with UnsupportedPreservation when one is needed and `can_refer` is false (the
// source's metadata part has no dynamic-array block to refer to).
WriteResult<bool> dynamic_formula_rule(const DraftCellChanges& changes,
                                       const workbook::WorkbookModel& draft,
                                       const workbook::WorkbookModel& source, bool can_refer);

// The positions of one sheet that edits named or the change log holds.
std::set<workbook::CellAddress> scan_positions(const DraftCellChanges& changes,
                                               std::uint32_t sheet_id);

// One request per change-log record written by an edit: the base style from the sheet's
// scan (0 for an added sheet, or a position the scan did not find) and the draft cell's
// number format.
WriteResult<StyleRequests> build_style_requests(
    const DraftCellChanges& changes, const workbook::WorkbookModel& draft,
    const std::map<std::uint32_t, EditedCellStyles>& scans);

struct WorksheetRewriteInputs {
    const workbook::WorkbookModel& draft;
    const workbook::WorkbookModel& source_model;  // the workbook as read from the source package
    const DraftCellChanges& changes;
    const workbook::SheetPresentations& presentation;  // the draft's
    // The styles update's assignments (none when the styles part was not changed).
    const std::map<calculation::store::CellKey, std::uint64_t>* style_assignments = nullptr;
    const MaterializedMap& materialization;
    const XlsxWriteLimits& limits;
    // The "cm" value of a dynamic-array formula written where the source cell had none.
    std::optional<std::string> dynamic_array_cell_metadata = std::nullopt;
};

struct SourceWorksheet {
    std::string_view bytes;
    std::string_view part_name;
    const EditedCellStyles* scan = nullptr;  // from scan_edited_cell_styles over scan_positions
    bool right_to_left = false;              // the source view's direction
};

// The final bytes of one existing worksheet part. The phonetic preservation check of the
// sheet's edited cells runs before this, in the caller.
WriteResult<std::string> rewrite_source_worksheet(const WorksheetRewriteInputs& inputs,
                                                  std::uint32_t sheet_id,
                                                  const SourceWorksheet& worksheet);

}  // namespace gridmint::xlsx::write
