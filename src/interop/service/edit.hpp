#pragma once

// The edit service: every method that changes the workbook directly. Each one converts its
// changes into edit operations, runs them as one batch nobody can cancel and installs the
// result; a pending preview is dropped when the revision moved. A batch of cell changes on
// a workbook the session holds alone changes the draft in place; any other batch runs on a
// copy of the draft, so that a failure leaves the session as it was.
// The single edits are one-change batches against the current revision. All of it runs
// under the session lock its caller holds, so conversion, batch and install see one
// session; the install still makes its own checks.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calculation/pipeline/edit_batch.hpp"
#include "interop/contract.hpp"
#include "interop/convert.hpp"
#include "interop/date_values.hpp"
#include "interop/error.hpp"
#include "interop/requests.hpp"
#include "interop/service/session_state.hpp"

namespace gridmint::interop::service::edit {

// One value of a block that set_values writes, at its offsets from the block's first cell:
// a literal, or a date, a time or a date and time (`date_kind` Date, Time or DateTime),
// written as its serial in the workbook's date system with a number format of its kind.
struct BlockValue {
    std::uint32_t row_offset = 0;
    std::uint32_t column_offset = 0;
    workbook::CellValue value;  // a literal; unused for a date or time
    workbook::NumberFormatKind date_kind = workbook::NumberFormatKind::General;  // General: none
    CalendarDateTime date;  // for a time only its microsecond counts
};

// The changes of the single edits; texts are passed on unchecked.
WorkbookChangeDto set_cell_value_change(std::string sheet, std::string address,
                                        WritableCellValueDto value);
WorkbookChangeDto set_formula_change(std::string sheet, std::string address, std::string formula,
                                     std::optional<std::string> dynamic_range);
WorkbookChangeDto clear_cell_change(std::string sheet, std::string address);
WorkbookChangeDto add_sheet_change(std::string name);
WorkbookChangeDto rename_sheet_change(std::string sheet, std::string new_name);

// Whether a stored cell exists at the address before a clear. A sheet or an address that
// does not resolve answers false here; the conversion of the clear reports the failure.
bool stored_cell_exists(const SessionState& state, std::string_view sheet,
                        std::string_view address);

// An edit batch run on a copy of the draft, with the receipt of its summary; installed
// or dropped as a whole.
struct AppliedChanges {
    calculation::pipeline::AppliedEditBatch batch;
    EditReceiptRecord receipt;
};

// Converts the changes (the first failing one decides the error), then runs the batch:
// the expected revision ("session.revision_mismatch"), an empty list
// ("session.edit_batch_empty"), the operation limit, then the operations themselves.
// Changes nothing in the session.
std::expected<AppliedChanges, InteropError> apply_change_list(
    const SessionState& state, std::uint64_t expected_revision,
    std::vector<WorkbookChangeDto> changes);
// The same for a version 2 list (table changes accepted); the receipt is of version 2.
std::expected<AppliedChanges, InteropError> apply_change_list_v2(
    const SessionState& state, std::uint64_t expected_revision,
    std::vector<WorkbookChangeV2Dto> changes);

// Installs an applied batch of either version, or refuses ("session.revision_mismatch",
// "session.stale_result") leaving the session as it was; on success a pending preview is
// dropped when the receipt's revision moved.
std::expected<EditReceiptRecord, InteropError> install_changes(SessionState& state,
                                                               AppliedChanges applied);

// After an edit was installed: a pending preview is dropped when the revision moved and
// stays when it did not.
void after_installed_edit(SessionState& state, const EditReceiptRecord& receipt);

std::expected<EditReceiptRecord, InteropError> apply_changes(SessionState& state,
                                                             std::uint64_t expected_revision,
                                                             EditBatchDto batch);
std::expected<EditReceiptRecord, InteropError> apply_changes_v2(SessionState& state,
                                                                std::uint64_t expected_revision,
                                                                EditBatchV2Dto batch);

std::expected<void, InteropError> set_cell_value(SessionState& state, std::string_view sheet,
                                                 std::string_view address,
                                                 WritableCellValueDto value);
// Writes the block as one batch against the current revision: each value a set_value
// operation and each date or time one more, a number format of its kind (built-in 14 for a
// date, 21 for a time, 22 for a date and time) when the cell's format is of another kind.
// Fails with "interop.sheet.not_found", the start address's error, the error of the first
// cell off the sheet, "interop.value.date_out_of_range" for a date the workbook's date system
// has no serial for, then as a batch does (an empty block, the operation limit).
std::expected<void, InteropError> set_values(SessionState& state, std::string_view sheet,
                                             std::string_view start,
                                             std::vector<BlockValue> values);
std::expected<void, InteropError> set_formula(SessionState& state, std::string_view sheet,
                                              std::string_view address, std::string_view formula,
                                              std::optional<std::string_view> dynamic_range);
// True when a stored cell existed at the address before the clear.
std::expected<bool, InteropError> clear_cell(SessionState& state, std::string_view sheet,
                                             std::string_view address);
// The id the batch gave the new sheet.
std::expected<std::uint32_t, InteropError> add_sheet(SessionState& state, std::string_view name);
std::expected<void, InteropError> rename_sheet(SessionState& state, std::string_view sheet,
                                               std::string_view new_name);

}  // namespace gridmint::interop::service::edit
