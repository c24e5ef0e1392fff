/*
 * Checks how a calculation request is turned into a plan: which execution mode runs, for which
 * reason, over which cells, or with which error it is refused. The helpers take the calculated
 * three-cell session of the fixtures and change one aspect of it, such as its dirty cells, a
 * topology flag or the tables its graph record names. A table of cases then puts such sessions
 * through choose_recalculation_mode under the three request modes. The later tests cover
 * revisions, cancellation and a real edit that is applied and installed before the request is
 * made.
 */
#include "calculation/pipeline/recalculation_decision.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "calculation/pipeline/edit_batch.hpp"
#include "calculation/pipeline/session_fixtures.hpp"

namespace gridmint::calculation::pipeline {
namespace {

using namespace testing;
using Reason = RecalculationReason;

// Differs from the default options that the fixture installs. The table expects the graph to
// survive this change: execution stays incremental, yet both formulas are planned.
CalculationOptions changed_today() {
    CalculationOptions options;
    options.today_serial = 45000.0;
    return options;
}

// Raises the limit by one from its default, so it differs from the installed options whatever that
// default is. Unlike a changed today, this change is expected to end in full execution.
CalculationOptions changed_limit() {
    CalculationOptions options;
    options.limits.max_lambda_depth += 1;
    return options;
}

// One row of the table, filled by position, so the order of the fields matters. A row with a
// decision leaves `error` and `detail` at their defaults, which are then not read; a row with
// std::nullopt has to give the error kind, because the default Cancelled would be compared
// otherwise.
struct DecisionCase {
    const char* why;
    std::function<CalculationSession()> session;
    RecalculationMode mode;
    CalculationOptions options;
    // Either a decision with the plan's coverage and size, or an error with its detail.
    std::optional<RecalculationDecision> decision;
    bool covers_all = false;
    std::size_t planned = 0;
    SessionErrorKind error = SessionErrorKind::Cancelled;
    std::optional<std::string> detail{};
};

// Marks B1, then C1, as dirty, the two formulas of the fixture's graph. `count` must not exceed 2,
// the length of the array.
CalculationSession with_dirty(std::size_t count) {
    CalculationSession session = calculated_session();
    const CellKey cells[] = {{1, 1, 2}, {1, 1, 3}};
    for (std::size_t i = 0; i < count; ++i) session.dirty_cells.insert(cells[i]);
    return session;
}

// The fixture leaves this flag false, so setting it is the only difference from a session with
// nothing to do.
CalculationSession with_topology_change() {
    CalculationSession session = calculated_session();
    session.topology_changed = true;
    return session;
}

// The second field of the graph record is the static flag. The same dynamic change with B1 dirty
// forces a full run without that flag and stays a run over the dirty subset with it.
CalculationSession with_dynamic_change(bool static_graph) {
    CalculationSession session = calculated_session({2, static_graph, {}, {}});
    session.dynamic_topology_changed = true;
    session.dirty_cells = {{1, 1, 2}};
    return session;
}

// The graph record names table 99, while the fixture's workbook is built from a single sheet
// without tables. The topology reason must therefore come from comparing the two, since
// topology_changed stays false.
CalculationSession with_missing_table() {
    return calculated_session({2, false, {}, {{99, workbook::Digest{}}}});
}

// The requested mode and the execution mode are separate: a Full request on a usable graph
// executes as Incremental with all formulas planned. Where Auto falls back to full execution, an
// Incremental request is refused with IncrementalUnsafe instead.
TEST(RecalculationDecision, ModesAndReasons) {
    using E = ExecutionMode;
    const auto full = RecalculationMode::Full;
    const auto incremental = RecalculationMode::Incremental;
    const auto automatic = RecalculationMode::Auto;
    // The lambda is needed because calculated_session has a parameter with a default argument, and
    // defaults are lost when a function is stored in a std::function that takes no arguments.
    auto calculated = [] { return calculated_session(); };
    auto fresh = [] { return CalculationSession::new_empty(); };
    const std::vector<DecisionCase> cases = {
        {"first request",
         fresh,
         automatic,
         {},
         RecalculationDecision{E::Full, Reason::InitialCalculation},
         true,
         0},
        {"incremental on a new session",
         fresh,
         incremental,
         {},
         std::nullopt,
         false,
         0,
         SessionErrorKind::CalculationUninitialized},
        {"nothing edited",
         calculated,
         automatic,
         {},
         RecalculationDecision{E::Incremental, Reason::NoDirtyFormulas},
         false,
         0},
        {"nothing edited, incremental",
         calculated,
         incremental,
         {},
         RecalculationDecision{E::Incremental, Reason::NoDirtyFormulas},
         false,
         0},
        {"full on a usable graph",
         calculated,
         full,
         {},
         RecalculationDecision{E::Incremental, Reason::FullRequested},
         true,
         2},
        {"today changed", calculated, automatic, changed_today(),
         RecalculationDecision{E::Incremental, Reason::OptionsChanged}, true, 2},
        {"today changed, incremental", calculated, incremental, changed_today(), std::nullopt,
         false, 0, SessionErrorKind::IncrementalUnsafe, "calculation options changed"},
        {"a limit changed", calculated, automatic, changed_limit(),
         RecalculationDecision{E::Full, Reason::OptionsChanged}, true, 2},
        {"a limit changed, incremental", calculated, incremental, changed_limit(), std::nullopt,
         false, 0, SessionErrorKind::IncrementalUnsafe, "calculation options changed"},
        {"topology flag",
         with_topology_change,
         automatic,
         {},
         RecalculationDecision{E::Full, Reason::TopologyChanged},
         true,
         2},
        {"topology flag, incremental",
         with_topology_change,
         incremental,
         {},
         std::nullopt,
         false,
         0,
         SessionErrorKind::IncrementalUnsafe,
         "formula, name, sheet, or calculation topology changed"},
        {"table gone",
         with_missing_table,
         automatic,
         {},
         RecalculationDecision{E::Full, Reason::TopologyChanged},
         true,
         2},
        {"dirty as many as the formulas",
         [] { return with_dirty(2); },
         automatic,
         {},
         RecalculationDecision{E::Incremental, Reason::DirtySetCoversWorkbook},
         true,
         2},
        {"one dirty fewer",
         [] { return with_dirty(1); },
         automatic,
         {},
         RecalculationDecision{E::Incremental, Reason::DirtySubset},
         false,
         1},
        {"dirty, incremental",
         [] { return with_dirty(1); },
         incremental,
         {},
         RecalculationDecision{E::Incremental, Reason::IncrementalRequested},
         false,
         1},
        {"dynamic change on a graph without the static flag",
         [] { return with_dynamic_change(false); },
         automatic,
         {},
         RecalculationDecision{E::Full, Reason::DynamicTopology},
         true,
         2},
        {"dynamic change, incremental",
         [] { return with_dynamic_change(false); },
         incremental,
         {},
         std::nullopt,
         false,
         0,
         SessionErrorKind::IncrementalUnsafe,
         "dynamic dependency or spill topology requires full recalculation"},
        {"dynamic change, full",
         [] { return with_dynamic_change(false); },
         full,
         {},
         RecalculationDecision{E::Full, Reason::FullRequested},
         true,
         2},
        {"dynamic change on a static graph",
         [] { return with_dynamic_change(true); },
         automatic,
         {},
         RecalculationDecision{E::Incremental, Reason::DirtySubset},
         false,
         1},
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.why);
        // Built anew for the row, so no state carries over from the row before.
        const CalculationSession session = c.session();
        auto request =
            choose_recalculation_mode(session, c.mode, c.options, CancellationToken::create());
        if (!c.decision) {
            ASSERT_FALSE(request.has_value());
            EXPECT_EQ(request.error().kind(), c.error);
            // Compared as optionals: a row that gives no detail requires the error to have none,
            // as for an incremental request on a new session.
            EXPECT_EQ(request.error().detail(), c.detail);
            continue;
        }
        ASSERT_TRUE(request.has_value()) << request.error().text();
        EXPECT_EQ(request->decision, *c.decision);
        EXPECT_EQ(request->plan_covers_all_formulas, c.covers_all);
        // The count is compared only where a graph exists to be counted; a covering plan without
        // one is checked by its flag alone.
        if (c.covers_all && session.dependency_graph) {
            EXPECT_EQ(request->planned_count, c.planned);
        } else if (!c.covers_all) {
            // A partial plan is compared as a set, cell by cell, with the session's dirty cells;
            // `planned` is read only for covering plans.
            EXPECT_EQ(request->planned_cells, session.dirty_cells);
        }
        EXPECT_EQ(request->workbook, session.draft.workbook);
        EXPECT_EQ(request->calculation_cursor, session.calculation_cursor);
    }
}

// An installed calculation may lag behind the workbook but not run ahead of it: with the workbook
// at revision 5, a calculation at 9 is refused and one at 3 is accepted.
TEST(RecalculationDecision, StaleStateAndCancellation) {
    CalculationSession session = calculated_session();
    auto newer = std::make_shared<store::CalculationStore>();
    newer->semantic_revision = 9;
    session.installed_calculation = newer;
    auto mismatch = choose_recalculation_mode(session, RecalculationMode::Auto, {},
                                              CancellationToken::create());
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().kind(), SessionErrorKind::StateRevisionMismatch);
    EXPECT_EQ(mismatch.error().detail(), "calculation=9, workbook=5");

