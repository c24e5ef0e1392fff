/*
 * Builds a store from keys that pack sheet, row and column into 128 bits, then walks it and checks
 * that the keys decode to the same places, in order and with their values.
 */
#include "workbook/stored_cell_walk.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "calculation/persistent_store/radix_store.hpp"

namespace {

using namespace gridmint::workbook;
using gridmint::base::u128;
using gridmint::calculation::persistent_store::RadixStore;

TEST(StoredCellWalk, DecodesEveryEntryInSheetRowColumnOrder) {
    auto sheet = [](std::uint32_t v) { return *SheetId::create(v); };
    auto cell = [](std::uint32_t r, std::uint32_t c) { return *CellAddress::create(r, c); };
    // Listed in ascending order. The last entry takes the largest 32-bit sheet number and cell
    // XFD1048576, so a field spilling into its neighbour would show.
    std::vector<std::pair<u128, int>> entries = {
        {StoredCellKey::encode(sheet(1), cell(1, 1)), 10},
        {StoredCellKey::encode(sheet(1), cell(2, 3)), 20},
        {StoredCellKey::encode(sheet(4294967295u), cell(1048576, 16384)), 30},
    };
    auto store = RadixStore<int>::bulk_build(entries);
    StoredCalculationWalk<int> walk(store);
    std::vector<std::tuple<std::uint32_t, std::string, int>> seen;
    while (auto next = next_stored_calculation_cell(walk))
        seen.emplace_back(next->sheet.value(), next->address.to_a1(), next->value);
    std::vector<std::tuple<std::uint32_t, std::string, int>> expected = {
        {1, "A1", 10}, {1, "C2", 20}, {4294967295u, "XFD1048576", 30}};
    EXPECT_EQ(seen, expected);
    // Asking again after the end must still give nothing.
    EXPECT_FALSE(next_stored_calculation_cell(walk).has_value());
}

}  // namespace
