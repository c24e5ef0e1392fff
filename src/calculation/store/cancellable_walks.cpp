/*
 * Answers which cells of a workbook exist and which hold formulas, by looking sheets up by id. The
 * two predicates treat an unknown sheet as a plain no. The two tallies go through each sheet's
 * formula cells: one gathers their keys and can be cancelled, the other adds up sizes without
 * visiting cells.
 */
#include "calculation/store/cancellable_walks.hpp"

#include <algorithm>

#include "workbook/address.hpp"

namespace gridmint::calculation::store {

bool cell_in_workbook(const workbook::WorkbookModel& workbook, const CellKey& cell) {
    return in_sheet_bounds(cell) && workbook.sheet_by_id(cell.sheet_id) != nullptr;
}

bool workbook_holds_formula(const workbook::WorkbookModel& workbook, const CellKey& cell) {
    const workbook::Sheet* sheet = workbook.sheet_by_id(cell.sheet_id);
    if (sheet == nullptr) return false;
    // A cell without a record counts as holding no formula, like a cell on a missing sheet.
    const workbook::CellRecord* record = sheet->cell(cell.row, cell.column);
    return record != nullptr && record->content.is_formula();
}

WalkOutcome collect_formula_cells(const workbook::WorkbookModel& workbook,
                                  CancellationCheck check) {
    // Sheets in id order make the keys arrive ascending, so each insert is at the end.
    std::vector<const workbook::Sheet*> sheets;
    sheets.reserve(workbook.sheets().size());
    for (const workbook::Sheet& sheet : workbook.sheets()) sheets.push_back(&sheet);
    std::ranges::sort(sheets, {}, [](const workbook::Sheet* sheet) { return sheet->id(); });

    CellKeySet cells;
    for (const workbook::Sheet* sheet : sheets) {
        for (const auto& [row, column] : sheet->formula_cells()) {
            // Stopping here drops the keys gathered so far, so a caller gets a full set or
            // Cancelled.
            if (check()) return std::unexpected(Cancelled{});
            cells.insert(cells.end(), CellKey{sheet->id().value(), row, column});
        }
    }
    return cells;
}

std::uint64_t count_formula_cells(const workbook::WorkbookModel& workbook) {
    std::uint64_t count = 0;
    for (const workbook::Sheet& sheet : workbook.sheets()) count += sheet.formula_cells().size();
    return count;
}

}  // namespace gridmint::calculation::store
