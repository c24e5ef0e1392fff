#include "calculation/eval/area_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;

AreaDependent item(std::uint32_t dependent_row, std::uint32_t first_row, std::uint32_t first_column,
                   std::uint32_t last_row, std::uint32_t last_column) {
    return {{0, dependent_row, 9}, 0, first_row, first_column, last_row, last_column, 0};
}

TEST(AreaIndex, PacksSixteenPerNode) {
    struct Case {
        std::size_t items;
        std::size_t root_children;  // 0: the root is a leaf
        std::size_t leaves;
    };
    for (const Case& c : std::vector<Case>{{16, 0, 1}, {17, 2, 2}, {257, 2, 17}}) {
        std::vector<AreaDependent> items;
        for (std::uint32_t i = 0; i < c.items; ++i)
            items.push_back(item(i + 1, i + 1, 1, i + 1, 1));
        bool cancelled = false;
        auto root = pack_area_index(items, CancellationCheck::never(), cancelled);
        ASSERT_TRUE(root);
        EXPECT_EQ(root->node_count(0), c.leaves) << c.items;
        const std::size_t top = root->level_count() - 1;
        EXPECT_EQ(top == 0 ? 0 : root->child_count(top, 0), c.root_children) << c.items;
        EXPECT_EQ(root->node_count(top), 1u) << c.items;
        if (c.items == 257) {  // two branches of 16 and 1 leaves under the root
            EXPECT_EQ(root->child_count(1, 0), 16u);
            EXPECT_EQ(root->child_count(1, 1), 1u);
            EXPECT_EQ(root->child_count(0, 16), 1u);  // the last leaf holds the 257th item
        }
    }
}

// The leaves hold the items by the Z-order code of their centres, ties by every field, each
// once, whether the items come in that order already or not.
TEST(AreaIndex, LeavesHoldTheItemsByCentreCodeWhateverOrderTheyCome) {
    auto leaf_items = [](const AreaIndex& index) {
        std::vector<AreaDependent> out;
        for (std::size_t i = 0; i < index.size(); ++i) out.push_back(index.item(i));
        return out;
    };
    auto reference = [](std::vector<AreaDependent> items) {
        auto fields = [](const AreaDependent& a) {
            return std::tuple(area_centre_code(a), a.sheet, a.first_row, a.last_row, a.first_column,
                              a.last_column, a.whole_column, a.dependent.sheet, a.dependent.row,
                              a.dependent.column);
        };
        std::ranges::sort(items, {}, fields);
        items.erase(std::unique(items.begin(), items.end()), items.end());
        return items;
    };
    std::mt19937 random(7);
    auto pick = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    for (int round = 0; round < 40; ++round) {
        std::vector<AreaDependent> items;
        const std::size_t count = pick(1, 80);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t row = pick(1, 30), column = pick(1, 6);
            items.push_back(item(pick(1, 40), row, column, row + pick(0, 3), column + pick(0, 2)));
            if (pick(0, 4) == 0) items.push_back(items.back());  // a repeat
        }
        const std::vector<AreaDependent> expected = reference(items);
        // As given, and in their final order already (with and without repeats in it).
        std::vector<AreaDependent> doubled;
        for (const AreaDependent& a : expected) {
            doubled.push_back(a);
            if (pick(0, 3) == 0) doubled.push_back(a);
        }
        for (const auto& input : {items, expected, doubled}) {
            bool cancelled = false;
            auto root = pack_area_index(input, CancellationCheck::never(), cancelled);
            ASSERT_TRUE(root);
            EXPECT_EQ(leaf_items(*root), expected) << round;
        }
    }
}

TEST(AreaIndex, PointQueryEdgesRepeatsAndPolling) {
    std::vector<AreaDependent> items = {item(1, 2, 2, 4, 4), item(1, 3, 3, 3, 3),
                                        item(2, 10, 1, 10, 1), item(3, 1, 1, 1048576, 1)};
    items[3].whole_column = 1;
    bool cancelled = false;
    auto root = pack_area_index(items, CancellationCheck::never(), cancelled);
    ASSERT_TRUE(root);
    struct Case {
        std::uint32_t row, column;
        std::set<CellKey> expected;
    };
    const std::vector<Case> cases = {
        {2, 2, {{0, 1, 9}}},              // the first row and column of a rectangle are inside
        {4, 4, {{0, 1, 9}}},              // so are the last
        {3, 3, {{0, 1, 9}}},              // two items of one dependent give it once
        {10, 1, {{0, 2, 9}, {0, 3, 9}}},  // a whole column holds every row
        {5, 5, {}},
        {1048576, 16384, {}},  // outside the root's bounds
    };
    for (const auto& c : cases) {
        std::set<CellKey> out;
        AreaQueryPoll poll{CancellationCheck::never()};
        EXPECT_FALSE(query_area_index(*root, c.row, c.column, out, poll));
        EXPECT_EQ(out, c.expected) << c.row << "," << c.column;
    }
    // The check is asked at the 256th step, counted across queries sharing the poll.
    auto yes = [] { return true; };
    AreaQueryPoll poll{CancellationCheck::from(yes)};
    std::set<CellKey> out;
    int queries = 0;
    while (!query_area_index(*root, 3, 3, out, poll)) ++queries;
    EXPECT_GT(queries, 10);
    EXPECT_EQ(poll.steps, 0u);
}

TEST(AreaIndex, CentreCodeInterleavesRowAndColumn) {
    EXPECT_EQ(area_centre_code(item(1, 1, 1, 1048576, 1)),
              area_centre_code(item(1, 524288, 1, 524288, 1)));
    EXPECT_EQ(area_centre_code(item(1, 1, 1, 1, 1)), 0b11u);  // row 1 at bit 1, column 1 at bit 0
    EXPECT_EQ(area_centre_code(item(1, 2, 1, 2, 1)), 0b1001u);
}

}  // namespace
