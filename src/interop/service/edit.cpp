/*
 * Turns requests to change the session's workbook into lists of edit operations, runs each list as
 * one batch and puts the result in the session. The single edits wrap one change and go through
 * apply_single to apply_and_install, while set_values builds its operations itself and joins at
 * apply_and_install. apply_change_list and its v2 twin stop before the session is touched and hand
 * back AppliedChanges, which install_changes takes later. A function pointer carried along the way
 * picks the receipt version, so both versions share one path. Both ways of installing end in
 * after_installed_edit, which keeps the pending preview in step with the revision.
 */
#include "interop/service/edit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "base/propagate.hpp"
#include "interop/change_conversion.hpp"
#include "interop/convert.hpp"
#include "workbook/address.hpp"

namespace gridmint::interop::service::edit {

namespace pipeline = calculation::pipeline;
namespace op = draft::batch::op;
using C = WorkbookChangeDto;

WorkbookChangeDto set_cell_value_change(std::string sheet, std::string address,
                                        WritableCellValueDto value) {
    return C{C::SetValue{std::move(sheet), std::move(address), std::move(value)}};
}

WorkbookChangeDto set_formula_change(std::string sheet, std::string address, std::string formula,
                                     std::optional<std::string> dynamic_range) {
    // A missing dynamic range is handed on as an empty optional, which stays distinct from a range
    // given as empty text.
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

// Reads only the draft and reports no error: an unknown sheet, an address that does not parse and
// a position with no stored cell all give false. The parsed address is tested before its row and
// column are read.
bool stored_cell_exists(const SessionState& state, std::string_view sheet_name,
                        std::string_view address_text) {
    const workbook::Sheet* sheet = state.session.draft.workbook->sheet_by_name(sheet_name);
    if (!sheet) return false;
    auto address = workbook::CellAddress::parse_a1(address_text);
    return address && sheet->cell(address->row(), address->column()) != nullptr;
}

namespace {

using ReceiptOf = EditReceiptRecord (*)(const workbook::WorkbookModel&, draft::batch::EditOutcome);

// Runs the batch without writing to the session, which is const here. The result is a new state
// inside the applied batch, and the receipt is built at once from that state's workbook and
// outcome.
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
    // The receipt has to exist before this move, because it is built from the workbook inside
    // `applied`.
    return AppliedChanges{std::move(*applied), std::move(receipt)};
}

// Lets a failed conversion pass straight through, so its error wins over a wrong revision or any
// other refusal of the batch.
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
    // The list is passed without a move because the fallback below still needs it. Getting no
    // outcome is not reported as an error here: the same operations go on to run_operations, and
    // whatever error the caller sees comes from there or from the install.
    if (auto outcome =
            pipeline::apply_edit_batch_in_place(state.session, expected_revision, *operations)) {
        // The draft has already been edited at this point, so the receipt takes its sheet names
        // from the new state, as run_operations does with its copy.
        EditReceiptRecord receipt = receipt_of(*state.session.draft.workbook, std::move(*outcome));
        // This path does not pass through install_changes, so it has to drop an outdated preview
        // itself.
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
    // Taking the revision from the session itself means the expected revision matches as long as
    // the caller keeps the session lock. Conversion reads the same draft that the batch is then
    // run against.
    std::vector<WorkbookChangeDto> changes;
    changes.push_back(std::move(change));
    return apply_and_install(
        state, state.session.revision(),
        convert_workbook_changes(*state.session.draft.workbook, std::move(changes)),
        edit_receipt_record);
}

}  // namespace

// Nothing is installed until the caller passes the returned value to install_changes. The session
// may have moved on by then, which is why the install checks again.
std::expected<AppliedChanges, InteropError> apply_change_list(
    const SessionState& state, std::uint64_t expected_revision,
    std::vector<WorkbookChangeDto> changes) {
    return run_batch(state, expected_revision,
                     convert_workbook_changes(*state.session.draft.workbook, std::move(changes)),
                     edit_receipt_record);
}

// Differs from apply_change_list in the converter and the receipt function, and the two must be
// changed together: a version 2 list needs a version 2 receipt.
std::expected<AppliedChanges, InteropError> apply_change_list_v2(
    const SessionState& state, std::uint64_t expected_revision,
    std::vector<WorkbookChangeV2Dto> changes) {
    return run_batch(state, expected_revision,
                     convert_edit_batch_v2(*state.session.draft.workbook, std::move(changes)),
                     edit_receipt_v2_record);
}

std::expected<EditReceiptRecord, InteropError> install_changes(SessionState& state,
                                                               AppliedChanges applied) {
    // Only the batch is moved out here. The receipt is a separate member and stays intact for the
    // steps below.
    auto installed = pipeline::install_edit_outcome(state.session, std::move(applied.batch));
    if (!installed)
        return std::unexpected(interop_error_from_session_error(std::move(installed.error())));
    // Runs only after a successful install, so a refused batch leaves the pending preview alone.
    // It must also come before the receipt is moved into the return value.
    after_installed_edit(state, applied.receipt);
    return std::move(applied.receipt);
}

void after_installed_edit(SessionState& state, const EditReceiptRecord& receipt) {
    // The receipt decides, not the session: a batch that went from revision 7 to 8 drops the
    // preview, while one that reports 7 for both keeps it.
    if (receipt.fields.result_revision != receipt.fields.base_revision)
        invalidate_pending_preview(state);
}

std::expected<EditReceiptRecord, InteropError> apply_changes(SessionState& state,
                                                             std::uint64_t expected_revision,
                                                             EditBatchDto batch) {
    // The conversion is evaluated as an argument, before the revision is compared. A list with a
    // bad change therefore reports that change even when the expected revision is outdated too.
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
    // The receipt is bound only so that the macro can return a failure; its contents are not part
    // of this method's answer.
    GRIDMINT_TRY_BIND(
        receipt, apply_single(state, set_cell_value_change(std::string(sheet), std::string(address),
                                                           std::move(value))));
    return {};
}

namespace {

// The built-in format of each kind of date and time value: m/d/yyyy, h:mm:ss and
// m/d/yyyy h:mm, which the desktop program shows in the reader's own date order.
workbook::NumberFormat date_format(workbook::NumberFormatKind kind) {
    using Kind = workbook::NumberFormatKind;
    const std::uint32_t id = kind == Kind::Date ? 14 : kind == Kind::Time ? 21 : 22;
    return workbook::NumberFormat{std::nullopt, id, kind};
}

// Text for the out of range error, padded to fixed widths: year 1899, month 12, day 5 gives
// 1899-12-05. The time of day is left out, and snprintf cannot write past the buffer.
std::string iso_date(const CalendarDateTime& value) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(value.year), value.month,
                  value.day);
    return text;
}

