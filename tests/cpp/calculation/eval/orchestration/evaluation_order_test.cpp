/*
 * Checks how order_formulas_for_evaluation turns each formula's list of read cells into an
 * evaluation order, a set of cells on cycles and a set of cells blocked behind them. Hand-written
 * cases fix the exact answers, a very long chain tests depth and cancellation, and random maps
 * compare the default call with OrderWalk::AlwaysByReadiness. Precedents go in either as a
 * TargetPrecedents map or as PrecedentLists, which are filled with append and then sealed before
 * use.
 */
#include "calculation/eval/orchestration/evaluation_order.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../eval_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::orchestration;
using gridmint::calculation::eval::testing::key;

TEST(EvaluationOrder, OrdersCyclesAndBlockedCells) {
    struct Case {
        std::string why;
        // A key is a formula and its list holds the cells it reads; a read cell that is no key,
        // such as Z9 below, holds a value and delays nothing.
        TargetPrecedents precedents;
        // Holds neither cyclic nor blocked cells, so it is empty when every formula is on a cycle
        // or behind one.
        std::vector<CellKey> order;
        std::set<CellKey> cyclic;
        // Cells that read from a cycle without being on it, as C1 does when it reads A1 and A1 and
        // B1 read each other.
        std::set<CellKey> blocked;
    };
    // Keys compare by sheet, then row, then column. In the case with four formulas, A1 and A2 are
    // ready at the start; once A1 is done B1 becomes ready, and as row 1 sorts before row 2 it
    // goes ahead of A2.
    const std::vector<Case> cases = {
        {"A1 = B1 + 1",
         {{key("A1"), {key("B1")}}, {key("B1"), {}}},
         {key("B1"), key("A1")},
         {},
         {}},
        {"ready together: smallest key first, sheet 0 before sheet 1",
         {{key("A2"), {}}, {key("A1"), {}}, {key("A1", 1), {}}},
         {key("A1"), key("A2"), key("A1", 1)},
         {},
         {}},
        {"two-cell cycle and a cell behind it",
         {{key("A1"), {key("B1")}}, {key("B1"), {key("A1")}}, {key("C1"), {key("A1")}}},
         {},
         {key("A1"), key("B1")},
         {key("C1")}},
        {"a formula reading itself", {{key("A1"), {key("A1")}}}, {}, {key("A1")}, {}},
        {"value cells and repeats",
         {{key("A1"), {key("Z9"), key("B1"), key("B1")}}, {key("B1"), {}}},
         {key("B1"), key("A1")},
         {},
         {}},
        {"a formula made ready goes before a larger one ready from the start",
         {{key("A1"), {}}, {key("B1"), {key("A1")}}, {key("A2"), {}}, {key("C1"), {key("A2")}}},
         {key("A1"), key("B1"), key("A2"), key("C1")},
         {},
         {}},
        {"rows far apart on two sheets, precedents between them",
         {{key("A1"), {key("A900000", 1)}},
          {key("A900000", 1), {key("C5"), key("A1", 1)}},
          {key("C5"), {}},
          {key("A1", 1), {key("A2", 1)}}},
         {key("C5"), key("A1", 1), key("A900000", 1), key("A1")},
         {},
         {}},
    };
    for (const auto& c : cases) {
        // The map a targeted run grows and the packed lists of a full calculation.
        PrecedentLists packed;
        for (const auto& [cell, list] : c.precedents) packed.append(cell, list);
        packed.seal();
        for (auto result : {order_formulas_for_evaluation(c.precedents, CancellationCheck::never()),
                            order_formulas_for_evaluation(packed, CancellationCheck::never())}) {
            // Stops here when there is no result, since the next lines dereference it.
            ASSERT_TRUE(result) << c.why;
            EXPECT_EQ(result->order, c.order) << c.why;
            EXPECT_EQ(result->cyclic, c.cyclic) << c.why;
            EXPECT_EQ(result->blocked, c.blocked) << c.why;
        }
    }
}

TEST(EvaluationOrder, LongChainNeedsNoRecursionAndCancelStops) {
    // Each row reads the one below it and row 200000 reads row 1, which closes the cycle. A walk
    // that recursed along the reads would need a call depth of 200000.
    TargetPrecedents chain;
    const std::uint32_t n = 200000;
    for (std::uint32_t row = 1; row <= n; ++row)
        chain[{0, row, 1}] =
            row < n ? std::vector<CellKey>{{0, row + 1, 1}} : std::vector<CellKey>{{0, 1, 1}};
    auto result = order_formulas_for_evaluation(chain, CancellationCheck::never());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->cyclic.size(), n);  // one cycle through every cell

    auto stop = [] { return true; };
    // A check that answers yes at its first poll must leave the result empty.
    EXPECT_FALSE(order_formulas_for_evaluation(chain, CancellationCheck::from(stop)));
}

