#pragma once

// The operations of an edit batch, what a batch reports, the errors of its operations and
// the working state that one batch keeps while its operations run.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/formula_rewrite.hpp"
#include "draft/workbook_draft.hpp"
#include "workbook/cell.hpp"
#include "workbook/sheet.hpp"
#include "workbook/validation_error.hpp"
#include "workbook/workbook_model.hpp"
#include "workbook/workbook_settings.hpp"

namespace gridmint::draft::batch {

// ---- Operations --------------------------------------------------------------------
// Rows and columns are 1-based. Names come with their case-folded keys, made by the
// request conversion with the model's folding (RemoveDefinedName folds its own).
namespace op {
struct SetValue {
    std::uint32_t sheet_id = 0, row = 0, column = 0;
    workbook::CellValue value;
    friend bool operator==(const SetValue&, const SetValue&) = default;
};
// `formula` in storage form (no leading "=").
struct SetFormula {
    std::uint32_t sheet_id = 0, row = 0, column = 0;
    std::string formula;
    friend bool operator==(const SetFormula&, const SetFormula&) = default;
};
struct SetDynamicRangeFormula {
    std::uint32_t sheet_id = 0, row = 0, column = 0;
    std::string formula;
    workbook::CellRange dynamic_range;
    friend bool operator==(const SetDynamicRangeFormula&, const SetDynamicRangeFormula&) = default;
};
struct ClearCell {
    std::uint32_t sheet_id = 0, row = 0, column = 0;
    friend bool operator==(const ClearCell&, const ClearCell&) = default;
};
struct SetNumberFormat {
    std::uint32_t sheet_id = 0, row = 0, column = 0;
    workbook::NumberFormat format;
    friend bool operator==(const SetNumberFormat&, const SetNumberFormat&) = default;
};
struct AddSheet {
    std::string name;
    std::string folded_name;
    friend bool operator==(const AddSheet&, const AddSheet&) = default;
};
struct RenameSheet {
    std::uint32_t sheet_id = 0;
    std::string name;
    std::string folded_name;
    friend bool operator==(const RenameSheet&, const RenameSheet&) = default;
};
struct SetSheetVisibility {
    std::uint32_t sheet_id = 0;
    workbook::SheetVisibility visibility = workbook::SheetVisibility::Visible;
    friend bool operator==(const SetSheetVisibility&, const SetSheetVisibility&) = default;
};
struct SetDefinedName {
    workbook::DefinedName entry;
    friend bool operator==(const SetDefinedName&, const SetDefinedName&) = default;
};
struct RemoveDefinedName {
    std::string name;
    std::uint32_t scope = 0;  // 0 for the workbook, else a sheet id
    friend bool operator==(const RemoveDefinedName&, const RemoveDefinedName&) = default;
};
struct SetDateSystem {
    workbook::DateSystem date_system = workbook::DateSystem::Excel1900;
    friend bool operator==(const SetDateSystem&, const SetDateSystem&) = default;
};
struct SetCalculationHints {
    workbook::CalculationHints hints;
    friend bool operator==(const SetCalculationHints&, const SetCalculationHints&) = default;
};
struct RenameTable {
    std::uint32_t table_id = 0;
    std::string name;
    std::string folded_name;
    friend bool operator==(const RenameTable&, const RenameTable&) = default;
};
struct RenameTableColumn {
    std::uint32_t table_id = 0, column_id = 0;
    std::string name;
    friend bool operator==(const RenameTableColumn&, const RenameTableColumn&) = default;
};
struct ResizeTableRows {
    std::uint32_t table_id = 0, first_data_row = 0, last_data_row = 0;
    friend bool operator==(const ResizeTableRows&, const ResizeTableRows&) = default;
};
}  // namespace op

// The variant index is the operation's number.
using EditOperation =
    std::variant<op::SetValue, op::SetFormula, op::SetDynamicRangeFormula, op::ClearCell,
                 op::SetNumberFormat, op::AddSheet, op::RenameSheet, op::SetSheetVisibility,
                 op::SetDefinedName, op::RemoveDefinedName, op::SetDateSystem,
                 op::SetCalculationHints, op::RenameTable, op::RenameTableColumn,
                 op::ResizeTableRows>;

// ---- What a batch reports -------------------------------------------------------------

struct EditOutcome {
    std::vector<SheetCell> changed_cells;              // ascending
    std::vector<SheetCell> calculation_changed_cells;  // values and formulas, ascending
    std::vector<std::uint32_t> created_sheet_ids;      // in the order of addition
    std::vector<std::uint32_t> changed_table_ids;      // ascending
    std::uint64_t base_revision = 0;
    std::uint64_t result_revision = 0;
    std::uint64_t applied_operation_count = 0;  // no-op operations included
    bool topology_changed = false;
    bool calculation_metadata_changed = false;  // the date system changed