// Clamps a 64-bit sum instead of letting it wrap. Row 10 plus offset 4294967295 is 4294967305,
// which would wrap to row 9; clamped it is 4294967295, so the address check sees a huge row and
// not a plausible wrong one.
std::uint32_t saturated(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

}  // namespace

// Collects the operations for the whole block before any of them runs. An error at a later value
// therefore returns with the workbook untouched, however many earlier values were accepted.
std::expected<void, InteropError> set_values(SessionState& state, std::string_view sheet_name,
                                             std::string_view start_text,
                                             std::vector<BlockValue> values) {
    using Kind = workbook::NumberFormatKind;
    const workbook::WorkbookModel& model = *state.session.draft.workbook;
    const workbook::Sheet* sheet = model.sheet_by_name(sheet_name);
    if (!sheet) return std::unexpected(interop_error(InteropCode::SheetNotFound));
    auto start = workbook::CellAddress::parse_a1(start_text);
    if (!start) return std::unexpected(interop_error_from_model_error(std::move(start.error())));
    const std::uint32_t sheet_id = sheet->id().value();
    const workbook::DateSystem system = model.date_system();

    std::vector<EditOperation> operations;
    // One slot for each value is a lower bound, since a date or time may add a format operation;
    // the vector then grows as needed.
    operations.reserve(values.size());
    for (BlockValue& cell : values) {
        // The sums are made in 64 bits and clamped before CellAddress judges them, so an offset
        // that leaves the sheet is an error and does not land on another cell.
        auto address = workbook::CellAddress::create(
            saturated(std::uint64_t{start->row()} + cell.row_offset),
            saturated(std::uint64_t{start->column()} + cell.column_offset));
        if (!address)
            return std::unexpected(interop_error_from_model_error(std::move(address.error())));
        const std::uint32_t row = address->row(), column = address->column();
        if (cell.date_kind == Kind::General) {
            // Operations built here bypass the change conversion, so infinity and NaN are refused
            // at this point. The check on the kind comes first because as_number is meant for
            // numbers.
            if (cell.value.kind() == workbook::CellValue::Kind::Number &&
                !std::isfinite(cell.value.as_number()))
                return std::unexpected(interop_error_from_model_error(
                    workbook::WorkbookModelError::make<
                        workbook::WorkbookModelErrorKind::NonFiniteNumber>()));
            operations.push_back(op::SetValue{sheet_id, row, column, std::move(cell.value)});
            continue;
        }
        // A time is its fraction of a day and does not depend on the date system: 06:00 is
        // 21,600,000,000 of 86,400,000,000 microseconds, or 0.25. A date, with or without a time,
        // needs the workbook's date system, and only that branch can come back empty.
        std::optional<double> serial = cell.date_kind == Kind::Time
                                           ? static_cast<double>(cell.date.microsecond) /
                                                 static_cast<double>(MICROSECONDS_PER_DAY)
                                           : date_time_serial(cell.date, system);
        if (!serial)
            return std::unexpected(interop_error(InteropCode::DateOutOfRange, iso_date(cell.date)));
        operations.push_back(
            op::SetValue{sheet_id, row, column, workbook::CellValue::number(*serial)});
        // A cell that already shows this kind keeps its own format, so a custom date format
        // survives a new date. A missing cell, or one without a format, counts as different and
        // gets the built-in one.
        const workbook::CellRecord* stored = sheet->cell(row, column);
        if (!stored || !stored->format || stored->format->kind != cell.date_kind)
            operations.push_back(
                op::SetNumberFormat{sheet_id, row, column, date_format(cell.date_kind)});
    }
    GRIDMINT_TRY_BIND(receipt, apply_and_install(state, state.session.revision(),
                                                 std::move(operations), edit_receipt_record));
    return {};
}

