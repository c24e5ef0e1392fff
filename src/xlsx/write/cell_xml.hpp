#pragma once

// The worksheet `c` element of one cell: a stored literal or formula with its style index,
// its cached calculation result and its phonetic runs, or a cell that only shows a result
// of an array or spill. The element is self-contained (no prolog, no namespace
// declaration); on failure nothing of it is kept.

#include <cstdint>
#include <optional>
#include <string>

#include "workbook/address.hpp"
#include "workbook/cell.hpp"
#include "workbook/presentation.hpp"
#include "xlsx/write/shared_formula_runs.hpp"
#include "xlsx/write/write_error.hpp"

namespace gridmint::xlsx::write {

// Appends `<v>` with the value's text and `</v>`; nothing for an absent value. A Blank
// result fails with UnsupportedResultMaterialization.
WriteResult<void> write_cached_value(std::string& out,
                                     const std::optional<workbook::CellValue>& value);

// Appends ` t="str"`, ` t="b"` or ` t="e"` for a cached Text, Logical or Error result;
// nothing for a Number or an absent value; a Blank result fails as above.
WriteResult<void> write_cached_value_type(std::string& out,
                                          const std::optional<workbook::CellValue>& value);

// `<c r="..." t="..."><v>...</v></c>` for a cell that shows a calculated value without a
// stored cell of its own; none for an absent value.
WriteResult<std::optional<std::string>> cached_value_cell_xml(
    workbook::CellAddress address, const std::optional<workbook::CellValue>& value);
// The same, appended to `out`; on failure `out` is left as it was.
WriteResult<void> append_cached_value_cell_xml(std::string& out, workbook::CellAddress address,
                                               const std::optional<workbook::CellValue>& value);

// The cached result handed to the cell writer: none for a literal cell or a formula whose
// result is not written; a present value for a formula whose result is an absent value
// writes neither `t` nor `v`.
using CachedResult = const std::optional<workbook::CellValue>*;

// The element of the cell stored at (row, column). A style index of 0 writes no `s`.
WriteResult<std::string> write_cell_xml(std::uint32_t row, std::uint32_t column,
                                        const workbook::CellRecord& cell, std::uint64_t style_index,
                                        CachedResult cached,
                                        const workbook::CellPhonetics* phonetics);
// The same, appended to `out`; on failure `out` is left as it was. A plain formula with a
// shared-formula role is written as that member of its run. A dynamic-array formula refers
// to the cell metadata block `dynamic_array_cm`.
WriteResult<void> append_cell_xml(std::string& out, std::uint32_t row, std::uint32_t column,
                                  const workbook::CellRecord& cell, std::uint64_t style_index,
                                  CachedResult cached, const workbook::CellPhonetics* phonetics,
                                  const SharedFormulaRole* shared = nullptr,
                                  std::string_view dynamic_array_cm = "1");

// The formula element of a run's member: <f t="shared" si="N" ref="...">text</f> on its
// first cell, <f t="shared" si="N"/> on the others (ca="1" when always calculated).
// `element` is the element's qualified name ("f", or with the document's prefix).
WriteResult<void> append_shared_formula_element(std::string& out, std::string_view element,
                                                const SharedFormulaRole& role,
                                                std::string_view text, bool always_calculate);

}  // namespace gridmint::xlsx::write
