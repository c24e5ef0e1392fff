#pragma once

// The table parts of a fresh package: one part per table (columns, totals, filters,
// sorting and style information) and the worksheet relationships that point at them.

#include <cstddef>
#include <optional>
#include <string>

#include "workbook/sheet.hpp"
#include "workbook/table.hpp"
#include "xlsx/write/write_error.hpp"

namespace gridmint::xlsx::write {

// The table part, or UnsupportedPreservation for a table that the canonical form cannot
// reproduce: unmodeled source content, query or XML tables, invalid names, differential
// formats or a custom table style.
WriteResult<std::string> write_canonical_tables(const workbook::Table& table);

// The worksheet's relationships part: one table relationship per table; none for a sheet
// without tables.
std::optional<std::string> write_table_relationships(const workbook::Sheet& sheet);

// "xl/worksheets/_rels/sheet" + (position + 1) + ".xml.rels".
std::string worksheet_relationships_part_name(std::size_t position);

}  // namespace gridmint::xlsx::write
