/*
 * Takes a targeted calculation through prepare, compute and accept on a small session, and checks
 * when installed results are reused, when formulas are evaluated and when a finished result is
 * turned away. The helper compute joins the first two steps and leaves accept to the test, so that
 * the session or the token can be changed in between. The last test calls the evaluator directly
 * to see the reason stored for each cell that has no value.
 */
#include "calculation/session/targeted.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../eval/eval_fixtures.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::session;
using namespace gridmint::calculation::eval::testing;
using gridmint::workbook::CellValue;
using Kind = TargetCalculationErrorKind;

const TargetCalculationLimits kLimits{10, 100, 100};

// A session over A1 = B1 * 2, B1 = 21, C1 = 5 (a constant), with an installed calculation
// that holds A1 and B1 when `install` is set.
pipeline::CalculationSession session_over(bool install,
                                          const CalculationOptions& installed_options = {}) {
    auto session = pipeline::CalculationSession::new_empty();
    session.draft.workbook = std::make_shared<const gridmint::workbook::WorkbookModel>(
        build_book({formula("A1", "B1*2"), formula("B1", "21"), value("C1", 5)}));
    if (install) {
        // Keys are sheet, row and column, so {1, 1, 2} is B1. C1 is left out because it is a
        // constant and has no calculated result.
        store::CellMap<store::CalculatedResult> formulas = {{{1, 1, 1}, CellValue::number(42)},
                                                            {{1, 1, 2}, CellValue::number(21)}};
        store::CellMap<store::CalculatedCell> cells;
        // The cells are copied from formulas, so this loop has to run before formulas is moved
        // into the store.
        for (const auto& [key, result] : formulas)
            cells.emplace(key, store::CalculatedCell::direct(result));
        auto installed = store::assemble_calculation_store(
            std::move(formulas), std::move(cells), {}, *session.draft.workbook, installed_options,
            CancellationCheck::never());
        session.installed_calculation = *installed;
        // The options are kept beside the calculation because reuse depends on them: a request
        // with other options evaluates again.
        session.installed_options = installed_options;
    }
    return session;
}

// The default token is fresh and known to nobody else, so such a call cannot be cancelled from
// outside. Tests that cancel pass their own token and keep a share of it.
std::expected<ComputedTargetedCalculation, Kind> compute(
    const pipeline::CalculationSession& session, const CalculationOptions& options,
    CancellationTokenRef token = CancellationToken::create()) {
    const std::vector<RequestedTarget> targets = {{1, 1, 1, 1, 4}};  // A1:D1
    auto prepared =
        prepare_targeted_calculation(session, targets, options, kLimits, std::move(token));
    // An error from preparation is passed on unchanged, so the caller reads the outcome of both
    // steps from one expected.
    if (!prepared) return std::unexpected(prepared.error());
    return compute_target_results(std::move(*prepared));
}

TEST(SessionTargets, ACurrentInstalledCalculationIsReadNotEvaluated) {
    // The request uses default options, the same as those stored with the installed calculation,
    // which is what lets A1 and B1 be read from it.
    auto session = session_over(true);
    auto computed = compute(session, {});
    ASSERT_TRUE(computed.has_value());
    const TargetedResult& result = computed->result;
    EXPECT_EQ(result.evaluated_count, 0u);
    EXPECT_EQ(result.parsed_formula_count, 0u);
    EXPECT_EQ(result.reused_count, 2u);  // A1 and B1 hold calculated results
    EXPECT_EQ(result.cells.at({1, 1, 1}), store::CalculatedResult{CellValue::number(42)});
    // The constant C1 and the empty D1 are in the result too, D1 as a blank value, but they do not
    // count as reused: four cells, reused_count 2.
    EXPECT_EQ(result.cells.at({1, 1, 3}), store::CalculatedResult{CellValue::number(5)});
    EXPECT_EQ(result.cells.at({1, 1, 4}), store::CalculatedResult{CellValue()});
    // A result that is wholly read from the installed calculation carries that calculation's
    // fingerprint.
    EXPECT_EQ(result.semantic_fingerprint,
              session.installed_calculation->semantic_fingerprint.digest);
    auto accepted = accept_targeted_result(session, std::move(*computed));
    ASSERT_TRUE(accepted.has_value());
}

TEST(SessionTargets, OtherOptionsOrNoInstalledCalculationEvaluate) {
    // Neither formula reads today's date or makes text, yet both changed options rule out reuse.
    // The options decide as a whole, not by what the formulas happen to use.
    CalculationOptions today;
    today.today_serial = 45000;
    CalculationOptions tighter;
    tighter.limits.max_text_bytes = 10;
    for (const auto& [session, options] :
         {std::pair{session_over(false), CalculationOptions{}},
          std::pair{session_over(true), today}, std::pair{session_over(true), tighter}}) {
        auto computed = compute(session, options);
        ASSERT_TRUE(computed.has_value());
        EXPECT_EQ(computed->result.reused_count, 0u);
        // Both formulas are evaluated: B1 gives 21 and A1 gives 21 * 2 = 42, the same value that
        // the installed calculation holds.
        EXPECT_EQ(computed->result.evaluated_count, 2u);
        EXPECT_EQ(computed->result.cells.at({1, 1, 1}),
                  store::CalculatedResult{CellValue::number(42)});
    }
}

