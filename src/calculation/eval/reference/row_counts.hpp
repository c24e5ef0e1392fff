#pragma once

// The largest number of rows that the reads of several rectangles walk (each counted by
// effective_row_count: a whole-column rectangle only down to its last stored row).

#include <cstdint>
#include <optional>
#include <span>

#include "calculation/eval/context.hpp"
#include "calculation/eval/reference/row_extent.hpp"
#include "calculation/runtime/reference_area.hpp"

namespace gridmint::calculation::eval::reference {

// The largest effective row count among the rectangles (0 for none).
std::uint64_t criteria_row_count(const EvaluationContext& context,
                                 std::span<const runtime::SheetArea> areas);

// The largest effective row count among an optional leading rectangle and the others.
std::uint64_t aggregate_row_count(const EvaluationContext& context,
                                  const std::optional<runtime::SheetArea>& leading,
                                  std::span<const runtime::SheetArea> others);

}  // namespace gridmint::calculation::eval::reference
