/*
 * Exercises the three phases of a recalculation: run_calculation registers a request and returns a
 * plan, run_calculation_plan computes from that plan without being handed the session, and
 * install_calculation writes the result back. The session holds one token for the active request,
 * so a newer request, a cancel or an edit between the phases decides whether a result is still
 * accepted. Plans and runs are handed on by move, so anything needed from them later, such as the
 * request id, must be copied out first.
 */
#include "interop/service/calculation.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "interop/service/edit.hpp"
#include "interop/service/query.hpp"
#include "interop/service/save.hpp"

namespace gridmint::interop::service {
namespace {

using V = WritableCellValueDto;
using Mode = RecalculationMode;

// A1 = 3 and B1 = A1*2 in a new workbook.
SessionState doubling_state() {
    // A setup edit that fails is reported but does not stop the calling test. Nothing is
    // calculated here, so callers start without an installed result.
    SessionState state = new_session_state();
    EXPECT_TRUE(edit::set_cell_value(state, "Sheet1", "A1", V{V::Number{3}}));
    EXPECT_TRUE(edit::set_formula(state, "Sheet1", "B1", "=A1*2", std::nullopt));
    return state;
}

// Runs the phases back to back and returns the first error, for tests that need not act between
// them.
std::expected<CalculationReportDto, InteropError> calculate_once(SessionState& state,
                                                                 Mode mode = Mode::Auto) {
    auto plan = run_calculation(state, mode, {});
    if (!plan) return std::unexpected(std::move(plan.error()));
    // Read before the plan is moved away, because the id is needed to clean up after a failed run.
    const std::uint64_t id = plan->request_id;
    auto run = run_calculation_plan(std::move(*plan));
    if (!run) {
        // A failed run never reaches the install step, which would release the token, so it is
        // released here by id.
        clear_finished_calculation(state, id);
        return std::unexpected(std::move(run.error()));
    }
    auto report = install_calculation(state, std::move(*run));
    if (!report) return std::unexpected(std::move(report.error()));
    return calculation_report_to_dto(*report);
}

TEST(Calculation, ThreePhasesInstallTheResultAndDropThePreview) {
    SessionState state = doubling_state();
    state.preview = PublishedPreview{1};
    auto plan = run_calculation(state, Mode::Auto, {});
    ASSERT_TRUE(plan) << plan.error().code;
    EXPECT_EQ(plan->request_id, 1u);
    EXPECT_TRUE(calculation_active(state));
    auto run = run_calculation_plan(std::move(*plan));
    ASSERT_TRUE(run) << run.error().code;
    auto installed = install_calculation(state, std::move(*run));
    ASSERT_TRUE(installed) << installed.error().code;
    EXPECT_FALSE(calculation_active(state));
    const CalculationReportDto report_record = calculation_report_to_dto(*installed);
    const CalculationReportDto* report = &report_record;
    EXPECT_FALSE(state.preview);

    EXPECT_EQ(report->mode, "full");
    EXPECT_EQ(report->reason, "initial_calculation");
    EXPECT_EQ(report->cursor, 1u);
    // Only B1 is listed, with 3*2 = 6, since A1 holds an entered value and not a calculated one.
    ASSERT_EQ(report->changed_cells.size(), 1u);
    EXPECT_EQ(report->changed_cells[0].cell, (CellRefDto{1, "Sheet1", "B1"}));
    EXPECT_EQ(report->changed_cells[0].result,
              CalculatedResultDto{CellValueDto{CellValueDto::Number{6}}});

    // What the install left serves the reads, the feed and the save.
    EXPECT_TRUE(require_calculated_revision(state));
    EXPECT_TRUE(query::read_range(state, {"Sheet1", "B1", "B1"})->cells[0].calculated);
    EXPECT_EQ(query::changes_since(state, 0, 0)->deltas.size(), 1u);
    EXPECT_TRUE(package_to_bytes(state, false, false));

    // A value edit is recalculated incrementally: only the dependent cell changes.
    ASSERT_TRUE(edit::set_cell_value(state, "Sheet1", "A1", V{V::Number{4}}));
    // Incremental mode needs an earlier installed result, which the first calculation left; a
    // session without one refuses it. B1 becomes 4*2 = 8.
    auto again = calculate_once(state, Mode::Incremental);
    ASSERT_TRUE(again) << again.error().code;
    EXPECT_EQ(again->mode, "incremental");
    ASSERT_EQ(again->changed_cells.size(), 1u);
    EXPECT_EQ(again->changed_cells[0].result,
              CalculatedResultDto{CellValueDto{CellValueDto::Number{8}}});
    // Ids start at 1 and two requests were registered, so the next is 3.
    EXPECT_EQ(state.next_request_id, 3u);
}

// The first run completes before the second request starts, so the refusal has to come from the
// install step and not from the run.
TEST(Calculation, ANewerRequestSupersedesOneThatHasAlreadyRun) {
    SessionState state = doubling_state();
    auto first = run_calculation(state, Mode::Auto, {});
    ASSERT_TRUE(first);
    auto first_run = run_calculation_plan(std::move(*first));
    ASSERT_TRUE(first_run);
    auto second = run_calculation(state, Mode::Full, {});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->request_id, 2u);

