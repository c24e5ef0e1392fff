#include "calculation/store/cell_key_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace {

using gridmint::calculation::store::CellKey;
using gridmint::calculation::store::CellKeySet;

bool same(const CellKeySet& flat, const std::set<CellKey>& reference) {
    return std::vector<CellKey>(flat.begin(), flat.end()) ==
           std::vector<CellKey>(reference.begin(), reference.end());
}

// Random cells on a few sheets and a small area, so that repeats and neighbours are common.
std::vector<CellKey> random_cells(std::mt19937& random, std::size_t count) {
    std::uniform_int_distribution<std::uint32_t> sheet(1, 3), row(1, 40), column(1, 12);
    std::vector<CellKey> cells;
    for (std::size_t i = 0; i < count; ++i)
        cells.push_back({sheet(random), row(random), column(random)});
    return cells;
}

// Every operation the sessions use, applied to the flat set and to an ordered set alike.
TEST(CellKeySet, MatchesAnOrderedSetOnRandomCells) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        const std::vector<CellKey> first = random_cells(random, 1 + seed * 7);
        CellKeySet flat(first.begin(), first.end());
        std::set<CellKey> reference(first.begin(), first.end());
        ASSERT_TRUE(same(flat, reference)) << seed;
        ASSERT_TRUE(same(CellKeySet::from_unsorted(first), reference)) << seed;

        for (const CellKey& cell : random_cells(random, 60)) {
            switch (random() % 3) {
                case 0:
                    EXPECT_EQ(flat.insert(cell).second, reference.insert(cell).second) << seed;
                    break;
                case 1:
                    EXPECT_EQ(flat.erase(cell), reference.erase(cell)) << seed;
                    break;
                default:
                    EXPECT_EQ(flat.contains(cell), reference.contains(cell)) << seed;
                    break;
            }
        }
        ASSERT_TRUE(same(flat, reference)) << seed;

        // Merging moves what the target lacks and leaves the repeats in the source, both
        // for a few cells (inserted one by one) and for many (merged in one pass).
        for (std::size_t count : {std::size_t{3}, std::size_t{400}}) {
            const std::vector<CellKey> more = random_cells(random, count);
            CellKeySet flat_source(more.begin(), more.end());
            std::set<CellKey> reference_source(more.begin(), more.end());
            flat.merge(flat_source);
            reference.merge(reference_source);
            EXPECT_TRUE(same(flat, reference)) << seed;
            EXPECT_TRUE(same(flat_source, reference_source)) << seed;
        }
        const std::vector<CellKey> range = random_cells(random, 50);
        flat.insert(range.begin(), range.end());
        reference.insert(range.begin(), range.end());
        EXPECT_TRUE(same(flat, reference)) << seed;
    }
}

TEST(CellKeySet, AppendsAndMergesPastTheEnd) {
    CellKeySet cells{{1, 2, 1}, {1, 1, 1}, {1, 2, 1}};
    EXPECT_EQ(cells, CellKeySet::from_sorted({{1, 1, 1}, {1, 2, 1}}));
    cells.insert(cells.end(), {2, 1, 1});
    CellKeySet later{{2, 5, 5}, {3, 1, 1}};
    cells.merge(later);
    EXPECT_TRUE(later.empty());
    EXPECT_EQ(cells, (CellKeySet{{1, 1, 1}, {1, 2, 1}, {2, 1, 1}, {2, 5, 5}, {3, 1, 1}}));
}

}  // namespace
