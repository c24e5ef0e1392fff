/*
 * Follows a preview transaction through its whole life with a fake runner in place of the
 * evaluator, so that work counts and failures can be dictated. A batch is begun against a session,
 * planned into a report with a candidate calculation, and then committed, discarded or found
 * stale. Planning leaves the session alone; a commit moves the candidate into it and ends the
 * transaction. Tests of failure check both sides: what the transaction still holds and whether the
 * session kept its revision.
 */
#include <gtest/gtest.h>

#include <limits>

#include "calculation/session/transaction/cursor.hpp"
#include "calculation/session/transaction/preview_fixtures.hpp"

namespace {

using namespace gridmint::calculation::session::transaction;
using namespace gridmint::calculation::session::transaction::testing;
using gridmint::calculation::CalculationOptions;
using gridmint::calculation::CancellationCheck;
using gridmint::calculation::CancellationToken;
using gridmint::calculation::UnavailableReason;
using gridmint::calculation::pipeline::CalculationSession;
using gridmint::calculation::pipeline::SessionErrorKind;
using gridmint::calculation::store::CellKey;

// Plans with the given runner and throws on failure, for tests in which planning has to succeed.
// Tests that expect an error call plan_transaction_cursor themselves.
WorkbookTransaction plan(PreparedTransaction prepared, FakeRunner& runner) {
    // The runner goes in by reference, so its settings and its run count stay on the caller's
    // object; a copy would hide the count from the test.
    auto transaction = plan_transaction_cursor(std::move(prepared), std::ref(runner));
    if (!transaction) throw std::runtime_error(std::string(transaction.error().text()));
    return std::move(*transaction);
}

// Works for a section of any kind, since every detail type carries its cell. The order of the
// section is kept.
std::vector<CellKey> cells_of(const std::vector<TransactionDetail>& section) {
    std::vector<CellKey> cells;
    for (const TransactionDetail& entry : section)
        cells.push_back(std::visit([](const auto& detail) { return detail.cell; }, entry));
    return cells;
}

// The cell must be present and hold a calculated value: the optional is not checked here, and
// std::get throws for an unavailable result.
double number_of(const std::optional<gridmint::calculation::store::CalculatedCell>& cell) {
    return std::get<gridmint::workbook::CellValue>(cell->result).as_number();
}

// Commits a preview of a session that was never calculated, then previews again to show that the
// commit left a calculation the next plan can build on.
TEST(PreviewTransaction, PreviewThenCommitInstallsLikeACalculation) {
    FakeRunner runner;
    CalculationSession session = preview_session();
    // The first argument of set_number is the column, so this writes 5 into A1.
    WorkbookTransaction transaction = plan(begin(session, {set_number(1, 5)}), runner);

    const TransactionSummary& summary = transaction.summary;
    EXPECT_EQ(summary.install_delta_basis_reasons,
              std::vector{InstallBasisReason::NoInstalledCalculation});
    EXPECT_TRUE(summary.install_delta_basis_differs_from_preview_base);
    EXPECT_FALSE(summary.base_calculation_reused);
    EXPECT_EQ(summary.result_revision, 2u);
    // B1 goes from 2 to 6 and C1 from 4 to 12; never calculated, so the install delta
    // lists every candidate result.
    const auto& results = transaction.section(TransactionSection::PreviewResults);
    // Keys read as sheet id, row, column, so these are B1 and C1 on sheet 1.
    ASSERT_EQ(cells_of(results), (std::vector<CellKey>{{1, 1, 2}, {1, 1, 3}}));
    EXPECT_EQ(number_of(std::get<PreviewResultDetail>(results[0]).previous), 2);
    EXPECT_EQ(number_of(std::get<PreviewResultDetail>(results[0]).result), 6);
    EXPECT_EQ(number_of(std::get<PreviewResultDetail>(results[1]).result), 12);
    EXPECT_EQ(cells_of(transaction.section(TransactionSection::InstallResults)),
              (std::vector<CellKey>{{1, 1, 2}, {1, 1, 3}}));
    // The counts are indexed by the section's enum value and must agree with the length of the
    // stored section.
    EXPECT_EQ(
        transaction.detail_counts[static_cast<std::size_t>(TransactionSection::PreviewResults)],
        2u);

    const std::uint64_t cursor_before = session.calculation_cursor;
    auto committed = install_transaction(session, transaction, CancellationCheck::never());
    ASSERT_TRUE(committed) << committed.error().text();
    // A commit uses the transaction up: the candidate and the detail sections are gone, while the
    // summary stays readable for the lines below.
    EXPECT_EQ(transaction.state, TransactionState::Installed);
    EXPECT_FALSE(transaction.candidate);
    EXPECT_TRUE(transaction.section(TransactionSection::PreviewResults).empty());
    EXPECT_EQ(session.revision(), summary.result_revision);
    EXPECT_EQ(session.calculation_cursor, cursor_before + 1);
    ASSERT_EQ(session.delta_history.size(), 1u);
    // The delta is filed under the cursor it starts from, the value before the commit, and not
    // under the advanced one.
    EXPECT_EQ(session.delta_history.newest().cursor, cursor_before);
    EXPECT_EQ(session.delta_history.newest(), committed->calculation_delta);
    EXPECT_EQ(committed->calculation_delta.changed_cells.size(), 2u);
    EXPECT_EQ(committed->edit.result_revision, 2u);
    // Nothing may be left dirty, or the next calculation would repeat work the commit has just
    // installed.
    EXPECT_TRUE(session.dirty_cells.empty());
    EXPECT_FALSE(session.topology_changed);

    // The installed calculation now is the base of the next preview exactly.
    WorkbookTransaction next = plan(begin(session, {set_number(1, 6)}), runner);
    EXPECT_TRUE(next.summary.base_calculation_reused);
    EXPECT_TRUE(next.summary.install_delta_basis_reasons.empty());
    EXPECT_FALSE(next.summary.install_delta_basis_differs_from_preview_base);
    EXPECT_EQ(next.summary.impact_coverage, ImpactCoverage::Exact);
    EXPECT_EQ(cells_of(next.section(TransactionSection::Affected)),
              (std::vector<CellKey>{{1, 1, 2}, {1, 1, 3}}));
    // Index 1 is C1, which reads A1 through B1.
    EXPECT_EQ(std::get<AffectedDetail>(next.section(TransactionSection::Affected)[1]).cause,
              AffectedCause::Transitive);
    EXPECT_NE(next.report_identity, transaction.report_identity);
}

// An issue is a change in whether, or why, a result is unavailable. The six edits cover a plain
// value, an error value and an unavailable result, before and after.
TEST(PreviewTransaction, IssuesFollowTheUnavailableResults) {
    FakeRunner runner;
    // D1 .. I1, each changed by the batch below.
    CalculationSession session = preview_session({"7", "7", "BAD(", "BAD(", "BAD(", "1/0"});
    // Without this calculation there would be no installed results to compare with; the base here
    // holds parse errors in F1, G1 and H1 and #DIV/0! in I1.
    calculate(session, runner);
    // The numbers are columns, 4 for D1 to 9 for I1. In this fixture "BAD(" gives a parse error
    // and "CIRC" a circular reference.
    WorkbookTransaction transaction = plan(
        begin(session, {set_formula(4, "1/0"), set_formula(5, "BAD("), set_formula(6, "8"),
                        set_formula(7, "CIRC"), set_formula(8, "BAD("), set_formula(9, "CIRC")}),
        runner);
    // The expected issues in column order. I1 counts as introduced with no previous reason,
    // because the #DIV/0! it showed before is a calculated value and not an unavailable result.
    struct Expected {
        std::uint32_t column;
        IssueChange change;
        std::optional<UnavailableReason> previous, current;
    } expected[] = {
        // D1 7 -> #DIV/0!: a changed result, not an issue.
        {5, IssueChange::Introduced, std::nullopt, UnavailableReason::ParseError},
        {6, IssueChange::Resolved, UnavailableReason::ParseError, std::nullopt},
        {7, IssueChange::Changed, UnavailableReason::ParseError,
         UnavailableReason::CircularReference},
        // H1 stays the same parse error: neither a result nor an issue.
        {9, IssueChange::Introduced, std::nullopt, UnavailableReason::CircularReference},
    };
    const auto& issues = transaction.section(TransactionSection::PreviewIssues);
    // An assertion, not an expectation, because the loop indexes the expected array by the
    // position of the issue.
    ASSERT_EQ(issues.size(), std::size(expected));
    for (std::size_t i = 0; i < issues.size(); ++i) {
        const auto& issue = std::get<PreviewIssueDetail>(issues[i]);
        EXPECT_EQ(issue.cell.column, expected[i].column);
        EXPECT_EQ(issue.change, expected[i].change) << issue.cell.column;
        // A side without an issue maps to an empty optional, so one comparison checks both
        // presence and reason.
        EXPECT_EQ(issue.previous ? std::optional(issue.previous->reason()) : std::nullopt,
                  expected[i].previous);
        EXPECT_EQ(issue.current ? std::optional(issue.current->reason()) : std::nullopt,
                  expected[i].current);
    }
    // G1 is a changed result too, as its reason differs, while H1 in column 8 is missing because
    // it shows the same parse error as before.
    EXPECT_EQ(cells_of(transaction.section(TransactionSection::PreviewResults)),
              (std::vector<CellKey>{{1, 1, 4}, {1, 1, 5}, {1, 1, 6}, {1, 1, 7}, {1, 1, 9}}));
    // Introduced are E1 and I1, resolved is F1 and changed is G1.
    EXPECT_EQ(transaction.summary.introduced_issue_count, 2u);
    EXPECT_EQ(transaction.summary.resolved_issue_count, 1u);
    EXPECT_EQ(transaction.summary.changed_issue_count, 1u);
}

// Adding a sheet touches no formula, yet it changes the topology, so the affected set falls back
// to all formulas.
TEST(PreviewTransaction, TopologyChangesMakeTheImpactConservative) {
    FakeRunner runner;
    CalculationSession session = preview_session({"7"});
    calculate(session, runner);
    WorkbookTransaction transaction =
        plan(begin(session, {gridmint::draft::batch::op::AddSheet{"Other", "other"}}), runner);
    EXPECT_EQ(transaction.summary.impact_coverage, ImpactCoverage::ConservativeFull);
    EXPECT_EQ(transaction.summary.direct_affected_count, 0u);
    EXPECT_EQ(transaction.summary.transitive_affected_count, 0u);
    // The three are B1, C1 and the extra formula in D1.
    EXPECT_EQ(transaction.summary.conservative_affected_count, 3u);
    for (const TransactionDetail& entry : transaction.section(TransactionSection::Affected))
        EXPECT_EQ(std::get<AffectedDetail>(entry).cause, AffectedCause::Conservative);
    // Nothing changes value: the preview delta is empty, the install delta too.
    EXPECT_TRUE(transaction.section(TransactionSection::PreviewResults).empty());
    EXPECT_EQ(transaction.summary.preview_changed_count + transaction.summary.preview_removed_count,
              0u);
    EXPECT_EQ(transaction.summary.install_delta_count, 0u);
}

// Checks the limits one at a time. The session is never calculated, so planning runs the
// calculation twice, for the base and for the candidate, and the totals below add up both runs.
TEST(PreviewTransaction, EachBudgetFailsWithItsDetail) {
    struct Case {
        const char* name;
        // Formulas placed from D1 onwards, beside B1 and C1, which the fixture always has.
        std::vector<std::string> extra;
        // Runs between begin and plan, to lower one limit or to set what the fake runner reports.
        std::function<void(PreparedTransaction&, FakeRunner&)> tighten;
        SessionErrorKind kind;
        // Compared as a whole, so the counts are pinned too. For "both deltas", 2 preview and 2
        // install cells make 4, over the limit of 3, though each delta alone would fit.
        std::string detail;
    } cases[] = {
        {"planned",
         {},
         [](auto& p, auto&) { p.limits.max_evaluated_cells = 3; },
         SessionErrorKind::EvaluationLimitExceeded,
         "transaction_planned=4, limit=3"},
        // Base: 4 formulas evaluated; candidate: 2 planned, 4 evaluated.
        {"evaluated",
         {"7", "7"},
         [](auto& p, auto& r) {
             // Planning counts 4 + 2 = 6, which fits in 7, so it is the evaluated total of 4 + 4 =
             // 8 that crosses the limit.
             p.limits.max_evaluated_cells = 7;
             r.evaluate_every_formula = true;
         },
         SessionErrorKind::EvaluationLimitExceeded,
         "transaction_evaluated=8, limit=7"},
        {"parsed",
         {},
         [](auto& p, auto& r) {
             // Two runs of 5 parses make 10. The 4 planned cells stay under 9, so the earlier
             // limit does not fire first.
             p.limits.max_evaluated_cells = 9;
             r.parsed_per_run = 5;
         },
         SessionErrorKind::EvaluationLimitExceeded,
         "transaction_parsed=10, limit=9"},
        {"iterations",
         {},
         [](auto& p, auto& r) {
             // One run of 10 iterations fits in 15; the two together make 20. This shows that the
             // limit covers the whole transaction.
             p.requested_options.limits.max_function_iterations = 15;
             r.function_iterations_per_run = 10;
         },
         SessionErrorKind::TransactionResourceLimitExceeded,
         "function_iterations=20, limit=15"},
        {"reference cells",
         {},
         [](auto& p, auto& r) {
             // Again one run fits, 3 against 5, and the sum of 6 does not.
             p.requested_options.limits.max_array_cells = 5;
             r.reference_cells_per_run = 3;
         },
         SessionErrorKind::TransactionResourceLimitExceeded,
         "reference_cells=6, limit=5"},
        {"phase",
         {"LIMIT"},
         [](auto&, auto&) {},
         SessionErrorKind::TransactionResourceLimitExceeded,
         "phase=base, cell=1:D1, calculation_detail=max_function_iterations"},
        {"one delta",
         {},
         [](auto& p, auto&) { p.limits.max_delta_cells = 1; },
         SessionErrorKind::DeltaLimitExceeded,
         "cells=2, limit=1"},
        {"both deltas",
         {},
         [](auto& p, auto&) { p.limits.max_delta_cells = 3; },
         SessionErrorKind::DeltaLimitExceeded,
         "transaction_cells=4, limit=3"},
        // preview_results 2, issues 0, affected 2 (B1 direct, C1 transitive), then
        // evaluated 2 crosses 5.
        {"items",
         {},
         [](auto& p, auto&) { p.limits.max_transaction_detail_items = 5; },
         SessionErrorKind::TransactionDetailLimitExceeded,
         "items=6, limit=5"},
    };
    for (const Case& c : cases) {
        FakeRunner runner;
        // A new session for each case keeps it uncalculated, so the base run takes place and is
        // counted. In the "phase" case the formula LIMIT lands in D1, the cell its detail names.
        CalculationSession session = preview_session(c.extra);
        PreparedTransaction prepared = begin(session, {set_number(1, 5)});
        // The limits travel with the prepared transaction, so they have to be changed before it is
        // moved into planning.
        c.tighten(prepared, runner);
        auto transaction = plan_transaction_cursor(std::move(prepared), std::ref(runner));
        ASSERT_FALSE(transaction) << c.name;
        EXPECT_EQ(transaction.error().kind(), c.kind) << c.name;
        EXPECT_EQ(transaction.error().detail(), c.detail) << c.name;
    }
}

// A transaction is valid for the exact session state it was planned on. Revision, installed
// calculation and installed options are moved one at a time, and each move alone has to make it
// stale.
TEST(PreviewTransaction, AMovedSessionMakesTheTransactionStale) {
    FakeRunner runner;
    struct Case {
        const char* name;
        std::function<void(CalculationSession&)> move;
    } cases[] = {
        {"an edit installed",
         [](CalculationSession& s) {
             auto applied = gridmint::calculation::pipeline::apply_edit_batch_uncancellable(
                 s, s.revision(), {set_number(1, 9)});
             // ASSERT_TRUE returns from the function it stands in, here the lambda, so a failure
             // is recorded but the loop below carries on.
             ASSERT_TRUE(
                 gridmint::calculation::pipeline::install_edit_outcome(s, std::move(*applied)));
         }},
        {"an equal calculation installed again",
         [](CalculationSession& s) {
             // The copy holds equal results in a new object. That this counts as a move shows that
             // the calculation is compared by identity, not by content.
             auto copy = std::make_shared<gridmint::calculation::store::CalculationStore>(
                 *s.installed_calculation);
             s.installed_calculation = std::move(copy);
         }},
        {"other installed options",
         [](CalculationSession& s) {
             CalculationOptions other;
             // One differing option is enough, even though no formula or value has changed.
             other.today_serial = 45000;
             s.installed_options = other;
         }},
    };
    for (const Case& c : cases) {
        CalculationSession session = preview_session();
        calculate(session, runner);
        WorkbookTransaction transaction = plan(begin(session, {set_number(1, 5)}), runner);
        // Passing the check first proves that the move is what makes the second check fail.
        ASSERT_TRUE(check_transaction_current(session, transaction)) << c.name;
        c.move(session);
        // The check does more than report: on a mismatch it marks the transaction stale and
        // releases the candidate.
        auto checked = check_transaction_current(session, transaction);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().kind(), SessionErrorKind::StaleResult) << c.name;
        EXPECT_FALSE(checked.error().detail()) << c.name;
        EXPECT_EQ(transaction.state, TransactionState::Stale) << c.name;
        EXPECT_FALSE(transaction.candidate) << c.name;
        // The transaction has already ended, so the commit is refused as consumed, not as stale a
        // second time.
        auto commit = install_transaction(session, transaction, CancellationCheck::never());
        ASSERT_FALSE(commit) << c.name;
        EXPECT_EQ(commit.error().kind(), SessionErrorKind::TransactionConsumed) << c.name;
    }
}

