#include "calculation/eval/orchestration/evaluation_order.hpp"

#include <gtest/gtest.h>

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
        TargetPrecedents precedents;
        std::vector<CellKey> order;
        std::set<CellKey> cyclic;
        std::set<CellKey> blocked;
    };
    const std::vector<Case> cases = {
        {"A1 = B1 + 1", {{key("A1"), {key("B1")}}, {key("B1"), {}}}, {key("B1"), key("A1")}, {}, {}},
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
        {"value cells and repeats", {{key("A1"), {key("Z9"), key("B1"), key("B1")}}, {key("B1"), {}}},
         {key("B1"), key("A1")}, {}, {}},
        {"a formula made ready goes before a larger one ready from the start",
         {{key("A1"), {}}, {key("B1"), {key("A1")}}, {key("A2"), {}}, {key("C1"), {key("A2")}}},
         {key("A1"), key("B1"), key("A2"), key("C1")},
         {},
         {}},
        {"rows far apart on two sheets, precedents between them",
         {{key("A1"), {key("A900000", 1)}}, {key("A900000", 1), {key("C5"), key("A1", 1)}}, {key("C5"), {}},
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
            ASSERT_TRUE(result) << c.why;
            EXPECT_EQ(result->order, c.order) << c.why;
            EXPECT_EQ(result->cyclic, c.cyclic) << c.why;
            EXPECT_EQ(result->blocked, c.blocked) << c.why;
        }
    }
}

TEST(EvaluationOrder, LongChainNeedsNoRecursionAndCancelStops) {
    TargetPrecedents chain;
    const std::uint32_t n = 200000;
    for (std::uint32_t row = 1; row <= n; ++row)
        chain[{0, row, 1}] = row < n ? std::vector<CellKey>{{0, row + 1, 1}} : std::vector<CellKey>{{0, 1, 1}};
    auto result = order_formulas_for_evaluation(chain, CancellationCheck::never());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->cyclic.size(), n);  // one cycle through every cell

    auto stop = [] { return true; };
    EXPECT_FALSE(order_formulas_for_evaluation(chain, CancellationCheck::from(stop)));
}

}  // namespace
