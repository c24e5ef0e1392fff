#include "calculation/pipeline/calculation_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "calculation/pipeline/edit_batch.hpp"
#include "calculation/pipeline/recalculation_decision.hpp"
#include "calculation_session_support.hpp"

namespace gridmint::calculation::pipeline {
namespace {

using namespace testing;

TEST(CalculationRun, FirstRequestIsFullAndInstallsEveryResult) {
    CalculationSession session = session_of({{"A1", "=1"}, {"B1", "=A1+1"}, {"C1", "=B1*2"}, {"D1", "7"}});
    auto delta = calculate(session);
    ASSERT_TRUE(delta) << delta.error().text();
    EXPECT_EQ(delta->mode, ReportedMode::Full);
    EXPECT_EQ(delta->reason, RecalculationReason::InitialCalculation);
    EXPECT_EQ(delta->cursor, 1u);
    EXPECT_EQ(delta->dirty_count, 3u);
    EXPECT_EQ(delta->evaluated_count, 3u);
    EXPECT_EQ(delta->parsed_formula_count, 3u);
    EXPECT_EQ(delta->changed_cells.size(), 3u);
    EXPECT_TRUE(delta->removed_cells.empty());
    EXPECT_EQ(shown(session, "C1"), "4");
    EXPECT_EQ(session.calculation_cursor, 2u);
    EXPECT_TRUE(session.dependency_graph);
    EXPECT_FALSE(session.topology_changed);
    ASSERT_EQ(session.delta_history.size(), 1u);
}

TEST(CalculationRun, AValueEditRecalculatesOnlyItsDependents) {
    CalculationSession session = session_of({{"A1", "1"}, {"B1", "=A1+1"}, {"C1", "=B1*2"}, {"E1", "=10"}});
    ASSERT_TRUE(calculate(session));
    ASSERT_TRUE(edit(session, set_value("A1", 5)));
    EXPECT_EQ(session.dirty_cells.size(), 2u);
    auto delta = calculate(session);
    ASSERT_TRUE(delta) << delta.error().text();
    EXPECT_EQ(delta->mode, ReportedMode::Incremental);
    EXPECT_EQ(delta->reason, RecalculationReason::DirtySubset);
    EXPECT_EQ(delta->evaluated_count, 2u);
    EXPECT_EQ(delta->changed_cells.size(), 2u);
    EXPECT_EQ(shown(session, "C1"), "12");
    EXPECT_EQ(shown(session, "E1"), "10");

    auto again = calculate(session);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->reason, RecalculationReason::NoDirtyFormulas);
    EXPECT_TRUE(again->changed_cells.empty());
    EXPECT_EQ(again->dirty_count, 0u);
    EXPECT_EQ(again->evaluated_count, 0u);
}

}  // namespace
}  // namespace gridmint::calculation::pipeline