// Cancelling in the middle of a commit must change nothing on either side, so that the caller can
// simply try again.
TEST(PreviewTransaction, AFailedCommitLeavesTheTransactionOpenAndTheSessionUntouched) {
    FakeRunner runner;
    CalculationSession session = preview_session();
    calculate(session, runner);
    WorkbookTransaction transaction = plan(begin(session, {set_number(1, 5)}), runner);
    const auto revision = session.revision();
    // Holding the shared pointer keeps the old calculation alive, so the later comparison really
    // tests for the same object.
    const auto installed = session.installed_calculation;

    // A check that lets validation pass and fires during the delta copy.
    int polls = 0;
    // The first poll gives 1 > 1, which is false, and the second gives 2 > 1, so the check fires
    // from the second poll on.
    auto fires_late = [&] { return ++polls > 1; };
    auto failed = install_transaction(session, transaction, CancellationCheck::from(fires_late));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), SessionErrorKind::Cancelled);
    EXPECT_EQ(transaction.state, TransactionState::Open);
    ASSERT_TRUE(transaction.candidate);
    // The install results must still be there, as the retry below needs them.
    EXPECT_FALSE(transaction.section(TransactionSection::InstallResults).empty());
    EXPECT_EQ(session.revision(), revision);
    EXPECT_EQ(session.installed_calculation, installed);
    EXPECT_TRUE(session.delta_history.empty());
    // Still usable: pages read and the commit goes through.
    EXPECT_TRUE(
        open_transaction_cursor(transaction, TransactionSection::PreviewResults, std::nullopt, 0));
    // The same transaction commits without being planned again.
    auto committed = install_transaction(session, transaction, CancellationCheck::never());
    ASSERT_TRUE(committed) << committed.error().text();
    EXPECT_EQ(session.revision(), transaction.result_revision);
}

