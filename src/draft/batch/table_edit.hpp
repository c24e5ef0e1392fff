#pragma once

// Table edits of a batch: renaming a table or a table column (with every formula that
// names it, and the column's header cell), and moving a table's data rows, which carries
// its filter and sort ranges along and materializes the structure of the rows that newly
// belong to the table (header texts, totals contents, calculated-column formulas).
//
// A resize runs a check pass that writes nothing and charges each cell to the batch's
// MaterializationControl, then a write pass. When a one-row totals row moves, the cells
// it leaves behind are not kept as stale totals: a cell that still holds its totals
// content is cleared, and when the old totals row lies in the new data rows it then gets
// the column's calculated-column formula like any other new data row. Cells that hold
// anything else are left as data (and a calculated column there must match, as anywhere).

#include <cstdint>
#include <optional>
#include <string>

#include "draft/batch/edit_operation.hpp"
#include "workbook/table.hpp"

namespace gridmint::draft::batch {

// Table id to its positions; a repeated id fails with DuplicateTableId.
EditResult<TableLocations> index_table_locations(const std::vector<workbook::Sheet>& sheets);

// `new_name` has been checked for length and emptiness by the request conversion.
EditResult<bool> apply_rename_table(BatchWorkspace& workspace, std::uint32_t table_id,
                                    const workbook::TableName& new_name);

EditResult<bool> apply_rename_table_column(BatchWorkspace& workspace, std::uint32_t table_id,
                                           std::uint32_t column_id, const std::string& new_name);

EditResult<bool> apply_resize_table_rows(BatchWorkspace& workspace, std::uint32_t table_id,
                                         std::uint32_t first_data_row, std::uint32_t last_data_row);

// What a totals-row cell of `column` holds: its label, its totals formula, or a SUBTOTAL
// over the column for a totals function other than custom; none for no content.
EditResult<std::optional<workbook::CellContent>> totals_row_content(
    std::uint32_t table_id, const workbook::TableColumn& column);

// Whether a stored content is what a table materialization would write: equal values,
// or formulas with equal texts and metadata (the cached result is not compared).
bool materialized_content_matches(const workbook::CellContent& stored,
                                  const workbook::CellContent& content);

}  // namespace gridmint::draft::batch
