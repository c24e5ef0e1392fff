#pragma once

// How many rows of a rectangle are worth reading. A whole-column rectangle ends, for the
// scans of the lookup and conditional functions, at the last row that holds a stored cell
// in its columns: everything below is known to be blank.

#include <cstdint>

#include "calculation/eval/context.hpp"
#include "calculation/runtime/reference_area.hpp"

namespace gridmint::calculation::eval::reference {

// end row - start row + 1; for a whole-column area only down to the last stored row of
// its columns on its sheet (0 when no stored cell lies at or below its start row).
std::uint64_t effective_row_count(const EvaluationContext& context, const runtime::SheetArea& area);

}  // namespace gridmint::calculation::eval::reference
