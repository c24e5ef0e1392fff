#pragma once

// The rewrite of a source table part for a table the draft renamed or resized. The package part is
// streamed once and copied as it is, except the values taken from the table model: the
// root's `name`, `displayName` and `ref`, each `tableColumn`'s `name` (matched by `id`),
// the `ref` of `autoFilter` (removed when the model's filter has no range), of both sort
// states and of each `sortCondition`, and the text of `calculatedColumnFormula` and
// `totalsRowFormula`. No element is added or removed. Where the package part no longer has the
// model's structure (column ids, sort states and their condition counts, formula elements)
// the patch refuses instead of guessing. Only elements in a SpreadsheetML main namespace are
// recognised, with or without prefix.

#include <string>
#include <string_view>

#include "workbook/table.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"

namespace gridmint::xlsx::write {

WriteResult<std::string> patch_table_part(std::string_view source, std::string_view part_name,
                                          const workbook::Table& table,
                                          const XlsxWriteLimits& limits);

}  // namespace gridmint::xlsx::write