// Each block starts from a computed result and changes one thing before accept, so the error can
// be traced to that change alone.
TEST(SessionTargets, TheFinishRefusesAMovedSession) {
    {  // an edit installed another workbook snapshot (same content, another object)
        auto session = session_over(false);
        auto computed = compute(session, {});
        ASSERT_TRUE(computed.has_value());
        // Copying the model keeps every cell but makes a new object. The refusal therefore rests
        // on which snapshot is held, not on its contents.
        session.draft.workbook =
            std::make_shared<const gridmint::workbook::WorkbookModel>(*session.draft.workbook);
        auto accepted = accept_targeted_result(session, std::move(*computed));
        ASSERT_FALSE(accepted.has_value());
        EXPECT_EQ(accepted.error(), Kind::StaleResult);
    }
    {  // a calculation was installed meanwhile
        auto session = session_over(false);
        auto computed = compute(session, {});
        ASSERT_TRUE(computed.has_value());
        // Raising the cursor alone is enough, with the workbook and the installed calculation left
        // untouched.
        ++session.calculation_cursor;
        EXPECT_EQ(accept_targeted_result(session, std::move(*computed)).error(), Kind::StaleResult);
    }
    {  // cancelled after computing
        auto session = session_over(false);
        auto token = CancellationToken::create();
        auto computed = compute(session, {}, token);
        ASSERT_TRUE(computed.has_value());
        // The token is not an argument of accept; the computed result carries it along, so a late
        // cancel is still seen there.
        token->cancel();
        EXPECT_EQ(accept_targeted_result(session, std::move(*computed)).error(), Kind::Cancelled);
    }
}

TEST(SessionTargets, PreparationValidatesAndCancelledComputationFails) {
    auto session = session_over(true);
    // An empty target list is an error even where an installed calculation exists, not a request
    // with an empty answer.
    EXPECT_EQ(
        prepare_targeted_calculation(session, {}, {}, kLimits, CancellationToken::create()).error(),
        Kind::EmptyTargets);
    auto token = CancellationToken::create();
    auto prepared = prepare_targeted_calculation(
        session, std::vector<RequestedTarget>{{1, 1, 1, 1, 1}}, {}, kLimits, token);
    ASSERT_TRUE(prepared.has_value());
    // Preparation has succeeded with a live token, so the error below has to come from the compute
    // step, and that although A1 could be read from the installed calculation.
    token->cancel();
    EXPECT_EQ(compute_target_results(std::move(*prepared)).error(), Kind::Cancelled);
}

TEST(SessionTargets, PerCellReasons) {
    CalculationOptions options;
    // SEQUENCE(3,3) needs 9 cells against a limit of 4, so A1 has no value. A2 reads A1 and takes
    // over its reason together with the detail "max_array_cells".
    options.limits.max_array_cells = 4;
    auto model = build_book({formula("A1", "SEQUENCE(3,3)"), formula("A2", "A1+1"),
                             formula("A3", "1+"), formula("A4", "TODAY()")});
    auto token = CancellationToken::create();
    auto result =
        eval::targeted::evaluate_targets(model, {{1, 1, 1}, {1, 2, 1}, {1, 3, 1}, {1, 4, 1}},
                                         options, kLimits, *token, evaluate_target_cell);
    // The call as a whole succeeds although none of the four cells gets a value: such failures are
    // stored per cell and do not end the run.
    ASSERT_TRUE(result.has_value());
    // std::get throws when the cell holds a value, so a cell that calculates after all fails the
    // test.
    auto reason = [&](std::uint32_t row) {
        return std::get<store::UnavailableResult>(result->cells.at({1, row, 1}));
    };
    EXPECT_EQ(reason(1), store::UnavailableResult::create(UnavailableReason::ResourceLimitExceeded,
                                                          "max_array_cells"));
    EXPECT_EQ(reason(2), store::UnavailableResult::create(UnavailableReason::ResourceLimitExceeded,
                                                          "max_array_cells"));
    // Only the reason is compared for the broken formula, which leaves its detail open.
    EXPECT_EQ(reason(3).reason(), UnavailableReason::ParseError);
    // The options set no today_serial, and TODAY() is then reported as a missing input instead of
    // reading the clock.
    EXPECT_EQ(reason(4), store::UnavailableResult::create(UnavailableReason::VolatileInputMissing));
}

}  // namespace