std::expected<void, InteropError> set_formula(SessionState& state, std::string_view sheet,
                                              std::string_view address, std::string_view formula,
                                              std::optional<std::string_view> dynamic_range) {
    // The change outlives the caller's views, so the text is copied into an owned string; an
    // absent range stays absent.
    std::optional<std::string> range;
    if (dynamic_range) range.emplace(*dynamic_range);
    GRIDMINT_TRY_BIND(
        receipt, apply_single(state, set_formula_change(std::string(sheet), std::string(address),
                                                        std::string(formula), std::move(range))));
    return {};
}

std::expected<bool, InteropError> clear_cell(SessionState& state, std::string_view sheet,
                                             std::string_view address) {
    // Must be read before the clear, which may edit this same workbook in place. If the clear
    // fails, the error is returned and this answer is dropped.
    const bool existed = stored_cell_exists(state, sheet, address);
    GRIDMINT_TRY_BIND(
        receipt, apply_single(state, clear_cell_change(std::string(sheet), std::string(address))));
    return existed;
}

std::expected<std::uint32_t, InteropError> add_sheet(SessionState& state, std::string_view name) {
    GRIDMINT_TRY_BIND(receipt, apply_single(state, add_sheet_change(std::string(name))));
    // A single add sheet change must yield one id. Any other count is a broken internal rule and
    // not a caller's mistake, so it is thrown and not returned as an InteropError; it also guards
    // front() against an empty list.
    if (receipt->fields.created_sheet_ids.size() != 1)
        throw std::logic_error("an added sheet is the batch's only new sheet");
    return receipt->fields.created_sheet_ids.front();
}

std::expected<void, InteropError> rename_sheet(SessionState& state, std::string_view sheet,
                                               std::string_view new_name) {
    // The sheet is looked up under its present name during conversion; both texts are copied
    // because the change owns its strings.
    GRIDMINT_TRY_BIND(receipt, apply_single(state, rename_sheet_change(std::string(sheet),
                                                                       std::string(new_name))));
    return {};
}

}  // namespace gridmint::interop::service::edit
