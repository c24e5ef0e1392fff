#pragma once

#include <functional>

// The worksheet part of a fresh package: root, dimension, frozen pane, cell data (stored
// cells and the cells that only show an array or spill result) and table-part references.

#include <cstdint>
#include <string>

#include "workbook/presentation.hpp"
#include "workbook/sheet.hpp"
#include "xlsx/write/canonical_styles.hpp"
#include "xlsx/write/materialized_values.hpp"
#include "xlsx/write/write_error.hpp"

namespace gridmint::xlsx::write {

// Every table with a header row must have, at (top row, left column + i), a literal text
// cell equal to the name of column i; a header row count above 1 fails too. The failure
// is UnsupportedPreservation.
WriteResult<void> check_canonical_table_headers(const workbook::Sheet& sheet);

// Appends `<tableParts count="N">` with one `tablePart` per table (r:id
// "rIdGridMintTable" + table id); nothing for a sheet without tables.
void write_table_parts(std::string& out, const workbook::Sheet& sheet);

// The whole part. `presentation` may be null (no pane, no phonetics).
WriteResult<std::string> write_canonical_worksheet(const workbook::Sheet& sheet,
                                                   const StyleTable& styles,
                                                   SheetMaterialized materialized,
                                                   const workbook::SheetPresentation* presentation);

// The same with each cell's style index given by the caller (a sheet added to a source
// package takes the indexes of that package's styles part).
using CellStyleLookup = std::function<std::uint64_t(std::uint32_t row, std::uint32_t column,
                                                    const workbook::CellRecord&)>;
WriteResult<std::string> write_canonical_worksheet(const workbook::Sheet& sheet,
                                                   const CellStyleLookup& style_of,
                                                   SheetMaterialized materialized,
                                                   const workbook::SheetPresentation* presentation,
                                                   std::string_view dynamic_array_cm = "1");

}  // namespace gridmint::xlsx::write
