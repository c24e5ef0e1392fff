/*
 * Checks a hash table keyed by cell and a set of dirty cells by running them beside the standard
 * ordered containers and comparing answers. One templated driver applies the same seeded steps to
 * a table and to a std::map, so a table type joins the test by being passed to it. Seeds are
 * fixed, so a failing step or round comes back on the next run.
 */
#include "calculation/eval/cell_hash_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "calculation/eval/context.hpp"

namespace {

using namespace gridmint::calculation::eval;

// Every key hashes to one of four homes, so probe runs are long, wrap around the end of
// the table and must be closed up on each erasure.
struct CrowdedHash {
    // Rows 4, 8, 12 and so on give the largest 64-bit value; other rows give 1, 2 or 3, and sheet
    // and column play no part.
    std::uint64_t operator()(const CellKey& key) const {
        return key.row % 4 == 0 ? ~std::uint64_t{0} : key.row % 4;
    }
};

// Expects an empty map, since the model it is compared with starts empty.
template <class Map>
void agree_with_ordered_map(Map& map, std::uint32_t rows, std::uint32_t seed) {
    std::map<CellKey, int> expected;
    std::mt19937 random(seed);
    for (int step = 0; step < 20000; ++step) {
        // Braces evaluate the draws left to right, so a seed gives one sequence of keys.
        const CellKey key{random() % 2, 1 + static_cast<std::uint32_t>(random() % rows),
                          1 + static_cast<std::uint32_t>(random() % 3)};
        switch (random() % 3) {
            case 0:
                map.insert_or_assign(key, step);
                expected.insert_or_assign(key, step);
                break;
            case 1:
                EXPECT_EQ(map.erase(key), expected.erase(key));
                break;
            default: {
                auto found = map.find(key);
                auto wanted = expected.find(key);
                // Must stop the function on a mismatch: the comparison below dereferences both
                // iterators.
                ASSERT_EQ(found == map.end(), wanted == expected.end());
                if (found != map.end()) {
                    EXPECT_EQ(found->second, wanted->second);
                }
            }
        }
        ASSERT_EQ(map.size(), expected.size());
    }
    // Copying into an ordered map drops the table's own walk order, which is not compared.
    std::map<CellKey, int> listed(map.begin(), map.end());
    EXPECT_EQ(listed, expected);
    for (const auto& [key, value] : expected) EXPECT_EQ(map.at(key), value);
}

TEST(CellHashMap, AgreesWithAnOrderedMapUnderInsertsAndErasures) {
    CellTable<int> spread;
    agree_with_ordered_map(spread, 500, 1);
    // With 40 rows, 3 columns and 2 sheets there are 240 possible keys, 60 for each hash value.
    CellHashMap<CellKey, int, CrowdedHash> crowded;
    agree_with_ordered_map(crowded, 40, 2);
}

TEST(CellHashMap, MissingKeysAndReuseAfterClear) {
    CellTable<int> map = {{{0, 1, 1}, 5}, {{0, 1, 1}, 6}};  // the last value of a key wins
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at({0, 1, 1}), 6);
    EXPECT_THROW(map.at({0, 2, 1}), std::out_of_range);
    EXPECT_FALSE(map.contains({1, 1, 1}));
    EXPECT_EQ(map.erase({0, 9, 9}), 0u);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find({0, 1, 1}), map.end());
    // The absent key starts from a zero int, so adding 2 leaves 2.
    map[{0, 3, 3}] += 2;
    EXPECT_EQ(map.at({0, 3, 3}), 2);
}

// The dirty cells answer as an ordered set, whether their keys all have a column bit or
// one of them (column 0, a column past the last, a far sheet) has none.
TEST(DirtyCells, AnswerAsAnOrderedSetOverRandomKeys) {
    std::mt19937 random(20261216);
    const std::vector<CellKey> keys_without_a_bit = {{0, 5, 0}, {1, 5, 16385}, {1u << 20, 5, 3}};
    for (int round = 0; round < 8; ++round) {
        std::set<CellKey> cells;
        for (int i = 0; i < 300; ++i)
            cells.insert({random() % 3, 1 + static_cast<std::uint32_t>(random() % 50),
                          1 + static_cast<std::uint32_t>(random() % 100)});
        // Rounds 0 to 2 each add one such key; rounds 3 to 7 add none.
        if (round < static_cast<int>(keys_without_a_bit.size()))
            cells.insert(keys_without_a_bit[round]);
        const DirtyCells dirty(cells);
        for (int i = 0; i < 3000; ++i) {
            // Sheet 3 and columns 0 and 101 lie just outside the random cells, so misses past the
            // edges are probed too.
            const CellKey key{random() % 4, 1 + static_cast<std::uint32_t>(random() % 50),
                              static_cast<std::uint32_t>(random() % 102)};
            ASSERT_EQ(dirty.contains(key), cells.contains(key))
                << round << ": " << key.sheet << "," << key.row << "," << key.column;
        }
        for (const CellKey& key : cells) ASSERT_TRUE(dirty.contains(key));
        for (const CellKey& key : keys_without_a_bit)
            ASSERT_EQ(dirty.contains(key), cells.contains(key));
    }
}

}  // namespace
