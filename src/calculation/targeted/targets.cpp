/*
 * Checks the limits of a targeted calculation and turns requested rectangles into one ordered set
 * of distinct cells. Tests run from cheap to costly: list length, then sheet and rectangle size,
 * then the growing set. A failure returns an error in place of the partly filled set.
 */
#include "calculation/targeted/targets.hpp"

namespace gridmint::calculation::targeted {

std::expected<TargetCalculationLimits, TargetCalculationErrorKind> TargetCalculationLimits::create(
    std::uint64_t max_targets, std::uint64_t max_result_cells, std::uint64_t max_evaluated_cells) {
    if (max_targets == 0 || max_result_cells == 0 || max_evaluated_cells == 0)
        return std::unexpected(TargetCalculationErrorKind::InvalidLimits);
    return TargetCalculationLimits{max_targets, max_result_cells, max_evaluated_cells};
}

std::expected<TargetSet, TargetCalculationErrorKind> validate_targets(
    const workbook::WorkbookModel& workbook, std::span<const RequestedTarget> targets,
    const TargetCalculationLimits& limits, const CancellationToken& token) {
    using Kind = TargetCalculationErrorKind;
    if (token.is_cancelled()) return std::unexpected(Kind::Cancelled);
    if (targets.empty()) return std::unexpected(Kind::EmptyTargets);
    if (targets.size() > limits.max_targets) return std::unexpected(Kind::TargetLimitExceeded);
    TargetSet cells;
    for (const RequestedTarget& target : targets) {
        if (workbook.sheet_by_id(target.sheet_id) == nullptr)
            return std::unexpected(Kind::SheetNotFound);
        // Both factors are at most 16384 and 1048576, so the product cannot overflow.
        const std::uint64_t count = (std::uint64_t{target.end_column} - target.start_column + 1) *
                                    (std::uint64_t{target.end_row} - target.start_row + 1);
        // Tested before the cell loops, so an oversized rectangle costs no insertions. Rows 2 to 4
        // and columns 1 to 3 give 3 * 3 = 9.
        if (count > limits.max_result_cells) return std::unexpected(Kind::TargetLimitExceeded);
        for (std::uint32_t row = target.start_row; row <= target.end_row; ++row) {
            for (std::uint32_t column = target.start_column; column <= target.end_column;
                 ++column) {
                if (token.is_cancelled()) return std::unexpected(Kind::Cancelled);
                // The set drops repeats, so overlaps count once: A1:B2 and B2:C3 leave 7 cells,
                // not 8. The end hint suits cells that arrive in ascending order.
                cells.insert(cells.end(), {target.sheet_id, row, column});
                if (cells.size() > limits.max_result_cells)
                    return std::unexpected(Kind::TargetLimitExceeded);
            }
        }
    }
    return cells;
}

}  // namespace gridmint::calculation::targeted