    auto refused = install_calculation(state, std::move(*first_run));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "session.cancelled");
    EXPECT_EQ(refused.error().message, "calculation request was cancelled or superseded");
    EXPECT_EQ(refused.error().kind, InteropErrorKind::State);
    EXPECT_TRUE(calculation_active(state));  // the second request's token stays
    // The refused result must leave no trace in the session.
    EXPECT_FALSE(state.session.installed_calculation);

    auto second_run = run_calculation_plan(std::move(*second));
    ASSERT_TRUE(second_run);
    EXPECT_TRUE(install_calculation(state, std::move(*second_run)));
    EXPECT_FALSE(calculation_active(state));
}

TEST(Calculation, ARequestTheSessionMovedPastInstallsNothing) {
    SessionState state = doubling_state();

    // Cancelled while it runs: the run stops, clearing releases its token.
    auto cancelled = run_calculation(state, Mode::Auto, {});
    ASSERT_TRUE(cancelled);
    // Cancelling before the run starts keeps the test independent of timing.
    EXPECT_TRUE(cancel_active_calculation(state));
    const std::uint64_t cancelled_id = cancelled->request_id;
    auto stopped = run_calculation_plan(std::move(*cancelled));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, "session.cancelled");
    clear_finished_calculation(state, cancelled_id);
    EXPECT_FALSE(calculation_active(state));

    // An edit installed while it runs: the session refuses the result as stale.
    auto plan = run_calculation(state, Mode::Auto, {});
    ASSERT_TRUE(plan);
    auto run = run_calculation_plan(std::move(*plan));
    ASSERT_TRUE(run);
    // The run was computed from A1 = 3, so its B1 no longer matches the draft after this edit.
    ASSERT_TRUE(edit::set_cell_value(state, "Sheet1", "A1", V{V::Number{5}}));
    // Set after the edit, so only the install could drop it. A refused install must keep the
    // preview, while a successful one clears it.
    state.preview = PublishedPreview{1};
    auto stale = install_calculation(state, std::move(*run));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "session.stale_result");
    // Unlike a failed run, a stale install releases the token itself, without a call to
    // clear_finished_calculation.
    EXPECT_FALSE(calculation_active(state));
    EXPECT_FALSE(state.session.installed_calculation);
    EXPECT_TRUE(state.preview);
    EXPECT_EQ(require_calculated_revision(state).error().code, "interop.calculation.required");
}

TEST(Calculation, AFailedBeginRegistersNothing) {
    SessionState state = doubling_state();
    auto registered = run_calculation(state, Mode::Auto, {});
    ASSERT_TRUE(registered);
    // Kept for comparison: a refused start must leave this token in place and uncancelled, or the
    // request already registered would be lost.
    const auto token = state.calculation_token;

    CalculationOptionsDto infinite;
    infinite.today_serial = std::numeric_limits<double>::infinity();
    struct Case {
        Mode mode;
        CalculationOptionsDto options;
        const char* code;
    } cases[] = {
        {Mode::Auto, infinite, "validation.non_finite_number"},
        {Mode::Incremental, {}, "session.calculation_uninitialized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        auto refused = run_calculation(state, c.mode, c.options);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, c.code);
        // Still 2, because only the first request took an id.
        EXPECT_EQ(state.next_request_id, 2u);
        EXPECT_EQ(state.calculation_token, token);
        EXPECT_FALSE(token->is_cancelled());
    }
}

}  // namespace
}  // namespace gridmint::interop::service
