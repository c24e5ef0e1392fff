#pragma once

// The cell walk under every area read of the evaluator, as a template so that folding
// consumers (sums, counts) get their visitor inlined into the loop rather than called
// through a std::function per cell.

#include <algorithm>
#include <cstdint>
#include <expected>

#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/eval/expression/eval_result.hpp"
#include "calculation/runtime/reference_area.hpp"

namespace gridmint::calculation::eval::expression {

// The cells of one area in row-major order under the cancellation check and the cell
// budget, each visited with its value (and exact decimal when asked); `begin` is told the
// shape first. A whole column ends at the hint's row bound ("#UNSUPPORTED!" without one).
// False when the visitor stopped the walk.
template <class Begin, class Visit>
std::expected<bool, CalculationErrorKind> walk_area_cells(const EvaluationContext& context,
                                                          const EvaluationFrame& frame,
                                                          const runtime::SheetArea& area,
                                                          ArrayFetchHint& hint, bool with_exact,
                                                          Begin&& begin, Visit&& visit) {
    const auto& r = area.range;
    if (r.start_row == r.end_row && r.start_column == r.end_column) {
        if (frame.cancellation())
            return std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations));
        if (!charge_fetched_cell(frame.work(), context.options.limits))
            return std::unexpected(resource_limit(CalculationLimitKind::ArrayCells));
        begin(1, 1);
        const CellKey key{area.sheet, r.start_row, r.start_column};
        CellResult cell = frame.cell_reads != nullptr
                              ? frame.cell_reads->read(key, with_exact)
                              : cell_value_and_decimal(context, key, with_exact);
        return visit(std::move(cell));
    }
    std::uint32_t last_row = r.end_row;
    if (area.whole_column) {
        if (!hint.bounded) return std::unexpected(CalculationErrorKind::Unsupported);
        last_row = std::min(last_row, hint.row_bound);
    }
    if (last_row < r.start_row) last_row = r.start_row;
    std::uint64_t rows = std::uint64_t{last_row} - r.start_row + 1;
    std::uint64_t columns = std::uint64_t{r.end_column} - r.start_column + 1;
    if (auto refused = charge_array_size(hint, rows, columns, context.options.limits))
        return std::unexpected(*refused);
    begin(rows, columns);
    if (frame.cell_reads != nullptr && rows == 1) {
        // A short run along one row, the commonest area of a filled-down formula: the pass's
        // cursor already stands near it.
        for (std::uint32_t column = r.start_column; column <= r.end_column; ++column) {
            if (frame.cancellation())
                return std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations));
            if (!charge_fetched_cell(frame.work(), context.options.limits))
                return std::unexpected(resource_limit(CalculationLimitKind::ArrayCells));
            const CellKey key{area.sheet, r.start_row, column};
            if (auto number = frame.cell_reads->read_plain_number(key, with_exact)) {
                if (!visit(CellResult{EvalValue::number(*number), std::nullopt})) return false;
            } else if (!visit(frame.cell_reads->read(key, with_exact))) {
                return false;
            }
        }
        return true;
    }
    RangeCellReader reader(context, area.sheet);
    for (std::uint32_t row = r.start_row; row <= last_row; ++row) {
        for (std::uint32_t column = r.start_column; column <= r.end_column; ++column) {
            if (frame.cancellation())
                return std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations));
            if (!charge_fetched_cell(frame.work(), context.options.limits))
                return std::unexpected(resource_limit(CalculationLimitKind::ArrayCells));
            if (!visit(reader.read(row, column, with_exact))) return false;
        }
    }
    return true;
}

}  // namespace gridmint::calculation::eval::expression