// Random precedent maps, most of them filled down so that each formula reads formulas
// before it in key order: where the shortcut takes key order, it must give the order, the
// dependents and the number of polls the walk by readiness gives.
TEST(EvaluationOrder, KeyOrderShortcutAgreesWithTheWalkByReadiness) {
    // The fixed seed gives the same maps on every run, so a round number in a failure message can
    // be reproduced.
    std::mt19937 random(47);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    int shortcuts = 0;
    int walks = 0;
    for (int round = 0; round < 300; ++round) {
        const std::uint32_t rows = 1 + random() % 40;
        const std::uint32_t columns = 1 + random() % 4;
        const int later_reads =
            static_cast<int>(random() % 3);  // 0: reads of later cells are left out
        TargetPrecedents precedents;
        // The bound is drawn anew at each test: sheet 0 always passes, sheet 1 passes on an odd
        // draw and sheet 2 never does, so a map has one or two sheets.
        for (std::uint64_t sheet = 0; sheet < 1 + random() % 2; ++sheet)
            for (std::uint32_t row = 1; row <= rows; ++row)
                for (std::uint32_t column = 2; column < 2 + columns; ++column) {
                    // Indexing creates the entry even if no read is kept, so a formula without
                    // precedents is still a key.
                    std::vector<CellKey>& list = precedents[{sheet, row, column}];
                    for (std::uint32_t j = random() % 4; j > 0; --j) {
                        // With 3 formula columns, formulas stand in columns 2 to 4 and reads fall
                        // in columns 1 to 4 of the same sheet.
                        CellKey read{sheet, 1 + pick(rows), 1 + pick(columns + 1)};
                        if (later_reads == 0 && !(read < CellKey{sheet, row, column})) continue;
                        // Here a read of the cell itself or of a later one survives one time in
                        // eight, so cycles are rare; with later_reads at 2 all such reads stay.
                        if (later_reads == 1 && random() % 8 != 0 &&
                            !(read < CellKey{sheet, row, column}))
                            continue;
                        list.push_back(read);  // column 1 holds values, repeats stay
                    }
                    if (random() % 2 == 0) std::ranges::sort(list);
                }
        PrecedentLists packed;
        for (const auto& [cell, list] : precedents) packed.append(cell, list);
        packed.seal();
        // Generic, so that the same checks run on both kinds of map. A failed ASSERT inside leaves
        // only this lambda, and the remaining rounds still run.
        auto compare = [&](const auto& map) {
            std::uint64_t polls[2] = {0, 0};
            // Makes a check that never cancels and counts its polls in slot i, so the two runs are
            // counted apart.
            auto counted = [&polls](int i) {
                return [&polls, i] {
                    ++polls[i];
                    return false;
                };
            };
            const auto count_shortcut = counted(0);
            const auto count_walk = counted(1);
            auto shortcut =
                order_formulas_for_evaluation(map, CancellationCheck::from(count_shortcut));
            auto walk = order_formulas_for_evaluation(map, CancellationCheck::from(count_walk),
                                                      OrderWalk::AlwaysByReadiness);
            ASSERT_TRUE(shortcut);
            ASSERT_TRUE(walk);
            // The forced walk never reports key order, so the flag on the other result tells which
            // way the default call went.
            EXPECT_FALSE(walk->in_key_order);
            EXPECT_EQ(shortcut->order, walk->order) << round;
            EXPECT_EQ(shortcut->cyclic, walk->cyclic) << round;
            EXPECT_EQ(shortcut->blocked, walk->blocked) << round;
            EXPECT_EQ(polls[0], polls[1]) << round;
            ASSERT_EQ(shortcut->dependents.has_value(), walk->dependents.has_value()) << round;
            if (walk->dependents) {
                EXPECT_EQ(shortcut->dependents->starts, walk->dependents->starts) << round;
                EXPECT_EQ(shortcut->dependents->items, walk->dependents->items) << round;
            }
            (shortcut->in_key_order ? shortcuts : walks) += 1;
            // A check that answers yes at any one of those polls stops both.
            const std::uint64_t stop_at = 1 + random() % polls[1];
            std::uint64_t asked = 0;
            // Keeps answering yes from poll stop_at on, which lies between 1 and the number of
            // polls of a full run.
            const auto stop = [&] { return ++asked >= stop_at; };
            EXPECT_FALSE(order_formulas_for_evaluation(map, CancellationCheck::from(stop)))
                << round;
            // Equality shows that nothing polled again after the first yes.
            EXPECT_EQ(asked, stop_at) << round;
        };
        compare(precedents);
        compare(packed);
    }
    // Both kinds of map took either way.
    EXPECT_GT(shortcuts, 100);
    // Each round compares two maps, 600 in all; the lower bounds keep the test from passing with
    // one way hardly tried.
    EXPECT_GT(walks, 100);
}

}  // namespace
