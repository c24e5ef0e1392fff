/*
 * Takes targeted calculations through their three steps. Begin checks the request against the
 * session and registers its token, evaluate uses up the plan without touching the session, and
 * finish hands out the cells only if the draft is still the same workbook and the request is still
 * the current one. The result goes to the caller and is not installed in the session. When
 * evaluate fails there is no finish, so the caller has to clear the registration by id.
 */
#include "interop/service/targets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../calculation/eval/eval_fixtures.hpp"
#include "interop/convert.hpp"
#include "interop/service/calculation_requests.hpp"

namespace gridmint::interop::service {
namespace {

using calculation::eval::testing::build_book;
using calculation::eval::testing::formula;
using calculation::eval::testing::value;

// A session over two sheets: Sheet1 A1 = B1*2, B1 = 21, Other!A1 = 7.
SessionState session_with_cells() {
    SessionState state = new_session_state();
    state.session.draft.workbook = std::make_shared<const workbook::WorkbookModel>(
        build_book({formula("A1", "B1*2"), value("B1", 21), value("A1", 7, "Other")}));
    return state;
}

// Leaving the limits out gives the default ones, under which the case with 1025 targets below is
// refused.
TargetCalculationRequestDto request_of(std::vector<CalculationTargetDto> targets,
                                       TargetCalculationLimitsDto limits = {}) {
    TargetCalculationRequestDto request;
    request.targets = std::move(targets);
    request.limits = limits;
    return request;
}

// Runs all three steps in the order a caller must use, and passes on the error of whichever step
// fails first.
std::expected<TargetCalculationResultDto, InteropError> calculate(
    SessionState& state, const TargetCalculationRequestDto& request) {
    auto plan =
        begin_targeted_calculation(state, request, calculation::CancellationToken::create());
    if (!plan) return std::unexpected(plan.error());
    // Read before the plan is moved into the evaluation, since the failure path below still needs
    // the id.
    const std::uint64_t id = plan->request_id;
    auto run = evaluate_target_request(std::move(*plan));
    if (!run) {
        // The evaluation has no access to the session, so after a failure the token is still
        // registered. Clearing by id leaves a newer request alone.
        clear_finished_calculation(state, id);
        return std::unexpected(run.error());
    }
    return finish_targeted_calculation(state, std::move(*run));
}

TEST(ServiceTargets, RefusedRequestsLeaveTheSessionAsItWas) {
    struct Case {
        const char* why;
        TargetCalculationRequestDto request;
        const char* code;
        InteropErrorKind kind;
    };
    // One more than the limit of 1024. All entries name the same cell, so the targets are counted
    // before repeats are merged.
    std::vector<CalculationTargetDto> too_many(1025,
                                               CalculationTargetDto{"Sheet1", "A1", std::nullopt});
    // The limits stand in the order targets, result cells, evaluated cells. The second case names
    // an unknown sheet and still gets invalid_limits, which shows that the limits are checked
    // before a sheet is looked up.
    const std::vector<Case> cases = {
        {"no targets", request_of({}), "calculation.target.empty_targets", InteropErrorKind::Input},
        {"a zero limit before any target is looked at",
         request_of({{"Nowhere", "A1", std::nullopt}}, {0, 10000, 100000}),
         "calculation.target.invalid_limits", InteropErrorKind::Input},
        {"zero result cells", request_of({{"Sheet1", "A1", std::nullopt}}, {1024, 0, 100000}),
         "calculation.target.invalid_limits", InteropErrorKind::Input},
        {"zero evaluated cells", request_of({{"Sheet1", "A1", std::nullopt}}, {1024, 10000, 0}),
         "calculation.target.invalid_limits", InteropErrorKind::Input},
        {"one target more than max_targets", request_of(too_many),
         "calculation.target.target_limit_exceeded", InteropErrorKind::Input},
        {"a 100 by 101 target", request_of({{"Sheet1", "A1", std::string("CW101")}}),
         "calculation.target.target_limit_exceeded", InteropErrorKind::Input},
        {"an unknown sheet", request_of({{"Nowhere", "A1", std::nullopt}}),
         "interop.sheet.not_found", InteropErrorKind::Input},
        {"start after end", request_of({{"Sheet1", "B2", std::string("A1")}}),
         "validation.range_start_after_end", InteropErrorKind::Validation},
    };
    for (const Case& c : cases) {
        // A new session for each case keeps one refusal from hiding what another left behind.
        SessionState state = session_with_cells();
        auto earlier = calculation::CancellationToken::create();
        // Registering id 1 moves the next id to 2. Finding 2 again after the refusal means that no
        // id was used up, and the earlier request must still be registered and running.
        register_request(state, 1, earlier);
        auto plan =
            begin_targeted_calculation(state, c.request, calculation::CancellationToken::create());
        ASSERT_FALSE(plan.has_value()) << c.why;
        EXPECT_EQ(plan.error().code, c.code) << c.why;
        EXPECT_EQ(plan.error().kind, c.kind) << c.why;
        EXPECT_EQ(state.next_request_id, 2u) << c.why;
        EXPECT_EQ(state.calculation_token, earlier) << c.why;
        EXPECT_FALSE(earlier->is_cancelled()) << c.why;
    }
}

TEST(ServiceTargets, ResultCellsInSheetOrderWithoutRepeats) {
    SessionState state = session_with_cells();
    // B1 is asked for twice, once inside A1:B1 and once alone, and comes back once, so there are
    // three cells and not four. Sheet1 comes first although the other sheet was requested first.
    auto result = calculate(state, request_of({{"other", "A1", std::nullopt},
                                               {"Sheet1", "A1", std::string("B1")},
                                               {"SHEET1", "B1", std::nullopt}}));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_EQ(result->cells.size(), 3u);
    EXPECT_EQ(result->cells[0].cell.sheet_name, "Sheet1");
    EXPECT_EQ(result->cells[0].cell.address, "A1");
    // B1 is 21 and the formula doubles it, giving 42.
    EXPECT_EQ(result->cells[0].result, calculated_result_to_dto(workbook::CellValue::number(42)));
    EXPECT_EQ(result->cells[1].cell.address, "B1");
    EXPECT_EQ(result->cells[2].cell.sheet_name, "Other");
    EXPECT_EQ(result->cells[2].result, calculated_result_to_dto(workbook::CellValue::number(7)));
    // Only A1 holds a formula; the other two cells are plain values and do not count as evaluated.
    EXPECT_EQ(result->evaluated_count, 1u);
    EXPECT_EQ(result->limits, TargetCalculationLimitsDto{});
    EXPECT_FALSE(calculation_active(state));
    EXPECT_FALSE(state.session.installed_calculation);  // nothing is installed
}

TEST(ServiceTargets, TheFinishRefusesAMovedOrSupersededRequest) {
    const auto request = request_of({{"Sheet1", "A1", std::nullopt}});
    {  // an edit installed while evaluating
        SessionState state = session_with_cells();
        auto plan =
            begin_targeted_calculation(state, request, calculation::CancellationToken::create());
        ASSERT_TRUE(plan.has_value());
        auto run = evaluate_target_request(std::move(*plan));
        ASSERT_TRUE(run.has_value());
        // A copy with the same content is enough to make the result stale, so the finish does not
        // compare cells to decide whether the draft has moved.
        auto edited =
            std::make_shared<const workbook::WorkbookModel>(*state.session.draft.workbook);
        state.session.draft.workbook = edited;
        auto finished = finish_targeted_calculation(state, std::move(*run));
        ASSERT_FALSE(finished.has_value());
        EXPECT_EQ(finished.error().code, "calculation.target.stale_result");
        EXPECT_EQ(finished.error().kind, InteropErrorKind::State);
        EXPECT_EQ(state.session.draft.workbook, edited);  // the edit stays
        // A stale finish still releases its own token, so the caller has nothing left to clear.
        EXPECT_FALSE(calculation_active(state));
    }
    {  // superseded by a newer request after evaluating
        SessionState state = session_with_cells();
        auto plan =
            begin_targeted_calculation(state, request, calculation::CancellationToken::create());
        ASSERT_TRUE(plan.has_value());
        auto run = evaluate_target_request(std::move(*plan));
        ASSERT_TRUE(run.has_value());
        // The first run has already succeeded when the newer request begins, so evaluation can no
        // longer notice the change. It is the finish that has to refuse the older result.
        auto newer =
            begin_targeted_calculation(state, request, calculation::CancellationToken::create());
        ASSERT_TRUE(newer.has_value());
        auto finished = finish_targeted_calculation(state, std::move(*run));
        ASSERT_FALSE(finished.has_value());
        EXPECT_EQ(finished.error().code, "session.cancelled");
        EXPECT_TRUE(calculation_active(state));  // the newer request's token stays
    }
    {  // cancelled while evaluating
        SessionState state = session_with_cells();
        auto plan =
            begin_targeted_calculation(state, request, calculation::CancellationToken::create());
        ASSERT_TRUE(plan.has_value());
        const std::uint64_t id = plan->request_id;
        // Cancels before the evaluation starts. The plan carries the token with it, so the
        // evaluation sees the cancellation without access to the session.
        ASSERT_TRUE(cancel_active_calculation(state));
        auto run = evaluate_target_request(std::move(*plan));
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(run.error().code, "calculation.target.cancelled");
        EXPECT_EQ(run.error().kind, InteropErrorKind::State);
        // Cancelling does not end the registration and no finish will follow, so it is cleared
        // here with the id saved before the plan was moved.
        clear_finished_calculation(state, id);
        EXPECT_FALSE(calculation_active(state));
    }
}

}  // namespace
}  // namespace gridmint::interop::service
