#include "calculation/eval/cell_lists.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "calculation/eval/context.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;

// Keys on three sheets: rows close together (a row table) or spread over the sheet (a
// binary search), for both key kinds.
template <class Key>
Key random_key(std::mt19937& random, bool spread) {
    const std::uint32_t sheet = random() % 3;
    const std::uint32_t row = spread ? 1 + random() % 1048576 : 1 + random() % 40;
    const std::uint32_t column = 1 + random() % 6;
    if constexpr (requires(Key k) { k.sheet_id; })
        return Key{sheet + 1, row, column};
    else
        return Key{sheet, row, column};
}

template <class Key>
void lists_match_an_ordered_map() {
    for (const bool spread : {false, true}) {
        std::mt19937 random(spread ? 5 : 6);
        for (int round = 0; round < 20; ++round) {
            std::vector<std::pair<Key, Key>> pairs;
            std::map<Key, std::vector<Key>> expected;
            const int count = 1 + static_cast<int>(random() % 300);
            for (int i = 0; i < count; ++i) {
                // Few distinct items, so that lists hold repeats.
                const Key key = random_key<Key>(random, spread);
                const Key item = random_key<Key>(random, false);
                pairs.emplace_back(key, item);
                expected[key].push_back(item);
            }
            for (auto& [key, list] : expected) {
                std::sort(list.begin(), list.end());
                list.erase(std::unique(list.begin(), list.end()), list.end());
            }
            const CellLists<Key, Key> lists(pairs);
            ASSERT_EQ(lists.size(), expected.size());
            std::size_t position = 0;
            for (const auto& [key, list] : expected) {
                EXPECT_EQ(lists.key(position++), key);
                auto found = lists.find(key);
                EXPECT_EQ(std::vector<Key>(found.begin(), found.end()), list);
            }
            for (int i = 0; i < 100; ++i) {
                const Key probe = random_key<Key>(random, spread);
                EXPECT_EQ(lists.contains(probe), expected.contains(probe));
            }
        }
    }
}

TEST(CellLists, FindsEveryListWithRowTablesAndWithout) {
    lists_match_an_ordered_map<CellKey>();
    lists_match_an_ordered_map<store::CellKey>();
}

// The counting sort, the row-by-row path (pairs already grouped by row, as the reads of a
// filled-down column come) and long rows all order as a stable sort does.
TEST(SortByKey, OrdersAsAStableSortWhateverOrderThePairsComeIn) {
    std::mt19937 random(11);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    for (int round = 0; round < 30; ++round) {
        std::vector<std::pair<CellKey, int>> pairs;
        const int count = 1 + static_cast<int>(random() % 400);
        const bool wide = round % 5 == 0;  // rows of more than 16 pairs
        for (int i = 0; i < count; ++i)
            pairs.push_back({{pick(2), 1 + pick(30), 1 + pick(wide ? 200 : 4)}, i});
        if (round % 3 == 1)  // grouped by row, columns in any order
            std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
                return std::pair(a.first.sheet, a.first.row) <
                       std::pair(b.first.sheet, b.first.row);
            });
        auto expected = pairs;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        sort_by_key(pairs);
        EXPECT_EQ(pairs, expected) << round;
    }
}

