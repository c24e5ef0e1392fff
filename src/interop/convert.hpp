#pragma once

// Conversions between the engine's records and the contract's. All of them borrow their
// inputs and return owned records; only the writable-value conversion can fail. Cell
// references name their sheet from the model (from the candidate, then the base, in the
// two-model forms); a sheet that no longer exists gives the empty name.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calculation/pipeline/delta_feed.hpp"
#include "calculation/runtime/unavailable_reason.hpp"
#include "calculation/store/calculation_store.hpp"
#include "draft/batch/edit_operation.hpp"
#include "interop/contract.hpp"
#include "interop/error.hpp"
#include "interop/requests.hpp"
#include "workbook/cell.hpp"
#include "workbook/fingerprint.hpp"
#include "workbook/workbook_model.hpp"
#include "xlsx/write/write_outcome.hpp"

namespace gridmint::interop {

CellValueDto cell_value_to_dto(const workbook::CellValue& value);
UnavailableDto unavailable_to_dto(calculation::UnavailableReason reason,
                                  const std::optional<std::string>& detail);
CalculatedResultDto calculated_result_to_dto(const calculation::store::CalculatedResult& result);

CellRefDto cell_ref_to_dto(const workbook::WorkbookModel& model, std::uint32_t sheet_id,
                           std::uint32_t row, std::uint32_t column);
CellRefDto cell_ref_to_dto(const workbook::WorkbookModel& base,
                           const workbook::WorkbookModel& candidate, std::uint32_t sheet_id,
                           std::uint32_t row, std::uint32_t column);
inline CellRefDto cell_ref_to_dto(const workbook::WorkbookModel& model,
                                  const calculation::store::CellKey& key) {
    return cell_ref_to_dto(model, key.sheet_id, key.row, key.column);
}

// The origin of a calculated cell: a direct formula has neither anchor nor range; an
// array or spill cell names its anchor and its whole range, both ends always written.
FormulaOriginDto formula_origin_to_dto(const workbook::WorkbookModel& model,
                                       const calculation::store::CalculatedCell& cell);
FormulaOriginDto formula_origin_to_dto(const workbook::WorkbookModel& base,
                                       const workbook::WorkbookModel& candidate,
                                       const calculation::store::CalculatedCell& cell);

// The only conversion that fails: validation.non_finite_number for a NaN or infinite
// number, interop.value.excel_error_invalid (detail: the text) for an unknown literal.
std::expected<workbook::CellValue, InteropError> writable_value_to_cell_value(
    WritableCellValueDto value);

// One cell of a read page as the engine holds it: its position, its content (a blank
// literal where no cell is stored) and its calculated result, if any. Both point into the
// workbook and the calculation the page is read from, and are valid while those are held.
struct CellReadRecord {
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    const workbook::CellContent* content = nullptr;
    const calculation::store::CalculatedResult* calculated = nullptr;
};

// The record of the cell stored at a valid address as `record` (null when none is), its
// result read from `store` (null: none) into `calculated`, which the record points into.
inline CellReadRecord cell_read_record(
    const workbook::CellRecord* record, const calculation::store::CalculationStore* store,
    std::uint32_t sheet_id, std::uint32_t row, std::uint32_t column,
    std::optional<calculation::store::CalculatedCell>& calculated) {
    static const workbook::CellContent blank;
    calculated.reset();
    if (store)
        calculated = calculation::store::calculation_store_cell(*store, sheet_id, row, column);
    return {row, column, record ? &record->content : &blank,
            calculated ? &calculated->result : nullptr};
}
CellReadDto cell_read_record_to_dto(const CellReadRecord& cell);

// One cell of a read page; `store` is the calculation to read results from, or null.
CellReadDto read_cell_to_dto(const workbook::WorkbookModel& model,
                             const calculation::store::CalculationStore* store,
                             std::uint32_t sheet_id, std::uint32_t row, std::uint32_t column);

CalculationReportDto calculation_report_to_dto(
    const workbook::WorkbookModel& model, const calculation::pipeline::CalculationDelta& delta);
// The report without its two cell lists, for a caller that converts the cells one at a
// time (changed_cell_to_dto, cell_ref_to_dto) as it lays them out.
CalculationReportDto calculation_report_fields_to_dto(
    const calculation::pipeline::CalculationDelta& delta);
ChangedCellDto changed_cell_to_dto(const workbook::WorkbookModel& model,
                                   const calculation::pipeline::ChangedCell& changed);

// A calculation report before its cells are converted: the delta and the model that names
// its sheets, both shared and immutable. A large report is converted after the session
// lock is released, cell by cell, rather than held converted in full.
struct CalculationReportSource {
    std::shared_ptr<const workbook::WorkbookModel> model;
    calculation::pipeline::SharedCalculationDelta delta;
};
CalculationReportDto calculation_report_to_dto(const CalculationReportSource& source);
CalculationSummaryDto calculation_summary_to_dto(const workbook::WorkbookModel& model,
                                                 const calculation::store::CalculationStore& store);
WriteReportDto write_report_to_dto(const workbook::WorkbookModel& model,
                                   const xlsx::write::WriteOutcome& outcome);

// An edit receipt whose cell lists stay as the edit listed them, beside the names of the
// sheets they lie on: a receipt of many cells holds no text per cell, and the bindings
// lay out each sheet's name once. edit_receipt_to_dto gives the contract's record.
struct EditReceiptRecord {
    struct SheetName {
        std::uint32_t sheet_id = 0;
        std::string name;  // empty when the model has no such sheet
        friend bool operator==(const SheetName&, const SheetName&) = default;
    };
    std::vector<calculation::store::CellKey> changed_cells;              // ascending
    std::vector<calculation::store::CellKey> calculation_changed_cells;  // ascending
    std::vector<SheetName> sheet_names;  // each sheet of both lists once, by ascending id
    EditReceiptDto fields;               // every other field; its cell lists stay empty

    // The name of a sheet the lists hold a cell of.
    const std::string& sheet_name(std::uint32_t sheet_id) const;
    friend bool operator==(const EditReceiptRecord&, const EditReceiptRecord&) = default;
};

// The summary of an edit batch as a receipt, sheet names from the edited model; the
// outcome's cell lists are taken over.
EditReceiptRecord edit_receipt_record(const workbook::WorkbookModel& model,
                                      draft::batch::EditOutcome outcome);
// The version 2 form: `changed_table_ids` added, schema version 2.
EditReceiptRecord edit_receipt_v2_record(const workbook::WorkbookModel& model,
                                         draft::batch::EditOutcome outcome);
EditReceiptDto edit_receipt_to_dto(const EditReceiptRecord& receipt);

// The same as contract records.
EditReceiptDto edit_receipt_from_outcome(const workbook::WorkbookModel& model,
                                         const draft::batch::EditOutcome& outcome);
EditReceiptDto edit_receipt_v2_from_outcome(const workbook::WorkbookModel& model,
                                            const draft::batch::EditOutcome& outcome);

// The preview form: sheet names from the candidate model first, then the base model.
EditReceiptDto preview_receipt_to_dto(const workbook::WorkbookModel& base,
                                      const workbook::WorkbookModel& candidate,
                                      const draft::batch::EditOutcome& outcome);

FingerprintDto fingerprint_to_dto(const workbook::WorkbookFingerprint& fingerprint);

// Two lower-case hexadecimal digits per byte, most significant nibble first.
std::string bytes_to_hex(std::span<const std::uint8_t> bytes);

// Every character replaced by its full lower-case mapping, without context rules: the
// comparison key of sheet, defined and table names in requests.
std::string lowercase_per_char(std::string_view text);

}  // namespace gridmint::interop
