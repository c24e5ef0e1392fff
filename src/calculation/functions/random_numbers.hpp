#pragma once

// RAND, RANDBETWEEN and RANDARRAY. A formula cell's numbers come from a stream keyed by the
// calculation's seed and the cell, numbered from the cell's first draw in the run: a
// calculation under a given seed repeats exactly, whatever order its cells are evaluated
// in, and a full and an incremental calculation agree. Every cell that draws is recorded
// in the context: such a cell is volatile, evaluated again by every calculation.

#include <cstdint>
#include <expected>
#include <span>

#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// The n-th number of the stream of (seed, cell), uniform on [0, 1) with 53 random bits.
double random_uniform(std::uint64_t seed, const CellKey& cell, std::uint64_t n);

// The next number of the frame's cell; the cell is recorded as volatile.
double draw_uniform(const EvaluationContext& context, const EvaluationFrame& frame);

// RAND.
double rand_value(const EvaluationContext& context, const EvaluationFrame& frame);

// RANDBETWEEN: an integer from bottom rounded up to top rounded down, "#NUM!" when there
// is none.
std::expected<double, CalculationErrorKind> rand_between(const EvaluationContext& context,
                                                         const EvaluationFrame& frame,
                                                         double bottom, double top);

// RANDARRAY: rows x columns numbers from min to max (whole numbers from min rounded up to
// max rounded down when `whole`), drawn row by row. Rows and columns are truncated: 0 gives
// "#CALC!", below 0 "#VALUE!"; min above max (or no whole number between them) "#VALUE!";
// more cells than max_array_cells the limit's error.
std::expected<ArrayValue, CalculationErrorKind> rand_array(const EvaluationContext& context,
                                                           const EvaluationFrame& frame,
                                                           double rows, double columns, double min,
                                                           double max, bool whole);

// The rows of RAND, RANDBETWEEN and RANDARRAY.
std::span<const FunctionDescriptor> random_rows();

}  // namespace gridmint::calculation::functions
