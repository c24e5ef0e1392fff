/*
 * Folds the effective heights of several rectangles into one maximum, so a caller knows how many
 * rows its longest read walks.
 */
#include "calculation/eval/reference/row_counts.hpp"

#include <algorithm>

namespace gridmint::calculation::eval::reference {

std::uint64_t criteria_row_count(const EvaluationContext& context,
                                 std::span<const runtime::SheetArea> areas) {
    std::uint64_t rows = 0;
    for (const auto& area : areas) rows = std::max(rows, effective_row_count(context, area));
    return rows;
}

std::uint64_t aggregate_row_count(const EvaluationContext& context,
                                  const std::optional<runtime::SheetArea>& leading,
                                  std::span<const runtime::SheetArea> others) {
    // An absent leading rectangle counts as 0 rows; a leading height of 3 with others of 7 and 5
    // gives 7.
    std::uint64_t rows = leading ? effective_row_count(context, *leading) : 0;
    return std::max(rows, criteria_row_count(context, others));
}

}  // namespace gridmint::calculation::eval::reference
