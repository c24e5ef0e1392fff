#pragma once

// The patchers of a worksheet part stream its cell table once and need its rows in
// ascending order, each with an `r`, and the cells of each row in ascending columns, each
// with an `r`. The reader is more lenient: it places every cell by its own `r` (one without
// goes after the cell before it, a row without after the row before it), so rows and cells
// without `r`, an empty row with a bad one, rows or cells out of order and a row number
// given twice all open. Such a cell table is put in order here first, from the source
// bytes themselves: every `c` element keeps its bytes and every row its start tag (one
// without `r` gains the reference it was read at), so nothing the cells carry (styles,
// metadata references, values) is lost.

#include <optional>
#include <string>
#include <string_view>

#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"

namespace gridmint::xlsx::write {

// None when the cell table is already in the order the patchers need (the common case,
// at the cost of one read-only pass); otherwise the part with its `sheetData` content
// rebuilt: one row per row number that holds cells or that a source row names validly,
// ascending, each with the start tag of the first source row naming that number (or a
// new `<row r="n">` in the cell table's prefix), then its cells in ascending columns.
// Rows without cells and without a valid `r` are dropped, and so is what stands between
// rows and cells (white space, comments), which the reader does not read either.
WriteResult<std::optional<std::string>> order_sheet_data(std::string_view source,
                                                         std::string_view part_name,
                                                         const XlsxWriteLimits& limits);

}  // namespace gridmint::xlsx::write
