#pragma once

// How many rows of a rectangle a read walks: all of them, or for a whole-column rectangle
// only down to the last row that holds a stored cell in its columns. The functions that
// read ranges cell by cell (criteria ranges, aggregates over several ranges) size their
// walks with these.

#include <cstdint>
#include <optional>
#include <span>

#include "calculation/eval/context.hpp"
#include "calculation/runtime/reference_area.hpp"

namespace gridmint::calculation::eval::reference {

// end row - start row + 1 without the whole-column mark; with it, from the start row to
// the smaller of the end row and the last stored row within the rectangle's columns on
// its sheet (0 when that row lies above the start row or the columns hold no cell).
std::uint64_t effective_row_count(const EvaluationContext& context, const runtime::SheetArea& area);

// The largest effective row count among the rectangles (0 for none).
std::uint64_t criteria_row_count(const EvaluationContext& context, std::span<const runtime::SheetArea> areas);

// The largest effective row count among an optional leading rectangle and the others.
std::uint64_t aggregate_row_count(const EvaluationContext& context, const std::optional<runtime::SheetArea>& leading,
                                  std::span<const runtime::SheetArea> others);

}  // namespace gridmint::calculation::eval::reference