    friend bool operator==(const EditOutcome&, const EditOutcome&) = default;
};

// ---- Errors -----------------------------------------------------------------------------

// A formula rewrite that failed; `owner` names the formula's owner for a parse failure
// ("cell:sheet_id=2,address=C10", "defined_name:scope=workbook,name=Rate", ...).
struct RewriteFailure {
    calculation::FormulaRewriteError error;
    std::optional<std::string> owner;
};

namespace materialization_error {
struct Cancelled {
    friend bool operator==(Cancelled, Cancelled) = default;
};
struct LimitExceeded {
    std::uint64_t limit = 0;
    std::uint64_t actual = 0;
    friend bool operator==(const LimitExceeded&, const LimitExceeded&) = default;
};
}  // namespace materialization_error

using MaterializationFailure =
    std::variant<materialization_error::Cancelled, materialization_error::LimitExceeded>;

using DraftEditError =
    std::variant<workbook::WorkbookModelError, RewriteFailure, MaterializationFailure>;

template <class T>
using EditResult = std::expected<T, DraftEditError>;

template <workbook::WorkbookModelErrorKind K, class... Args>
std::unexpected<DraftEditError> edit_model_error(Args&&... args) {
    return std::unexpected(
        DraftEditError(workbook::WorkbookModelError::make<K>(std::forward<Args>(args)...)));
}

inline std::unexpected<DraftEditError> rewrite_cancelled() {
    return std::unexpected(
        DraftEditError(RewriteFailure{calculation::rewrite_error::Cancelled{}, std::nullopt}));
}

// ---- Budgets of one batch -----------------------------------------------------------

// The table-materialization budget of one batch, shared by all of its resizes.
struct MaterializationControl {
    calculation::CancellationCheck cancellation = calculation::CancellationCheck::never();
    std::uint64_t limit = 0;
    std::uint64_t used = 0;
};

// ---- The working state of one batch -------------------------------------------------

// Table id to (sheet index, table index), built when the batch starts; no operation adds,
// removes or reorders tables, so the positions hold for the whole batch.
using TableLocations = std::map<std::uint32_t, std::pair<std::size_t, std::size_t>>;

// A table column that carries a calculated-column or a totals-row formula.
struct TableFormulaOwner {
    std::size_t sheet_index = 0;
    std::size_t table_index = 0;
    std::size_t column_index = 0;
    friend bool operator==(const TableFormulaOwner&, const TableFormulaOwner&) = default;
};
using TableFormulaOwners = std::vector<TableFormulaOwner>;  // by sheet, table, column

// The working copies a batch edits; the draft is written only when every operation and
// the rebuild succeeded.
struct BatchWorkspace {
    std::vector<workbook::Sheet> sheets;
    std::vector<workbook::DefinedName> defined_names;
    DraftEdit edit;
    DraftPresentation presentation;
    TableLocations table_locations{};
    TableFormulaOwners table_formula_owners{};
    // The batch's budgets, owned by the caller of apply_batch_ops for the whole batch.
    calculation::RewriteControl* rewrite = nullptr;
    MaterializationControl* materialization = nullptr;
    // The sheets the model does not hold, whose names and ids no sheet may take.
    const std::vector<workbook::OtherSheet>* other_sheets = nullptr;

    // The working sheet with that id (a scan of the list), or UnknownSheetId.
    EditResult<workbook::Sheet*> find_sheet(std::uint32_t sheet_id);
    // Whether a sheet the model does not hold has this folded name.
    bool other_sheet_named(std::string_view folded_name) const;
    bool rewrite_cancelled() const { return rewrite->cancellation(); }
};

}  // namespace gridmint::draft::batch
