#pragma once

// A counted walk over a calculation store keyed by StoredCellKey: each step decodes the
// key back into its sheet and address and hands out the stored value by reference.

#include <cstdint>
#include <optional>
#include <type_traits>

#include "calculation/persistent_store/radix_iter.hpp"
#include "workbook/address.hpp"

namespace gridmint::workbook {

template <class V>
struct StoredCalculationCell {
    SheetId sheet;
    CellAddress address;
    const V& value;
};

template <class V>
using StoredCalculationWalk = calculation::persistent_store::RadixIter<V>;

// The next stored cell of the walk, or none once the counted entries are exhausted. Any
// walk whose next() yields items with a stored key and a value reference will do.
template <class Walk>
auto next_stored_calculation_cell(Walk& walk)
    -> std::optional<StoredCalculationCell<std::remove_cvref_t<decltype(walk.next()->value)>>> {
    auto item = walk.next();
    if (!item) return std::nullopt;
    auto [sheet, address] = StoredCellKey::decode(item->key);
    return StoredCalculationCell<std::remove_cvref_t<decltype(item->value)>>{sheet, address,
                                                                             item->value};
}

}  // namespace gridmint::workbook
