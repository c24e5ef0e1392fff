#pragma once

// Writes calculated results into a source worksheet part as the cached values of its
// cells, in one streaming pass: a target cell gets the result's `t` word and a new `v`
// (its old `v` is dropped whatever it held, a stale inline string `is` too, since the
// cell's type changes); an unavailable result leaves the formula without `t` and `v`; the
// member cells of an array or spill result that the package part lacks are inserted, with their
// rows where needed. Formulas (but those of filled-down runs, written as shared formulas),
// styles, other attributes and every other element keep their bytes. Only elements in a
// SpreadsheetML main namespace are recognised.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "workbook/address.hpp"
#include "workbook/cell.hpp"
#include "xlsx/write/materialized_values.hpp"
#include "xlsx/write/shared_formula_runs.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"

namespace gridmint::xlsx::write {

struct MaterializationTarget {
    // Absent: the result is unavailable and its cached value is removed.
    std::optional<workbook::CellValue> value;
    // The cell holds the formula (a direct formula, or the anchor of an array or spill);
    // false for the other cells an array or spill covers.
    bool is_formula_cell = true;
};

using MaterializationTargets = std::map<workbook::CellAddress, MaterializationTarget>;

// One sheet's targets from the values a save caches.
MaterializationTargets sheet_materialization_targets(const MaterializedMap& values,
                                                     std::uint32_t sheet_id);

// The filled-down runs of the sheet a part holds: a target formula cell of a run gets the
// shared-formula element of its role in place of its `f` element, with the text and flag
// of the sheet's cell.
struct SharedFormulaSheet {
    const workbook::Sheet& sheet;
    const SharedFormulaRuns& runs;
};

// The worksheet with every target's result cached. A Blank value fails before anything is
// read; a formula target that the package part lacks, or that has no `f` element, fails.
WriteResult<std::string> materialize_formula_results(std::string_view source,
                                                     std::string_view part_name,
                                                     const MaterializationTargets& targets,
                                                     const XlsxWriteLimits& limits,
                                                     const SharedFormulaSheet* shared = nullptr);

}  // namespace gridmint::xlsx::write
