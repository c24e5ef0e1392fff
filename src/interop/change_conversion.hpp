#pragma once

// Turning the contract's changes into edit operations: sheet names resolved to ids
// (case-insensitively, through a directory that follows the list's own additions and
// renames), addresses and ranges parsed, words mapped to their enumerations, formula
// texts, sheet, defined, table and column names checked. A list converts all or nothing:
// the first failing change decides the error. Nothing is applied here; every check that
// depends on the workbook beyond its sheet names and ids is the edit batch's.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calculation/cancellation.hpp"
#include "draft/batch/edit_operation.hpp"
#include "interop/error.hpp"
#include "interop/requests.hpp"
#include "workbook/address.hpp"
#include "workbook/cell.hpp"
#include "workbook/names.hpp"
#include "workbook/workbook_model.hpp"
#include "workbook/workbook_settings.hpp"

namespace gridmint::interop {

using EditOperation = draft::batch::EditOperation;

// The sheet names a list of changes can address: the workbook's, then those its earlier
// changes added or renamed. New sheets get the highest id so far plus one, the id the
// edit batch gives them.
// The sheets of a workbook by name key as a batch of changes sees them: the workbook's own,
// then the names the batch has added or renamed so far. Only the batch's changes are kept
// here, so building a directory costs nothing whatever the number of sheets.
class SheetDirectory {
public:
    explicit SheetDirectory(const workbook::WorkbookModel& workbook) : workbook_(workbook) {}

    // The sheet id under the name whatever its letter case, or "interop.sheet.not_found".
    std::expected<std::uint32_t, InteropError> resolve(std::string_view name) const;

    bool contains(const std::string& key) const { return find(key).has_value(); }
    std::optional<std::uint32_t> find(const std::string& key) const;

    // "interop.sheet.id_exhausted" when no id is left; else the predicted id, now taken.
    std::expected<std::uint32_t, InteropError> allocate(std::string key);
    void rename(const std::string& old_key, std::string new_key, std::uint32_t id);

private:
    const workbook::WorkbookModel& workbook_;
    // Name key to the sheet id the batch gave it, or none for a name a rename gave up.
    std::map<std::string, std::optional<std::uint32_t>, std::less<>> changed_;
    std::optional<std::uint32_t> highest_id_;  // found on the first allocation
    // The name last resolved, as given, and its id: the changes of a batch mostly name one
    // sheet after another, and folding the name each time would cost more than the change.
    // Cleared whenever the directory changes.
    mutable std::string last_name_;
    mutable std::optional<std::uint32_t> last_id_;
};

std::expected<workbook::CellRange, InteropError> parse_cell_range(std::string_view text);
std::expected<workbook::SheetVisibility, InteropError> parse_sheet_visibility(
    std::string_view word);
std::expected<workbook::CalculationMode, InteropError> parse_calculation_mode(
    std::string_view word);
std::expected<workbook::NumberFormatKind, InteropError> parse_number_format_kind(
    std::string_view word);

// The body of a formula as a user types it: "=" first, then a body that is neither blank
// nor begins with a second "=". The body is kept exactly as given.
std::expected<std::string, workbook::WorkbookModelError> parse_user_formula(std::string_view text);

// Empty, 32 or more UTF-16 units, an apostrophe at either end, a control character or one
// of * / : ? [ \ ]: refused in that order. The name comes back with its fold key.
std::expected<workbook::ValidatedName, workbook::WorkbookModelError> check_sheet_name(
    std::string name);

std::expected<draft::batch::op::SetDefinedName, workbook::WorkbookModelError> check_defined_name(
    std::string name, std::optional<std::uint32_t> scope, std::string body, bool hidden);

std::expected<draft::batch::op::SetDynamicRangeFormula, workbook::WorkbookModelError>
build_dynamic_formula_operation(std::uint32_t sheet_id, workbook::CellAddress address,
                                std::string body, workbook::CellRange spill);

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
std::expected<std::vector<EditOperation>, InteropError> convert_edit_batch_v2(
    const workbook::WorkbookModel& workbook, std::vector<WorkbookChangeV2Dto> items);
std::expected<std::vector<EditOperation>, InteropError> convert_preview_batch(
    const workbook::WorkbookModel& workbook, std::vector<WorkbookChangeV2Dto> items,
    const calculation::CancellationToken& token);

}  // namespace gridmint::interop