TEST(CellMap, AppendsAndWritesOutOfOrderReadInKeyOrder) {
    std::mt19937 random(3);
    for (const bool spread : {false, true}) {
        CellMap<CellKey, int> map;
        std::map<CellKey, int> expected;
        for (int i = 0; i < 400; ++i) {
            // Mostly ascending appends, some writes below the largest key, some erasures.
            CellKey key = random_key<CellKey>(random, spread);
            if (i % 3 != 0 && !expected.empty()) {
                key = expected.rbegin()->first;
                ++key.column;
            }
            if (i == 200) map.seal();
            if (random() % 10 == 0) {
                EXPECT_EQ(map.erase(key), expected.erase(key));
            } else {
                map.insert_or_assign(key, i);
                expected.insert_or_assign(key, i);
            }
        }
        ASSERT_EQ(map.size(), expected.size());
        std::vector<std::pair<CellKey, int>> walked;
        for (const auto& [key, value] : map) walked.emplace_back(key, value);
        const std::vector<std::pair<CellKey, int>> in_order(expected.begin(), expected.end());
        EXPECT_EQ(walked, in_order);
        for (const auto& [key, value] : expected) {
            auto found = map.find(key);
            ASSERT_NE(found, map.end());
            EXPECT_EQ(found->second, value);
            // A walk from a found key goes on in key order.
            auto next = expected.upper_bound(key);
            ++found;
            if (next == expected.end())
                EXPECT_EQ(found, map.end());
            else
                EXPECT_EQ(found->first, next->first);
        }
        EXPECT_EQ(map.find({7, 1, 1}), map.end());
    }
}

// A write kept apart (below the largest key) stays the one entry of its key once an erase
// leaves it above every packed key.
TEST(CellMap, AWriteAboveThePackedKeysFindsTheEntryKeptApart) {
    CellMap<CellKey, int> map;
    map.insert_or_assign({0, 1, 1}, 1);
    map.insert_or_assign({0, 5, 1}, 5);
    map.insert_or_assign({0, 3, 1}, 3);
    EXPECT_EQ(map.erase({0, 5, 1}), 1u);
    map.insert_or_assign({0, 3, 1}, 4);
    map.insert_or_assign({0, 6, 1}, 6);
    std::vector<std::pair<CellKey, int>> walked;
    for (const auto& [key, value] : map) walked.emplace_back(key, value);
    EXPECT_EQ(walked, (std::vector<std::pair<CellKey, int>>{
                          {{0, 1, 1}, 1}, {{0, 3, 1}, 4}, {{0, 6, 1}, 6}}));
}

// Lists kept on the keys of a map: they cover the keys they were appended for, and later
// writes and erasures on the map (which copy its keys) change neither their keys nor
// their lookups.
TEST(CellLists, OnAMapsKeysStayAsBuiltThroughLaterWritesToTheMap) {
    CellMap<CellKey, int> map;
    for (std::uint32_t row = 1; row <= 6; ++row)
        map.insert_or_assign({0, row, 2}, static_cast<int>(row));
    map.seal();
    CellLists<CellKey, CellKey> lists(map.shared_keys());
    const std::vector<CellKey> first{{0, 9, 9}};
    lists.append({0, 1, 2}, first);
    lists.append({0, 2, 2}, {});
    lists.append({0, 3, 2}, first);
    EXPECT_THROW(lists.append({0, 5, 2}, first), std::logic_error);  // the next key is row 4
    lists.seal();

    map.insert_or_assign({0, 7, 2}, 7);
    map.insert_or_assign({0, 0, 1}, 0);
    EXPECT_EQ(map.erase({0, 2, 2}), 1u);
    map.seal();

    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists.key(1), (CellKey{0, 2, 2}));
    EXPECT_TRUE(lists.contains({0, 2, 2}));
    EXPECT_FALSE(lists.contains({0, 4, 2}));  // a key of the map past the last list
    EXPECT_FALSE(lists.contains({0, 7, 2}));
    EXPECT_EQ(lists.find({0, 3, 2}).size(), 1u);
    EXPECT_EQ(lists.at({0, 1, 2})[0], (CellKey{0, 9, 9}));
    EXPECT_EQ(map.packed_position({0, 3, 2}), 1u);  // the map reads its own keys
    EXPECT_FALSE(map.contains({0, 2, 2}));

    CellLists<CellKey, CellKey> own;
    own.append({0, 1, 2}, first);
    own.append({0, 2, 2}, {});
    own.append({0, 3, 2}, first);
    own.seal();
    EXPECT_TRUE(own == lists);
}

}  // namespace
