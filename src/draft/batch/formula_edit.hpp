#pragma once

// Formula edits of a batch: storing one formula cell, and rewriting every formula of the
// draft when a sheet, a table or a table column is renamed. The rewrite visits every
// formula owner in a fixed order (formula cells sheet by sheet and row by row, then the
// defined names in list order, then the table column formulas by sheet, table and
// column), charges each formula to the batch's RewriteControl whether or not it changes,
// and stores each new text back into its owner, recording rewritten cells in the edit
// record. A failure stops the traversal; the batch then drops its whole draft copy.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "draft/batch/edit_operation.hpp"
#include "workbook/cell.hpp"
#include "workbook/names.hpp"

namespace gridmint::draft::batch {

// The name change of one rename operation.
namespace name_change {
struct Sheet {
    std::string old_name;
    std::string new_name;
};
struct Table {
    std::string old_name;  // the table's display name
    std::string new_name;
};
struct Column {
    std::uint32_t table_id = 0;
    std::size_t sheet_index = 0;  // of the table's sheet in the working sheet list
    std::uint32_t first_row = 0, first_column = 0, last_row = 0, last_column = 0;
    std::string table_name;  // display name
    std::string old_name;
    std::string new_name;
};
}  // namespace name_change

using NameChange = std::variant<name_change::Sheet, name_change::Table, name_change::Column>;

// The columns with a calculated-column or totals-row formula, polling before each sheet,
// table and column.
EditResult<TableFormulaOwners> collect_table_formula_owners(
    const std::vector<workbook::Sheet>& sheets, calculation::RewriteControl& control);

// Rewrites every formula owner for `change`; true when some owner received a new text.
EditResult<bool> traverse_formula_owners(BatchWorkspace& workspace, const NameChange& change);

// Renames the sheet and rewrites the formulas that name it. Same bytes and key: no
// change and no rewrite. A case-insensitive clash with another sheet: DuplicateSheetName.
EditResult<bool> apply_rename_sheet(BatchWorkspace& workspace, std::uint32_t sheet_id,
                                    workbook::ValidatedName new_name);

// Stores a prepared content at the cell, keeping its format; false when the stored
// content is equal in every field.
EditResult<bool> apply_set_formula(BatchWorkspace& workspace, std::uint32_t sheet_id,
                                   std::uint32_t row, std::uint32_t column,
                                   workbook::CellContent content);

// Stores `content` at the cell with the stored record's format part (the default format
// when there is none) and records it as a content write.
void store_cell_content(BatchWorkspace& workspace, workbook::Sheet& sheet, std::uint32_t row,
                        std::uint32_t column, workbook::CellContent content);

}  // namespace gridmint::draft::batch