// A commit advances the calculation cursor by one. At the largest 64-bit value that step would
// wrap to zero, so the commit is refused.
TEST(PreviewTransaction, AnExhaustedCalculationCursorRefusesTheCommitAndKeepsTheTransaction) {
    FakeRunner runner;
    CalculationSession session = preview_session();
    // Set before planning, which still succeeds; the cursor matters when the commit is made.
    session.calculation_cursor = std::numeric_limits<std::uint64_t>::max();
    WorkbookTransaction transaction = plan(begin(session, {set_number(1, 5)}), runner);
    auto failed = install_transaction(session, transaction, CancellationCheck::never());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), SessionErrorKind::DeltaLimitExceeded);
    // No detail here, unlike the delta limits in the budget test, which report a count and a
    // limit.
    EXPECT_FALSE(failed.error().detail());
    EXPECT_EQ(transaction.state, TransactionState::Open);
    EXPECT_TRUE(transaction.candidate);
    EXPECT_EQ(session.revision(), 1u);
}

// Discarding releases the candidate and all sections, and a second discard is an error rather than
// a silent success.
TEST(PreviewTransaction, DiscardEndsTheTransactionOnce) {
    FakeRunner runner;
    CalculationSession session = preview_session();
    WorkbookTransaction transaction = plan(begin(session, {set_number(1, 5)}), runner);
    ASSERT_TRUE(discard_transaction(transaction));
    EXPECT_EQ(transaction.state, TransactionState::Discarded);
    EXPECT_FALSE(transaction.candidate);
    for (const auto& section : transaction.sections) EXPECT_TRUE(section.empty());
    auto again = discard_transaction(transaction);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), SessionErrorKind::TransactionConsumed);
    EXPECT_EQ(session.revision(), 1u);
}

