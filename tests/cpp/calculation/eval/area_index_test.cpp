#include "calculation/eval/area_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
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
    auto reference = [](std::vector<AreaDependent> items) {
        auto fields = [](const AreaDependent& a) {
            return std::tuple(area_centre_code(a), a.sheet, a.first_row, a.last_row, a.first_column,
                              a.last_column, a.whole_column, a.spill, a.dependent.sheet,
                              a.dependent.column, a.dependent.row);
        };
        std::ranges::sort(items, {}, fields);
        items.erase(std::unique(items.begin(), items.end()), items.end());
        return items;
    };
    std::mt19937 random(7);
    auto pick = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    for (int round = 0; round < 80; ++round) {
        std::vector<AreaDependent> items;
        const std::size_t count = pick(1, 80);
        // Half the rounds draw every field, so that ties on the rectangle are broken by the
        // flags and by the dependent's sheet, column and row, up to their largest values.
        const bool every_field = round % 2 == 1;
        for (std::size_t i = 0; i < count; ++i) {
            // Few rectangles in those rounds, so that many items tie on theirs.
            const std::uint32_t row = pick(1, every_field ? 2 : 30);
            const std::uint32_t column = pick(1, every_field ? 2 : 6);
            items.push_back(item(pick(1, 40), row, column, row + pick(0, every_field ? 1 : 3),
                                 column + pick(0, every_field ? 1 : 2)));
            if (every_field) {
                AreaDependent& a = items.back();
                if (pick(0, 5) == 0) a.last_column = pick(0, 1) == 0 ? 65535 : 16384;
                a.whole_column = static_cast<std::uint8_t>(pick(0, 1));
                a.spill = static_cast<std::uint8_t>(pick(0, 1));
                const std::uint32_t far = pick(0, 3);
                a.dependent = {far == 0 ? CellKey::kSheetMax : pick(0, 2),
                               far == 1 ? CellKey::kRowMax : pick(1, 40),
                               far == 2 ? CellKey::kColumnMax : pick(1, 5)};
            }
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
            EXPECT_EQ(root->pairs(), expected) << round;
        }
    }
}

// Items the index cannot hold are refused whether or not they come in order.
TEST(AreaIndex, ItemsOfTwoSheetsOrColumnsPastSixteenBitsAreRefused) {
    AreaDependent other_sheet = item(1, 1, 1, 1, 1);
    other_sheet.sheet = 1;
    AreaDependent wide = item(3, 1, 1, 1, 70000);
    for (const AreaDependent& odd : {other_sheet, wide}) {
        for (bool sorted : {true, false}) {
            std::vector<AreaDependent> items = {item(2, 5, 5, 5, 5), item(4, 9, 9, 9, 9), odd};
            if (!sorted) std::ranges::reverse(items);
            bool cancelled = false;
            EXPECT_THROW(pack_area_index(items, CancellationCheck::never(), cancelled),
                         std::length_error);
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

// A column of formulas reading one rectangle (lookups into a table named by absolute
// reference) is one item, whatever the number of formulas; a gap, another column, another
// rectangle or a spill range starts another item, and a query still finds every dependent.
TEST(AreaIndex, DependentsDownAColumnReadingOneRectangleShareAnItem) {
    auto reader = [](std::uint32_t row, std::uint32_t column, std::uint8_t spill = 0) {
        return AreaDependent{{1, row, column}, 0, 2, 1, 5001, 3, 0, spill};
    };
    std::vector<AreaDependent> items;
    for (std::uint32_t row = 70000; row >= 2; --row) items.push_back(reader(row, 6));  // F
    for (std::uint32_t row = 2; row <= 9; ++row)
        if (row != 6) items.push_back(reader(row, 7));  // G, but G6
    items.push_back(reader(3, 6));                      // a repeat of F3
    items.push_back(reader(10, 7, 1));                  // a spill range of G10's
    AreaDependent other = reader(2, 8);                 // H2 reads A2:A5001
    other.last_column = 1;
    items.push_back(other);
    bool cancelled = false;
    auto index = pack_area_index(items, CancellationCheck::never(), cancelled);
    ASSERT_TRUE(index);
    // F2:F65537 and F65538:F70000 (a run counts at most 65,536 rows), G2:G5, G7:G9, the
    // spill of G10 and H2.
    EXPECT_EQ(index->size(), 6u);
    std::vector<std::uint32_t> rows;
    for (std::size_t i = 0; i < index->size(); ++i) rows.push_back(index->dependent_rows(i));
    std::ranges::sort(rows);
    EXPECT_EQ(rows, (std::vector<std::uint32_t>{1, 1, 3, 4, 4463, 65536}));
    EXPECT_EQ(index->pairs().size(), 69999u + 7 + 1 + 1);

    std::set<CellKey> found;
    AreaQueryPoll poll{CancellationCheck::never()};
    EXPECT_FALSE(query_area_index(*index, 40, 3, found, poll));
    EXPECT_EQ(found.size(), 69999u + 7 + 1);
    EXPECT_TRUE(found.contains({1, 70000, 6}) && found.contains({1, 10, 7}));
    EXPECT_FALSE(found.contains({1, 6, 7}) || found.contains({1, 2, 8}));
    found.clear();
    EXPECT_FALSE(query_area_index(*index, 40, 1, found, poll));
    EXPECT_TRUE(found.contains({1, 2, 8}));

    store::CountingPoll counting(CancellationCheck::never());
    std::vector<CellKey> readers;
    EXPECT_FALSE(query_area_readers(*index, 5001, 2, readers, counting));
    EXPECT_EQ(readers.size(), 69999u + 7);  // the spill range reads nothing
    EXPECT_EQ(std::ranges::count(readers, CellKey{1, 10, 7}), 0);

    // Each dependent of a run counts as the item it was: a query through a long run asks
    // the check on the way.
    auto yes = [] { return true; };
    AreaQueryPoll stopping{CancellationCheck::from(yes)};
    found.clear();
    EXPECT_TRUE(query_area_index(*index, 40, 3, found, stopping));
    EXPECT_LT(found.size(), 256u);
}

TEST(AreaIndex, CentreCodeInterleavesRowAndColumn) {
    EXPECT_EQ(area_centre_code(item(1, 1, 1, 1048576, 1)),
              area_centre_code(item(1, 524288, 1, 524288, 1)));
    EXPECT_EQ(area_centre_code(item(1, 1, 1, 1, 1)), 0b11u);  // row 1 at bit 1, column 1 at bit 0
    EXPECT_EQ(area_centre_code(item(1, 2, 1, 2, 1)), 0b1001u);
}

}  // namespace
