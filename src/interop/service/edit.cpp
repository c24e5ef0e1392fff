#include "interop/service/edit.hpp"

#include <stdexcept>
#include <utility>

#include "base/propagate.hpp"
#include "interop/change_conversion.hpp"
#include "interop/convert.hpp"
#include "workbook/address.hpp"

namespace gridmint::interop::service::edit {

namespace pipeline = calculation::pipeline;
using C = WorkbookChangeDto;

WorkbookChangeDto set_cell_value_change(std::string sheet, std::string address,
                                        WritableCellValueDto value) {
    return C{C::SetValue{std::move(sheet), std::move(address), std::move(value)}};
}

WorkbookChangeDto set_formula_change(std::string sheet, std::string address, std::string formula,
                                     std::optional<std::string> dynamic_range) {
    return C{C::SetFormula{std::move(sheet), std::move(address), std::move(formula),
                           std::move(dynamic_range)}};
}

WorkbookChangeDto clear_cell_change(std::string sheet, std::string address) {
    return C{C::ClearCell{std::move(sheet), std::move(address)}};
}

WorkbookChangeDto add_sheet_change(std::string name) {
    return C{C::AddSheet{std::move(name)}};
}

WorkbookChangeDto rename_sheet_change(std::string sheet, std::string new_name) {
    return C{C::RenameSheet{std::move(sheet), std::move(new_name)}};
}

bool stored_cell_exists(const SessionState& state, std::string_view sheet_name,
                        std::string_view address_text) {
    const workbook::Sheet* sheet = state.session.draft.workbook->sheet_by_name(sheet_name);
    if (!sheet) return false;
    auto address = workbook::CellAddress::parse_a1(address_text);
    return address && sheet->cell(address->row(), address->column()) != nullptr;
}

namespace {

using ReceiptOf = EditReceiptRecord (*)(const workbook::WorkbookModel&, draft::batch::EditOutcome);

std::expected<AppliedChanges, InteropError> run_operations(const SessionState& state,
                                                           std::uint64_t expected_revision,
                                                           std::vector<EditOperation> operations,
                                                           ReceiptOf receipt_of) {
    auto applied = pipeline::apply_edit_batch_uncancellable(state.session, expected_revision,
                                                            std::move(operations));
    if (!applied) return std::unexpected(interop_error_from_edit_error(std::move(applied.error())));
    // Sheet names come from the edited workbook, so a sheet the batch added or renamed
    // is named as it is now.
    EditReceiptRecord receipt = receipt_of(*applied->draft.workbook, applied->outcome);
    return AppliedChanges{std::move(*applied), std::move(receipt)};
}

std::expected<AppliedChanges, InteropError> run_batch(
    const SessionState& state, std::uint64_t expected_revision,
    std::expected<std::vector<EditOperation>, InteropError> operations, ReceiptOf receipt_of) {
    if (!operations) return std::unexpected(std::move(operations.error()));
    return run_operations(state, expected_revision, std::move(*operations), receipt_of);
}

// Applies and installs a batch: in place when the session holds its workbook alone and
// the batch changes only cells or only adds sheets, else on a copy of the draft. Both give the same
// receipt and the same session.
std::expected<EditReceiptRecord, InteropError> apply_and_install(
    SessionState& state, std::uint64_t expected_revision,
    std::expected<std::vector<EditOperation>, InteropError> operations, ReceiptOf receipt_of) {
    if (!operations) return std::unexpected(std::move(operations.error()));
    if (auto outcome =
            pipeline::apply_edit_batch_in_place(state.session, expected_revision, *operations)) {
        EditReceiptRecord receipt = receipt_of(*state.session.draft.workbook, std::move(*outcome));
        after_installed_edit(state, receipt);
        return receipt;
    }
    GRIDMINT_TRY_BIND(applied,
                      run_operations(state, expected_revision, std::move(*operations), receipt_of));
    return install_changes(state, std::move(*applied));
}

// The one-change batch of a single edit, against the current revision.
std::expected<EditReceiptRecord, InteropError> apply_single(SessionState& state,
                                                            WorkbookChangeDto change) {
    std::vector<WorkbookChangeDto> changes;
    changes.push_back(std::move(change));
    return apply_and_install(
        state, state.session.revision(),
        convert_workbook_changes(*state.session.draft.workbook, std::move(changes)),
        edit_receipt_record);
}

}  // namespace

std::expected<AppliedChanges, InteropError> apply_change_list(
    const SessionState& state, std::uint64_t expected_revision,
    std::vector<WorkbookChangeDto> changes) {
    return run_batch(state, expected_revision,
                     convert_workbook_changes(*state.session.draft.workbook, std::move(changes)),
                     edit_receipt_record);
}

std::expected<AppliedChanges, InteropError> apply_change_list_v2(
    const SessionState& state, std::uint64_t expected_revision,
    std::vector<WorkbookChangeV2Dto> changes) {
    return run_batch(state, expected_revision,
                     convert_edit_batch_v2(*state.session.draft.workbook, std::move(changes)),
                     edit_receipt_v2_record);
}

std::expected<EditReceiptRecord, InteropError> install_changes(SessionState& state,
                                                               AppliedChanges applied) {
    auto installed = pipeline::install_edit_outcome(state.session, std::move(applied.batch));
    if (!installed)
        return std::unexpected(interop_error_from_session_error(std::move(installed.error())));
    after_installed_edit(state, applied.receipt);
    return std::move(applied.receipt);
}

void after_installed_edit(SessionState& state, const EditReceiptRecord& receipt) {
    if (receipt.fields.result_revision != receipt.fields.base_revision)
        invalidate_pending_preview(state);
}

std::expected<EditReceiptRecord, InteropError> apply_changes(SessionState& state,
                                                             std::uint64_t expected_revision,
                                                             EditBatchDto batch) {
    return apply_and_install(
        state, expected_revision,
        convert_workbook_changes(*state.session.draft.workbook, std::move(batch.changes)),
        edit_receipt_record);
}

std::expected<EditReceiptRecord, InteropError> apply_changes_v2(SessionState& state,
                                                                std::uint64_t expected_revision,
                                                                EditBatchV2Dto batch) {
    return apply_and_install(
        state, expected_revision,
        convert_edit_batch_v2(*state.session.draft.workbook, std::move(batch.changes)),
        edit_receipt_v2_record);
}

std::expected<void, InteropError> set_cell_value(SessionState& state, std::string_view sheet,
                                                 std::string_view address,
                                                 WritableCellValueDto value) {
    GRIDMINT_TRY_BIND(
        receipt, apply_single(state, set_cell_value_change(std::string(sheet), std::string(address),
                                                           std::move(value))));
    return {};
}

std::expected<void, InteropError> set_formula(SessionState& state, std::string_view sheet,
                                              std::string_view address, std::string_view formula,
                                              std::optional<std::string_view> dynamic_range) {
    std::optional<std::string> range;
    if (dynamic_range) range.emplace(*dynamic_range);
    GRIDMINT_TRY_BIND(
        receipt, apply_single(state, set_formula_change(std::string(sheet), std::string(address),
                                                        std::string(formula), std::move(range))));
    return {};
}

std::expected<bool, InteropError> clear_cell(SessionState& state, std::string_view sheet,
                                             std::string_view address) {
    const bool existed = stored_cell_exists(state, sheet, address);
    GRIDMINT_TRY_BIND(
        receipt, apply_single(state, clear_cell_change(std::string(sheet), std::string(address))));
    return existed;
}

std::expected<std::uint32_t, InteropError> add_sheet(SessionState& state, std::string_view name) {
    GRIDMINT_TRY_BIND(receipt, apply_single(state, add_sheet_change(std::string(name))));
    if (receipt->fields.created_sheet_ids.size() != 1)
        throw std::logic_error("an added sheet is the batch's only new sheet");
    return receipt->fields.created_sheet_ids.front();
}

std::expected<void, InteropError> rename_sheet(SessionState& state, std::string_view sheet,
                                               std::string_view new_name) {
    GRIDMINT_TRY_BIND(receipt, apply_single(state, rename_sheet_change(std::string(sheet),
                                                                       std::string(new_name))));
    return {};
}

}  // namespace gridmint::interop::service::edit
