#pragma once

// The calculated values a save caches: every formula cell's result and every member of an
// array or spill, taken from the calculation store under the write policy and the two
// materialization limits.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "calculation/store/calculation_store.hpp"
#include "workbook/cell.hpp"
#include "workbook/workbook_model.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"
#include "xlsx/write/write_outcome.hpp"

namespace gridmint::xlsx::write {

struct MaterializedValue {
    std::optional<workbook::CellValue> value;  // absent for an invalidated cell
    calculation::store::CellOrigin origin = calculation::store::CellOrigin::DirectFormula;
    std::optional<calculation::store::ArrayPlacement> placement;  // for the array origins
};

using MaterializedMap = std::map<calculation::store::CellKey, MaterializedValue>;

struct MaterializedValues {
    MaterializedMap values;
    std::vector<InvalidatedCell> invalidated_cells;  // in key order
    std::uint64_t materialized_count = 0;
};

// The cause of an IncompleteCalculation failure: the first cells without a current value
// (at most `max_named`, in key order) with their unavailable reasons, and how many there
// are in all.
struct UnavailableCells {
    static constexpr std::size_t max_named = 20;
    struct Cell {
        calculation::store::CellKey key;
        calculation::UnavailableReason reason;
    };
    std::vector<Cell> first;
    std::uint64_t count = 0;
    std::string text() const;
};

// "max_materialized_formula_cells" against the formula cells, "max_materialized_spill_cells"
// against the other calculated cells, then the walk: a cell without a current value fails
// with IncompleteCalculation under RequireComplete (after the whole walk, with an
// UnavailableCells cause naming the first such cells) and is invalidated otherwise.
WriteResult<MaterializedValues> check_materialized_values(
    const calculation::store::CalculationStore& calculation, WritePolicy policy,
    const XlsxWriteLimits& limits);

// The report record of one invalidated cell: `code` (the caller's, already checked), the
// message "an unavailable formula cache was removed and host recalculation was requested",
// the sheet id and name and the A1 address. A sheet id the workbook does not hold fails
// with OutputVerificationFailed.
WriteResult<WriterDiagnostic> invalidated_result_diagnostic(const InvalidatedCell& cell,
                                                            const workbook::WorkbookModel& workbook,
                                                            std::string_view code);

// The entries of one sheet, in (row, column) order.
struct SheetMaterialized {
    MaterializedMap::const_iterator first;
    MaterializedMap::const_iterator last;
};
SheetMaterialized sheet_materialized_values(const MaterializedMap& values, std::uint32_t sheet_id);

}  // namespace gridmint::xlsx::write
