#include "calculation/eval/reference/row_counts.hpp"

#include <algorithm>

#include "workbook/sheet.hpp"

namespace gridmint::calculation::eval::reference {

std::uint64_t effective_row_count(const EvaluationContext& context, const runtime::SheetArea& area) {
    const auto& r = area.range;
    if (r.end_row < r.start_row) return 0;
    if (!area.whole_column) return std::uint64_t{r.end_row} - r.start_row + 1;
    const auto& sheets = context.workbook->sheets();
    if (area.sheet >= sheets.size()) return 0;
    std::uint32_t last = 0;
    const auto& extents = sheets[area.sheet].column_last_rows();
    for (auto it = extents.lower_bound(r.start_column); it != extents.end() && it->first <= r.end_column; ++it)
        last = std::max(last, it->second);
    last = std::min(last, r.end_row);
    if (last < r.start_row) return 0;
    return std::uint64_t{last} - r.start_row + 1;
}

std::uint64_t criteria_row_count(const EvaluationContext& context, std::span<const runtime::SheetArea> areas) {
    std::uint64_t rows = 0;
    for (const auto& area : areas) rows = std::max(rows, effective_row_count(context, area));
    return rows;
}

std::uint64_t aggregate_row_count(const EvaluationContext& context, const std::optional<runtime::SheetArea>& leading,
                                  std::span<const runtime::SheetArea> others) {
    std::uint64_t rows = leading ? effective_row_count(context, *leading) : 0;
    return std::max(rows, criteria_row_count(context, others));
}

}  // namespace gridmint::calculation::eval::reference
