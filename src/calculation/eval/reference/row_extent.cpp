/*
 * Measures a rectangle's height, cutting whole-column rectangles at the last stored row found in
 * the sheet's per-column extents.
 */
#include "calculation/eval/reference/row_extent.hpp"

#include <algorithm>

#include "workbook/sheet.hpp"

namespace gridmint::calculation::eval::reference {

std::uint64_t effective_row_count(const EvaluationContext& context,
                                  const runtime::SheetArea& area) {
    const auto& r = area.range;
    if (!area.whole_column) return std::uint64_t{r.end_row} - r.start_row + 1;
    const auto& sheets = context.workbook->sheets();
    if (area.sheet >= sheets.size()) return 0;
    std::uint32_t last = 0;
    const auto& extents = sheets[area.sheet].column_last_rows();
    for (auto it = extents.lower_bound(r.start_column);
         it != extents.end() && it->first <= r.end_column; ++it)
        last = std::max(last, it->second);
    last = std::min(last, r.end_row);
    // Tested before the unsigned subtraction, which would wrap: a last stored row of 4 gives 0 for
    // start row 6 and 3 for start row 2.
    if (last < r.start_row) return 0;
    return std::uint64_t{last} - r.start_row + 1;
}

}  // namespace gridmint::calculation::eval::reference
