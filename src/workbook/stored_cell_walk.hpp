#pragma once

// A counted walk over a calculation store keyed by StoredCellKey: each step decodes the
// key back into its sheet and address and hands out the stored value by reference.

#include <cstdint>
#include <optional>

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

// The next stored cell of the walk, or none once the counted entries are exhausted.
template <class V>
std::optional<StoredCalculationCell<V>> next_stored_calculation_cell(StoredCalculationWalk<V>& walk) {
    auto item = walk.next();
    if (!item) return std::nullopt;
    auto [sheet, address] = StoredCellKey::decode(item->key);
    return StoredCalculationCell<V>{sheet, address, item->value};
}

}  // namespace gridmint::workbook
