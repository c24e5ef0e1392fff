#pragma once

// Turning the contract's changes into edit operations: sheet names resolved to ids
// (case-insensitively, through a directory that follows the list's own additions and
// renames), addresses and ranges parsed, words mapped to their enumerations, formula
// texts, sheet, defined, table and column names checked. A list converts all or nothing:
// the first failing change decides the error. Nothing is applied here; every check that
// depends on the workbook beyond its sheet names and ids is the edit batch's.
//
// `EditOperation` is the operation record the edit batch applies. It is declared here with
// exactly the variants and fields the batch reads, as the seam between this conversion
// and the batch engine; when the engine's own operation type is in place, this one gives
// way to it.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calculation/cancellation.hpp"
#include "interop/error.hpp"
#include "interop/requests.hpp"
#include "workbook/address.hpp"
#include "workbook/cell.hpp"
#include "workbook/names.hpp"
#include "workbook/workbook_model.hpp"
#include "workbook/workbook_settings.hpp"

namespace gridmint::interop {

struct EditOperation {
    struct SetCellValue {
        workbook::CellValue value;
        workbook::CellAddress address;
        std::uint32_t sheet_id;
        friend bool operator==(const SetCellValue&, const SetCellValue&) = default;
    };
    struct SetFormula {
        std::string body;  // without the leading "="
        workbook::CellAddress address;
        std::uint32_t sheet_id;
        friend bool operator==(const SetFormula&, const SetFormula&) = default;
    };
    struct SetDynamicRangeFormula {
        std::string body;
        workbook::CellAddress address;
        std::uint32_t sheet_id;
        workbook::CellRange spill;  // starts at `address`
        friend bool operator==(const SetDynamicRangeFormula&, const SetDynamicRangeFormula&) = default;
    };
    struct ClearCell {
        std::uint32_t sheet_id;
        workbook::CellAddress address;
        friend bool operator==(const ClearCell&, const ClearCell&) = default;
    };
    struct SetNumberFormat {
        workbook::CellAddress address;
        std::optional<std::string> code;
        std::uint32_t id;
        workbook::NumberFormatKind kind;
        std::uint32_t sheet_id;
        friend bool operator==(const SetNumberFormat&, const SetNumberFormat&) = default;
    };
    struct AddSheet {
        std::string name;
        std::string fold_key;
        friend bool operator==(const AddSheet&, const AddSheet&) = default;
    };
    struct RenameSheet {
        std::string new_name;
        std::string fold_key;
        std::uint32_t sheet_id;
        friend bool operator==(const RenameSheet&, const RenameSheet&) = default;
    };
    struct SetSheetVisibility {
        std::uint32_t sheet_id;
        workbook::SheetVisibility visibility;
        friend bool operator==(const SetSheetVisibility&, const SetSheetVisibility&) = default;
    };
    struct SetDefinedName {
        std::string name;
        std::string name_key;  // per-character lower case
        std::string body;
        std::optional<std::uint32_t> scope_sheet_id;  // absent: workbook scope
        bool hidden;
        friend bool operator==(const SetDefinedName&, const SetDefinedName&) = default;
    };
    struct RemoveDefinedName {
        std::string name;  // as given
        std::optional<std::uint32_t> scope_sheet_id;
        friend bool operator==(const RemoveDefinedName&, const RemoveDefinedName&) = default;
    };
    struct SetDateSystem {
        workbook::DateSystem date_system;
        friend bool operator==(const SetDateSystem&, const SetDateSystem&) = default;
    };
    struct SetCalculationHints {
        std::optional<std::uint32_t> calculation_id;
        std::optional<bool> full_calculation_on_load;
        std::optional<bool> force_full_calculation;
        std::optional<bool> iterative_calculation;
        std::optional<workbook::CalculationMode> mode;
        friend bool operator==(const SetCalculationHints&, const SetCalculationHints&) = default;
    };
    struct RenameTable {
        std::string new_display_name;
        std::string key;
        workbook::TableId table_id;
        friend bool operator==(const RenameTable&, const RenameTable&) = default;
    };
    struct RenameTableColumn {
        std::string new_name;
        workbook::TableId table_id;
        std::uint32_t column_id;  // never 0
        friend bool operator==(const RenameTableColumn&, const RenameTableColumn&) = default;
    };
    struct ResizeTableRows {
        workbook::TableId table_id;
        std::uint32_t first_data_row;
        std::uint32_t last_data_row;
        friend bool operator==(const ResizeTableRows&, const ResizeTableRows&) = default;
    };

