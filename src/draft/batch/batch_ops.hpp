#pragma once

// The loop at the heart of an edit batch: the draft's workbook is taken apart into
// working copies (sheets sharing their cell stores, defined names, hints, date system)
// and the draft's bookkeeping into working copies, the operations run one after the
// other in list order, and a validated snapshot is rebuilt from the working copies with
// the semantic revision raised by exactly 1 when anything semantic changed. The draft is
// written only at the very end; on any failure it is as it was, and the caller drops it.

#include <optional>
#include <vector>

#include "calculation/formula_rewrite.hpp"
#include "draft/batch/edit_operation.hpp"
#include "draft/workbook_draft.hpp"

namespace gridmint::draft::batch {

// Cancellation comes only through the rewrite control's check (a positive answer is a
// RewriteFailure with rewrite_error::Cancelled), and the materialization control's inside
// table resizes.
EditResult<EditOutcome> apply_batch_ops(WorkbookDraft& draft, std::vector<EditOperation> operations,
                                        calculation::RewriteControl& rewrite,
                                        MaterializationControl& materialization);

// The same for a batch of cell operations only (values, formulas, clears, number formats)
// on a draft that holds `model`, its workbook, alone: the batch changes the model and the
// draft in place instead of copies, so no cell store is copied where nobody shares it.
// None, with nothing changed and the operations kept, when the batch has another kind of
// operation or would fail; the caller then runs it through apply_batch_ops, which reports
// the failure. Applies the same changes, revision and outcome as apply_batch_ops.
std::optional<EditOutcome> apply_cell_batch_in_place(WorkbookDraft& draft,
                                                     workbook::WorkbookModel& model,
                                                     std::vector<EditOperation>& operations);

// The same for a batch that only adds sheets: the sheets go onto the model's list in place,
// so adding one costs the same however many the workbook has. None, with nothing changed,
// when the batch has another kind of operation or an addition would fail.
std::optional<EditOutcome> apply_sheet_additions_in_place(WorkbookDraft& draft,
                                                          workbook::WorkbookModel& model,
                                                          std::vector<EditOperation>& operations);

// Whether any sheet's folded name equals `folded_name` byte for byte.
bool sheet_key_in_use(const std::vector<workbook::Sheet>& sheets, std::string_view folded_name);

// The position of the entry with that scope (0 only matches workbook scope) and folded name.
std::optional<std::size_t> find_defined_name_entry(const std::vector<workbook::DefinedName>& names,
                                                   std::uint32_t scope,
                                                   std::string_view folded_name);

}  // namespace gridmint::draft::batch
