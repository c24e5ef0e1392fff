#pragma once

// A store patch whose direct formula cells show plain numbers, the common result of an
// incremental pass: those cells come as their numbers alone, 24 bytes a cell, instead of
// a result and a cell each that the patch reads once.

#include <expected>
#include <utility>
#include <vector>

#include "calculation/store/calculation_store.hpp"

namespace gridmint::calculation::store {

// Direct formula cells that show their own result, a number as a stored result keeps it
// (normalize_calculated_number gave it as a number), with no decimal. Ascending.
using DirectNumbers = std::vector<std::pair<CellKey, double>>;

// patch_calculation_store with `numbers` beside the patch's cells: each number stands for
// the entry of `patch.cells` that would show it, which `patch` leaves out. Requires
// cells_are_own_results when there are numbers; no key of `patch.cells` is among them.
// Polls as the patch with those entries would.
std::expected<PatchedStore, Cancelled> patch_calculation_store(const CalculationStore& previous,
                                                               StorePatch patch,
                                                               DirectNumbers numbers,
                                                               CancellationCheck check);

}  // namespace gridmint::calculation::store