    std::variant<SetCellValue, SetFormula, SetDynamicRangeFormula, ClearCell, SetNumberFormat, AddSheet, RenameSheet,
                 SetSheetVisibility, SetDefinedName, RemoveDefinedName, SetDateSystem, SetCalculationHints,
                 RenameTable, RenameTableColumn, ResizeTableRows>
        operation;

    friend bool operator==(const EditOperation&, const EditOperation&) = default;
};

// The sheet names a list of changes can address: the workbook's, then those its earlier
// changes added or renamed. New sheets get the highest id so far plus one, the id the
// edit batch gives them.
class SheetDirectory {
public:
    explicit SheetDirectory(const workbook::WorkbookModel& workbook);

    // The sheet id under the name whatever its letter case, or "interop.sheet.not_found".
    std::expected<std::uint32_t, InteropError> resolve(std::string_view name) const;

    bool contains(const std::string& key) const { return ids_.contains(key); }
    std::optional<std::uint32_t> find(const std::string& key) const;
    std::uint32_t highest_id() const { return highest_id_; }

    // "interop.sheet.id_exhausted" when no id is left; else the predicted id, now taken.
    std::expected<std::uint32_t, InteropError> allocate(std::string key);
    void rename(const std::string& old_key, std::string new_key, std::uint32_t id);

private:
    std::map<std::string, std::uint32_t> ids_;  // name key to sheet id
    std::uint32_t highest_id_ = 0;
};

std::expected<workbook::CellRange, InteropError> parse_cell_range(std::string_view text);
std::expected<workbook::SheetVisibility, InteropError> parse_sheet_visibility(std::string_view word);
std::expected<workbook::CalculationMode, InteropError> parse_calculation_mode(std::string_view word);
std::expected<workbook::NumberFormatKind, InteropError> parse_number_format_kind(std::string_view word);

// The body of a formula as a user types it: "=" first, then a body that is neither blank
// nor begins with a second "=". The body is kept exactly as given.
std::expected<std::string, workbook::WorkbookModelError> parse_user_formula(std::string_view text);

// Empty, 32 or more UTF-16 units, an apostrophe at either end, a control character or one
// of * / : ? [ \ ]: refused in that order. The name comes back with its fold key.
std::expected<workbook::ValidatedName, workbook::WorkbookModelError> check_sheet_name(std::string name);

std::expected<EditOperation::SetDefinedName, workbook::WorkbookModelError> check_defined_name(
    std::string name, std::optional<std::uint32_t> scope, std::string body, bool hidden);

std::expected<EditOperation::SetDynamicRangeFormula, workbook::WorkbookModelError> build_dynamic_formula_operation(
    std::uint32_t sheet_id, workbook::CellAddress address, std::string body, workbook::CellRange spill);

struct CheckedTableName {
    std::string name;
    std::string key;
};
std::expected<CheckedTableName, workbook::WorkbookModelError> check_table_name(std::string name);
std::expected<std::string, workbook::WorkbookModelError> check_table_column_name(std::string name);

// One operation per change, in order. The cancellable forms poll the token before each
// change (and, for version 2 lists, before each item is sorted and each entry merged);
// a cancelled token gives "session.cancelled" ("workbook edit was cancelled before
// installation").
std::expected<std::vector<EditOperation>, InteropError> convert_workbook_changes(
    const workbook::WorkbookModel& workbook, std::vector<WorkbookChangeDto> changes);
std::expected<std::vector<EditOperation>, InteropError> convert_workbook_changes_cancellable(
    const workbook::WorkbookModel& workbook, std::vector<WorkbookChangeDto> changes,
    const calculation::CancellationToken& token);

// Version 2 lists: every workbook change is converted (in one pass, for the directory)
// before any table change, then the operations are merged back into item order.
std::expected<std::vector<EditOperation>, InteropError> convert_edit_batch_v2(const workbook::WorkbookModel& workbook,
                                                                              std::vector<WorkbookChangeV2Dto> items);
std::expected<std::vector<EditOperation>, InteropError> convert_preview_batch(const workbook::WorkbookModel& workbook,
                                                                              std::vector<WorkbookChangeV2Dto> items,
                                                                              const calculation::CancellationToken& token);

}  // namespace gridmint::interop