// Covers a wrong revision and a cancelled token at begin, then a token cancelled between begin and
// plan.
TEST(PreviewTransaction, BeginPassesBatchErrorsAndCancellationThrough) {
    CalculationSession session = preview_session();
    // The session is at revision 1 and the caller claims 4; both numbers must appear in the
    // detail.
    auto stale = begin_preview_transaction(session, 4, {set_number(1, 5)},
                                           gridmint::calculation::pipeline::RecalculationMode::Auto,
                                           {}, CancellationToken::create());
    ASSERT_FALSE(stale);
    // The error of begin is a variant, so the session error has to be picked out; std::get throws
    // if another kind came back.
    const auto& error = std::get<gridmint::calculation::pipeline::SessionError>(stale.error());
    EXPECT_EQ(error.kind(), SessionErrorKind::RevisionMismatch);
    EXPECT_EQ(error.detail(), "expected=4, current=1");

    auto token = CancellationToken::create();
    // Cancelled before the call, so begin itself has to notice it.
    token->cancel();
    auto cancelled = begin_preview_transaction(
        session, 1, {set_number(1, 5)}, gridmint::calculation::pipeline::RecalculationMode::Auto,
        {}, token);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(std::get<gridmint::calculation::pipeline::SessionError>(cancelled.error()).kind(),
              SessionErrorKind::Cancelled);

    // A cancelled report build fails as cancelled, leaving the session as it was.
    FakeRunner runner;
    PreparedTransaction prepared = begin(session, {set_number(1, 5)});
    // The token is carried inside the prepared transaction, which lets a caller stop the planning
    // stage after begin has succeeded.
    prepared.token->cancel();
    auto report = plan_transaction_cursor(std::move(prepared), std::ref(runner));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), SessionErrorKind::Cancelled);
    // Zero runs show that the token is looked at before the first calculation starts.
    EXPECT_EQ(runner.runs, 0);
    EXPECT_EQ(session.revision(), 1u);
}

}  // namespace
