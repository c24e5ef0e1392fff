/*
 * Runs PositionSet beside a std::set through the same edits and compares their answers. The random
 * tests use fixed seeds, so a failing step number can be reached again, and they compare return
 * values, lookups and, at intervals or at the end, the whole contents. Copies of the set act as
 * snapshots: each is paired with a known content and checked again after its source has been
 * edited, emptied or refilled.
 */
#include "workbook/position_set.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace {

using gridmint::workbook::CellPosition;
using gridmint::workbook::PositionSet;

// Sizes are compared first, then the four-iterator std::equal also fails if iteration yields more
// or fewer positions than size() claims. A failed ASSERT returns from this helper only, so the
// caller carries on.
void expect_same(const PositionSet& set, const std::set<CellPosition>& reference, const char* what,
                 int step) {
    ASSERT_EQ(set.size(), reference.size()) << what << " step " << step;
    ASSERT_TRUE(std::equal(set.begin(), set.end(), reference.begin(), reference.end()))
        << what << " step " << step;
}

// Random inserts and erases, in order and anywhere, over enough positions to split and
// empty blocks, with snapshots taken along the way: every query answers as std::set does,
// and a snapshot keeps what it held whatever its source does afterwards.
TEST(PositionSet, AnswersAsAnOrderedSetThroughEditsAndSnapshots) {
    std::mt19937 random(7);
    PositionSet set;
    std::set<CellPosition> reference;
    std::vector<std::pair<PositionSet, std::set<CellPosition>>> snapshots;
    std::uint32_t next_row = 1;
    for (int step = 0; step < 40000; ++step) {
        // 0 to 2 insert at next_row, 3 to 6 insert anywhere in rows 1 to 3000, and 7 to 9 erase
        // there. Until next_row passes 3000 its insert may land among stored rows or repeat one;
        // after that it lies beyond them and out of reach of the erases.
        const auto choice = random() % 10;
        CellPosition position{1 + random() % 3000, 1 + random() % 4};
        if (choice < 3) position = {next_row++, 1 + random() % 4};  // an append, as a load does
        if (choice < 7) {
            ASSERT_EQ(set.insert(position), reference.insert(position).second) << step;
        } else {
            ASSERT_EQ(set.erase(position), reference.erase(position)) << step;
        }
        // Columns 0 and 5 and rows past 3000 are probed too, so bounds are also asked for just
        // before and just after a row's stored columns.
        const CellPosition probe{1 + random() % 3100, random() % 6};
        auto lower = reference.lower_bound(probe);
        auto upper = reference.upper_bound(probe);
        ASSERT_EQ(set.contains(probe), reference.contains(probe)) << step;
        // End iterators of two containers cannot be compared with each other, so each end becomes
        // nullopt, which also keeps it from being dereferenced.
        ASSERT_EQ(set.lower_bound(probe) == set.end() ? std::nullopt
                                                      : std::optional(*set.lower_bound(probe)),
                  lower == reference.end() ? std::nullopt : std::optional(*lower))
            << step;
        ASSERT_EQ(set.upper_bound(probe) == set.end() ? std::nullopt
                                                      : std::optional(*set.upper_bound(probe)),
                  upper == reference.end() ? std::nullopt : std::optional(*upper))
            << step;
        if (step % 100 == 0) {
            ASSERT_EQ(std::distance(set.lower_bound(probe), set.end()),
                      std::distance(lower, reference.end()))
                << step;
        }
        if (!reference.empty()) {
            ASSERT_EQ(set.back(), *reference.rbegin()) << step;
        }
        // Must come before the edit block below: at step 0 both run, and that block takes a
        // remainder by snapshots.size(), which would be zero without this first entry.
        if (step % 4000 == 0) {
            expect_same(set, reference, "set", step);
            snapshots.emplace_back(set, reference);
        }
        if (step % 9000 == 0) {
            // A snapshot edited in turn leaves its source alone.
            auto& [copy, copy_reference] = snapshots[random() % snapshots.size()];
            for (int k = 0; k < 200; ++k) {
                const CellPosition p{1 + random() % 3000, 1 + random() % 4};
                copy.insert(p);
                copy_reference.insert(p);
            }
        }
    }
    expect_same(set, reference, "set", -1);
    for (const auto& [copy, copy_reference] : snapshots)
        expect_same(copy, copy_reference, "snapshot", -1);
    EXPECT_TRUE(set == PositionSet(set));
}