    // Cancelled before the call, on a session that would otherwise get a decision, so the token
    // alone causes the error.
    auto token = CancellationToken::create();
    token->cancel();
    auto cancelled =
        choose_recalculation_mode(calculated_session(), RecalculationMode::Auto, {}, token);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind(), SessionErrorKind::Cancelled);
    EXPECT_FALSE(cancelled.error().detail().has_value());

    // The base revision is the installed calculation's; the workbook's without one.
    CalculationSession older = calculated_session();
    auto older_store = std::make_shared<store::CalculationStore>();
    older_store->semantic_revision = 3;
    older.installed_calculation = older_store;
    auto request =
        choose_recalculation_mode(older, RecalculationMode::Auto, {}, CancellationToken::create());
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->base_revision, 3u);
    EXPECT_EQ(request->workbook_revision, 5u);
    auto initial = choose_recalculation_mode(
        CalculationSession::new_empty(), RecalculationMode::Auto, {}, CancellationToken::create());
    ASSERT_TRUE(initial.has_value());
    EXPECT_EQ(initial->base_revision, 0u);
}

// Runs the path from edit to decision, so the dirty cells and flags come from the edit itself and
// are not set by hand.
TEST(RecalculationDecision, AValueEditStaysIncrementalOnAStaticGraph) {
    // A1 = 2 dirties B1 and C1 through the graph; on a graph whose builder marked its
    // topology static that is an incremental run, otherwise a full one.
    for (bool static_graph : {true, false}) {
        SCOPED_TRACE(static_graph ? "static graph" : "graph without the static flag");
        // The record counts 3 formulas although the chain has 2. The edit dirties two cells, and 2
        // of 3 is a subset; with a count of 2 the dirty set would cover the workbook and give
        // another reason.
        CalculationSession session = calculated_session({3, static_graph, {}, {}});
        // The 5 is the revision the fixture gives the workbook; the edit takes it to 6, which the
        // last check of the loop expects.
        auto applied = apply_edit_batch_uncancellable(
            session, 5, {draft::batch::op::SetValue{1, 1, 1, workbook::CellValue::number(2)}});
        ASSERT_TRUE(applied.has_value());
        // The request reads the session, so the outcome has to be installed first. It is moved
        // from here and must not be used afterwards.
        ASSERT_TRUE(install_edit_outcome(session, std::move(*applied)).has_value());
        auto request = choose_recalculation_mode(session, RecalculationMode::Auto, {},
                                                 CancellationToken::create());
        ASSERT_TRUE(request.has_value());
        if (static_graph) {
            // The extra parentheses keep the macro from splitting its argument at the comma inside
            // the braces.
            EXPECT_EQ(request->decision,
                      (RecalculationDecision{ExecutionMode::Incremental, Reason::DirtySubset}));
            // A1 is a plain value and is not planned; C1 is there because it reads B1, which reads
            // A1.
            EXPECT_EQ(request->planned_cells, (CellKeySet{{1, 1, 2}, {1, 1, 3}}));
        } else {
            EXPECT_EQ(request->decision,
                      (RecalculationDecision{ExecutionMode::Full, Reason::DynamicTopology}));
        }
        EXPECT_EQ(request->workbook_revision, 6u);
    }
}

}  // namespace
}  // namespace gridmint::calculation::pipeline
