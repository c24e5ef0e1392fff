/*
 * Turns the results of a calculation store into the ordered map of cached values that a save
 * writes. The size limits are tested on the store's own counters first, so an oversized store is
 * refused before a cell is copied. The walk then records each cell as a value, an invalidated
 * entry or a missing one, depending on the policy. The later functions cut one sheet's range out
 * of the map and turn an invalidated cell into a report record.
 */
#include "xlsx/write/materialized_values.hpp"

#include <limits>

#include "base/propagate.hpp"
#include "workbook/stored_cell_walk.hpp"

namespace gridmint::xlsx::write {

namespace store = calculation::store;

WriteResult<MaterializedValues> check_materialized_values(
    const store::CalculationStore& calculation, WritePolicy policy, const XlsxWriteLimits& limits) {
    std::uint64_t formula_cells = calculation.formula_result_count;
    std::uint64_t all_cells = calculation.materialized_cell_count;
    GRIDMINT_TRY(check_write_limit("max_materialized_formula_cells", formula_cells,
                                   limits.max_materialized_formula_cells));
    // The subtraction is unsigned, so a total below the formula count gives zero instead of
    // wrapping to a huge number. With 120 cells and 100 formulas, 20 are tested against the spill
    // limit.
    std::uint64_t spill_cells = all_cells > formula_cells ? all_cells - formula_cells : 0;
    GRIDMINT_TRY(check_write_limit("max_materialized_spill_cells", spill_cells,
                                   limits.max_materialized_spill_cells));

    MaterializedValues result;
    UnavailableCells unavailable;
    auto walk = store::calculation_store_cells(calculation);
    auto hint = result.values.end();
    while (auto item = workbook::next_stored_calculation_cell(walk)) {
        store::CellKey key{item->sheet.value(), item->address.row(), item->address.column()};
        const store::CalculatedCell& cell = item->value;
        MaterializedValue entry{std::nullopt, cell.origin, cell.placement};
        if (const auto* value = std::get_if<workbook::CellValue>(&cell.result)) {
            entry.value = *value;
            if (result.materialized_count != std::numeric_limits<std::uint64_t>::max())
                ++result.materialized_count;
        } else if (policy == WritePolicy::RequireComplete) {
            // Past the named maximum, cells are counted but not listed: 25 unavailable cells give
            // a list of 20 and a count of 25.
            if (unavailable.first.size() < UnavailableCells::max_named)
                unavailable.first.push_back(
                    {key, std::get<store::UnavailableResult>(cell.result).reason()});
            ++unavailable.count;
            continue;
        } else {
            // The cell still enters the map below, with an empty value, so its old cache can be
            // removed.
            result.invalidated_cells.push_back({key.sheet_id, key.row, key.column});
        }
        hint = result.values.emplace_hint(result.values.end(), key, std::move(entry));
    }
    (void)hint;
    if (unavailable.count > 0)
        return std::unexpected(
            XlsxWriteError(XlsxWriteErrorKind::IncompleteCalculation)
                .with_detail(
                    "one or more materialized cells do not have a current calculation value")
                .with_cause(std::move(unavailable)));
    return result;
}

std::string UnavailableCells::text() const {
    return std::to_string(count) + " calculated cells have no current value";
}

WriteResult<WriterDiagnostic> invalidated_result_diagnostic(const InvalidatedCell& cell,
                                                            const workbook::WorkbookModel& workbook,
                                                            std::string_view code) {
    const workbook::Sheet* sheet = workbook.sheet_by_id(cell.sheet_id);
    auto address = workbook::CellAddress::create(cell.row, cell.column);
    if (!sheet || !address) {
        return std::unexpected(
            XlsxWriteError(XlsxWriteErrorKind::OutputVerificationFailed)
                .with_detail("reopened workbook does not preserve the declared semantic contract"));
    }
    return WriterDiagnostic{
        std::string(code),
        "an unavailable formula cache was removed and host recalculation was requested",
        cell.sheet_id, sheet->name(), address->to_a1()};
}

SheetMaterialized sheet_materialized_values(const MaterializedMap& values, std::uint32_t sheet_id) {
    // Row 0 and column 0 make the lower bound of a sheet, so sheet 3 runs from {3,0,0} up to but
    // not including {4,0,0}. For the largest id, adding one would wrap to 0 and put the end before
    // the start, hence the map's own end.
    auto first = values.lower_bound(store::CellKey{sheet_id, 0, 0});
    auto last = sheet_id == std::numeric_limits<std::uint32_t>::max()
                    ? values.end()
                    : values.lower_bound(store::CellKey{sheet_id + 1, 0, 0});
    return {first, last};
}

}  // namespace gridmint::xlsx::write