TEST(PositionSet, EmptiesAndRefillsAcrossBlocks) {
    PositionSet set;
    const std::uint32_t count = 3 * PositionSet::block_capacity + 5;
    for (std::uint32_t row = 1; row <= count; ++row) EXPECT_TRUE(set.insert({row, 1}));
    EXPECT_FALSE(set.insert({count, 1}));
    PositionSet snapshot = set;
    // Erasing runs from the last position down to the first; the unsigned row stops the loop on
    // reaching 0, before it could wrap.
    for (std::uint32_t row = count; row >= 1; --row) ASSERT_EQ(set.erase({row, 1}), 1u) << row;
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.begin(), set.end());
    EXPECT_EQ(set.lower_bound({1, 1}), set.end());
    EXPECT_EQ(set.erase({1, 1}), 0u);
    EXPECT_EQ(snapshot.size(), count);
    EXPECT_EQ(*snapshot.upper_bound({count - 1, 1}), (CellPosition{count, 1}));
    EXPECT_EQ(snapshot.upper_bound({count, 1}), snapshot.end());
    set.insert({2, 2});
    EXPECT_EQ(*set.begin(), (CellPosition{2, 2}));
}

}  // namespace

namespace {

// Whole rows of consecutive columns, as a filled-across sheet loads, then holes punched
// and refilled out of order (joining runs back, also across the blocks' boundaries), at
// the sheet's last columns too: the set answers position by position as std::set does.
TEST(PositionSet, RowsOfConsecutiveColumnsSplitAndJoin) {
    using gridmint::workbook::CellPosition;
    using gridmint::workbook::PositionSet;
    const std::uint32_t rows = 3 * PositionSet::block_capacity;
    // Two runs with a wide gap, 2 to 5 and 16382 to 16384, so erasing column 3 splits a run and
    // inserting it again joins the halves.
    const std::uint32_t columns[] = {2, 3, 4, 5, 16382, 16383, 16384};
    PositionSet set;
    std::set<CellPosition> reference;
    for (std::uint32_t row = 1; row <= rows; ++row)
        for (std::uint32_t column : columns) {
            ASSERT_TRUE(set.insert({row, column}));
            reference.insert({row, column});
        }
    const PositionSet loaded = set;
    std::mt19937 random(11);
    for (int step = 0; step < 30000; ++step) {
        const CellPosition position{1 + random() % rows, columns[random() % std::size(columns)]};
        if (random() % 2 == 0)
            ASSERT_EQ(set.erase(position), reference.erase(position)) << step;
        else
            ASSERT_EQ(set.insert(position), reference.insert(position).second) << step;
        // Columns 0 to 16385 reach one past the last stored column. Most probes fall in the gap,
        // where the answer is column 16382 of that row or, if that is erased, a later position.
        const CellPosition probe{1 + random() % rows, random() % 16386};
        auto lower = reference.lower_bound(probe);
        auto found = set.lower_bound(probe);
        ASSERT_EQ(found == set.end() ? std::nullopt : std::optional(*found),
                  lower == reference.end() ? std::nullopt : std::optional(*lower))
            << step;
        ASSERT_EQ(set.contains(probe), reference.contains(probe)) << step;
    }
    ASSERT_TRUE(std::equal(set.begin(), set.end(), reference.begin(), reference.end()));
    ASSERT_EQ(set.size(), reference.size());
    // The loop walks the reference while erasing from the other container, so its iterators stay
    // valid; the refill below then goes by falling rows.
    for (const CellPosition& position : reference) set.erase(position);
    for (std::uint32_t row = rows; row >= 1; --row)
        for (std::uint32_t column : columns) set.insert({row, column});
    EXPECT_TRUE(set == loaded) << "refilled backwards, the set equals the one loaded in order";
    EXPECT_EQ(loaded.size(), rows * std::size(columns)) << "the snapshot kept every position";
    EXPECT_EQ(loaded.find({7, 16384})->second, 16384u);
    // Nothing follows column 16384 in row 7, so the next position is the first stored column of
    // row 8.
    EXPECT_EQ(*loaded.upper_bound({7, 16384}), (CellPosition{8, 2}));
    EXPECT_THROW(set.insert({1, 65536}), std::out_of_range);
}

}  // namespace
