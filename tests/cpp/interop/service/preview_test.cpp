/*
 * Exercises the preview cycle of a session: a batch of edits is calculated as a candidate while
 * the session stays as it was, then committed, discarded, replaced or refused. The tests start
 * from calculated_state, a small sheet of dependent formulas, and mostly go through the preview
 * helper, which chains begin, run and finish. Begin and finish take the SessionState, while run
 * receives only what begin handed over, so two tests change the session between run and finish to
 * see the result refused. The state shared by these steps is the revision, the single preview
 * slot, the registered calculation request and the two identifier counters.
 */
#include "interop/service/preview.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "calculation/pipeline/edit_batch.hpp"
#include "interop/service/calculation.hpp"
#include "interop/service/edit.hpp"
#include "interop/service/query.hpp"

namespace gridmint::interop::service {
namespace {

using V = WritableCellValueDto;
using Section = TransactionSection;

// Joins the code with the detail, when there is one, as "code (detail)". Comparing this text with
// a bare code therefore also checks that the error carries no detail.
std::string error_text(const InteropError& error) {
    return error.code + (error.details.detail ? " (" + *error.details.detail + ")" : "");
}

WorkbookChangeV2Dto number_change(std::string address, double value) {
    return WorkbookChangeV2Dto{
        edit::set_cell_value_change("Sheet1", std::move(address), V{V::Number{value}})};
}

// Takes the same three steps as a preview, but on the session itself: plan, run, install. The plan
// and the run are each moved into the next step, so neither can be used twice, and the first
// failure is returned without trying the later steps.
std::expected<void, InteropError> calculate_now(SessionState& state) {
    auto plan = run_calculation(state, RecalculationMode::Auto, {});
    if (!plan) return std::unexpected(plan.error());
    auto run = run_calculation_plan(std::move(*plan));
    if (!run) return std::unexpected(run.error());
    auto report = install_calculation(state, std::move(*run));
    if (!report) return std::unexpected(report.error());
    return {};
}

// A1 = 1, B1 = A1+1, C1 = B1*2, D1 = A1*10, calculated.
SessionState calculated_state() {
    SessionState state = new_session_state();
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and so
    // compiles only in functions returning void. The calculated values are B1 = 2, C1 = 4 and D1 =
    // 10, which the expectations in the tests rely on.
    EXPECT_TRUE(edit::set_cell_value(state, "Sheet1", "A1", V{V::Number{1}}));
    EXPECT_TRUE(edit::set_formula(state, "Sheet1", "B1", "=A1+1", std::nullopt));
    EXPECT_TRUE(edit::set_formula(state, "Sheet1", "C1", "=B1*2", std::nullopt));
    EXPECT_TRUE(edit::set_formula(state, "Sheet1", "D1", "=A1*10", std::nullopt));
    EXPECT_TRUE(calculate_now(state));
    return state;
}

// The three phases of one preview; a failed run clears its request as the binding does.
std::expected<PreviewChangesDto, InteropError> preview(SessionState& state,
                                                       std::vector<WorkbookChangeV2Dto> changes) {
    // Passing the session's current revision makes the base check succeed; a begin with any other
    // revision is tested separately.
    auto begun = begin_preview_changes(state, state.session.revision(),
                                       EditBatchV2Dto{std::move(changes)}, RecalculationMode::Auto,
                                       {}, calculation::CancellationToken::create());
    if (!begun) return std::unexpected(begun.error());
    // Read before begun is moved into the run, since a failed run returns only an error and the
    // cleanup below needs the id.
    const std::uint64_t request_id = begun->request_id;
    auto run = run_preview_transaction(std::move(*begun));
    if (!run) {
        // Without this the request would stay registered and calculation_active would keep
        // reporting true. A failed finish needs no such call, because finish releases the
        // preview's own request itself.
        clear_finished_calculation(state, request_id);
        return std::unexpected(run.error());
    }
    // Copied before the run is moved into finish, so that the caller still gets the report after
    // the transaction has gone to the session.
    PreviewChangesDto changes_dto = run->changes;
    if (auto finished = finish_preview_changes(state, std::move(*run)); !finished)
        return std::unexpected(finished.error());
    return changes_dto;
}

// A limit of 0 leaves the page size to the query; the tests that use it get all three entries of
// their section on one page.
std::expected<PreviewPageDto, InteropError> page(
    const SessionState& state, std::uint64_t id, Section section,
    std::optional<PreviewCursorDto> cursor = std::nullopt, std::uint32_t limit = 0) {
    return query::preview_page(state, id, section, cursor, limit);
}

// Lists the cells in page order as "Sheet1!B1". The generic lambda is compiled for every
// alternative of the item variant, so each of them must have a cell with a sheet name and an
// address.
std::vector<std::string> addresses(const PreviewPageDto& dto) {
    std::vector<std::string> out;
    for (const PreviewDetailItemDto& item : dto.items)
        out.push_back(std::visit(
            [](const auto& v) { return v.cell.sheet_name + "!" + v.cell.address; }, item.item));
    return out;
}

// Follows one preview from report to commit. A1 goes from 1 to 5, so B1 goes from 2 to 6, C1 from
// 4 to 12 and D1 from 10 to 50, and the report's revision and fingerprints must match what the
// commit then installs.
TEST(PreviewService, PreviewThenCommitInstallsTheCandidateAndAdvancesTheFeed) {
    SessionState state = calculated_state();
    const std::uint64_t revision = state.session.revision();
    const std::uint64_t cursor = state.session.calculation_cursor;

    auto changes = preview(state, {number_change("A1", 5)});
    ASSERT_TRUE(changes) << error_text(changes.error());
    EXPECT_EQ(changes->preview_id, 1u);
    const PreviewReportDto& report = changes->report;
    EXPECT_EQ(report.base_revision, revision);
    EXPECT_EQ(report.result_revision, revision + 1);
    EXPECT_TRUE(report.base_calculation_reused);
    EXPECT_EQ(report.impact_coverage, "exact");
    EXPECT_EQ(report.candidate_requested_mode, "auto");
    EXPECT_EQ(report.candidate_execution_mode, "incremental");
    EXPECT_FALSE(report.install_delta_basis_differs_from_preview_base);
    // The receipt names only the cell that was edited; the three formulas that follow from it are
    // counted in the detail sections below.
    EXPECT_EQ(report.edit_receipt.changed_cells, (std::vector<CellRefDto>{{1, "Sheet1", "A1"}}));
    EXPECT_EQ(report.detail_counts.preview_results, 3u);
    EXPECT_EQ(report.detail_counts.affected, 3u);
    ASSERT_TRUE(state.preview);
    // Finish has released the request, so a published preview does not count as a running
    // calculation.
    EXPECT_FALSE(calculation_active(state));
    // Nothing of the session moved.
    EXPECT_EQ(state.session.revision(), revision);

    auto results = page(state, 1, Section::PreviewResults);
    ASSERT_TRUE(results) << error_text(results.error());
    EXPECT_EQ(results->section, "preview_results");
    EXPECT_EQ(results->total_count, 3u);
    EXPECT_FALSE(results->next_cursor);
    EXPECT_EQ(addresses(*results),
              (std::vector<std::string>{"Sheet1!B1", "Sheet1!C1", "Sheet1!D1"}));
    // The first entry is B1 = A1+1: 1+1 = 2 before the edit and 5+1 = 6 in the candidate.
    const auto& first = std::get<PreviewDetailItemDto::PreviewResult>(results->items[0].item);
    EXPECT_EQ(first.previous_result, CalculatedResultDto{CellValueDto{CellValueDto::Number{2}}});
    EXPECT_EQ(first.result, CalculatedResultDto{CellValueDto{CellValueDto::Number{6}}});
    EXPECT_EQ(first.result_origin->kind, "direct_formula");

    auto commit = edit::commit_preview(state, 1);
    ASSERT_TRUE(commit) << error_text(commit.error());
    EXPECT_EQ(state.session.revision(), report.result_revision);
    EXPECT_EQ(state.session.calculation_cursor, cursor + 1);
    EXPECT_FALSE(state.preview);
    EXPECT_EQ(commit->edit.result_revision, report.result_revision);
    // The delta carries the cursor value from before the commit, while the session has already
    // moved on to cursor + 1.
    EXPECT_EQ(commit->calculation_delta.cursor, cursor);
    EXPECT_EQ(commit->calculation_delta.changed_cells.size(), 3u);
    EXPECT_EQ(commit->base_fingerprint, report.base_fingerprint);
    EXPECT_EQ(commit->result_fingerprint, report.result_fingerprint);
    // The commit is the newest delta of the change feed, and reads see its results.
    auto feed = query::changes_since(state, 0, 0);
    ASSERT_TRUE(feed);
    EXPECT_EQ(calculation_report_to_dto(feed->deltas.back()), commit->calculation_delta);
    // C1 is now (5+1)*2 = 12, read from the session without another calculation.
    EXPECT_EQ(query::read_range(state, {"Sheet1", "C1", "C1"})->cells[0].calculated,
              CalculatedResultDto{CellValueDto{CellValueDto::Number{12}}});

    // The successful commit emptied the slot, so the same id no longer names anything and cannot
    // be applied twice.
    auto again = edit::commit_preview(state, 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "interop.preview.not_found");
}

// The session holds one preview at a time. Publishing id 2 displaces id 1, and from then on
// reading, committing or discarding id 1 gives the same not-found error.
TEST(PreviewService, ASecondPreviewReplacesTheFirstAndDiscardEndsIt) {
    SessionState state = calculated_state();
    ASSERT_TRUE(preview(state, {number_change("A1", 5)}));
    auto second = preview(state, {number_change("A1", 6)});
    ASSERT_TRUE(second) << error_text(second.error());
    EXPECT_EQ(second->preview_id, 2u);

    auto not_found = [](const auto& result) {
        return !result && result.error().code == "interop.preview.not_found";
    };
    EXPECT_TRUE(not_found(page(state, 1, Section::Affected)));
    EXPECT_TRUE(not_found(edit::commit_preview(state, 1)));
    EXPECT_TRUE(not_found(edit::discard_preview(state, 1)));
    // Calls naming the first id leave the second published.
    ASSERT_TRUE(state.preview);
    EXPECT_EQ(state.preview->preview_id, 2u);
    EXPECT_TRUE(page(state, 2, Section::Affected));

    EXPECT_TRUE(edit::discard_preview(state, 2));
    EXPECT_FALSE(state.preview);
    auto twice = edit::discard_preview(state, 2);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().code, "interop.preview.not_found");
    EXPECT_EQ(twice.error().kind, InteropErrorKind::State);
}

// What empties the slot is a change to the session, not the edit call as such. Ids keep counting
// through the test: preview 1 is committed, preview 2 is lost to an edit and the third is lost to
// a calculation.
TEST(PreviewService, EditsDropThePreviewOnlyWhenTheRevisionMoves) {
    SessionState state = calculated_state();
    ASSERT_TRUE(preview(state, {number_change("A1", 5)}));
    // Writing the value A1 already holds changes nothing: the preview stays and commits.
    ASSERT_TRUE(edit::set_cell_value(state, "Sheet1", "A1", V{V::Number{1}}));
    ASSERT_TRUE(state.preview);
    ASSERT_TRUE(edit::commit_preview(state, 1));

    ASSERT_TRUE(preview(state, {number_change("A1", 7)}));
    // A1 holds 5 since the commit above, so writing 2 is a real change and moves the revision.
    ASSERT_TRUE(edit::set_cell_value(state, "Sheet1", "A1", V{V::Number{2}}));
    EXPECT_FALSE(state.preview);
    auto commit = edit::commit_preview(state, 2);
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().code, "interop.preview.not_found");

    ASSERT_TRUE(preview(state, {number_change("A1", 8)}));
    // Installing an ordinary calculation also drops the preview, although no cell is written here.
    ASSERT_TRUE(calculate_now(state));
    EXPECT_FALSE(state.preview);
}

// Covers both moments at which a preview can turn out stale: at finish, before it is published,
// and at commit, afterwards.
TEST(PreviewService, AnEditAfterThePreviewMakesItStale) {
    // An edit installed while the report is built: the finish publishes nothing.
    SessionState state = calculated_state();
    auto begun = begin_preview_changes(
        state, state.session.revision(), EditBatchV2Dto{{number_change("A1", 6)}},
        RecalculationMode::Auto, {}, calculation::CancellationToken::create());
    ASSERT_TRUE(begun);
    auto run = run_preview_transaction(std::move(*begun));
    ASSERT_TRUE(run);
    // No formula reads A2, yet the edit still invalidates the run: staleness does not depend on
    // whether the edited cell affects the result.
    ASSERT_TRUE(edit::set_cell_value(state, "Sheet1", "A2", V{V::Number{3}}));
    auto finished = finish_preview_changes(state, std::move(*run));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().code, "session.stale_result");
    EXPECT_FALSE(state.preview);
    EXPECT_FALSE(calculation_active(state));

    // A session moved under a published preview (here by the session's own edit path, which
    // leaves the slot alone): the commit finds it stale and drops it.
    ASSERT_TRUE(preview(state, {number_change("A1", 7)}));
    auto applied = calculation::pipeline::apply_edit_batch_uncancellable(
        state.session, state.session.revision(),
        {draft::batch::op::SetValue{1, 3, 1, workbook::CellValue::number(4)}});
    ASSERT_TRUE(applied);
    ASSERT_TRUE(calculation::pipeline::install_edit_outcome(state.session, std::move(*applied)));
    ASSERT_TRUE(state.preview);
    // The id is taken from the slot because the begin above already spent one, even though its
    // preview was never published.
    auto commit = edit::commit_preview(state, state.preview->preview_id);
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().code, "session.stale_result");
    EXPECT_FALSE(state.preview);
}

// A commit that fails at installation must leave both sides untouched: the session keeps its
// revision and the preview keeps its slot and its Open state.
TEST(PreviewService, AFailedInstallKeepsTheTransactionPublishedAndOpen) {
    // A calculation cursor that cannot advance refuses the commit after every staleness
    // check passed.
    SessionState state = calculated_state();
    // Set before the preview, which still succeeds because only a commit has to advance the
    // cursor.
    state.session.calculation_cursor = std::numeric_limits<std::uint64_t>::max();
    ASSERT_TRUE(preview(state, {number_change("A1", 5)}));
    const std::uint64_t revision = state.session.revision();

    auto commit = edit::commit_preview(state, 1);
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().code, "session.delta_limit_exceeded");
    ASSERT_TRUE(state.preview);
    EXPECT_EQ(state.preview->preview_id, 1u);
    EXPECT_EQ(state.preview->transaction.state,
              calculation::session::transaction::TransactionState::Open);
    EXPECT_EQ(state.session.revision(), revision);
    // Still usable: its pages read, and it can be committed again or discarded.
    auto results = page(state, 1, Section::PreviewResults);
    ASSERT_TRUE(results) << error_text(results.error());
    EXPECT_EQ(results->items.size(), 3u);
    // Getting the same limit error again, rather than not-found, shows that the first failed
    // commit did not use up the preview.
    EXPECT_EQ(edit::commit_preview(state, 1).error().code, "session.delta_limit_exceeded");
    EXPECT_TRUE(edit::discard_preview(state, 1));
}

// Reads a three-entry section in pages of two, which gives 2 + 1 entries, then presents altered or
// misplaced cursors and limits around the maximum of 1000.
TEST(PreviewService, PagesFollowTheirCursorsAndRefuseForeignOnes) {
    SessionState state = calculated_state();
    ASSERT_TRUE(preview(state, {number_change("A1", 5)}));
    // Three evaluated cells. A page one entry shorter than the section gives two pages.
    auto first = page(state, 1, Section::Evaluated, std::nullopt, 2);
    ASSERT_TRUE(first) << error_text(first.error());
    EXPECT_EQ(addresses(*first), (std::vector<std::string>{"Sheet1!B1", "Sheet1!C1"}));
    EXPECT_EQ(first->total_count, 3u);
    ASSERT_TRUE(first->next_cursor);
    EXPECT_EQ(first->next_cursor->preview_id, 1u);
    const std::string token = first->next_cursor->token;
    ASSERT_EQ(token.size(), 54u);
    auto second = page(state, 1, Section::Evaluated, first->next_cursor, 2);
    ASSERT_TRUE(second) << error_text(second.error());
    EXPECT_EQ(addresses(*second), (std::vector<std::string>{"Sheet1!D1"}));
    EXPECT_FALSE(second->next_cursor);
    // Pages may be read again, in any order.
    EXPECT_EQ(addresses(*page(state, 1, Section::Evaluated, first->next_cursor, 2)),
              addresses(*second));
    // Exactly the section's size: one page.
    EXPECT_FALSE(page(state, 1, Section::Evaluated, std::nullopt, 3)->next_cursor);

    std::string upper = token;
    // The token is lower-case hex. Changing one letter's case keeps its numeric value, so the
    // refusal shows that the spelling itself is checked. A token without letters could not test
    // this, hence the assertion that one was found.
    const std::size_t letter = upper.find_first_of("abcdef");
    ASSERT_NE(letter, std::string::npos);
    upper[letter] = static_cast<char>(upper[letter] - 'a' + 'A');
    std::string section_zero = token;
    // Two hex characters make one byte; the pair at offset 20 holds the section.
    section_zero.replace(20, 2, "00");
    struct Case {
        const char* name;
        std::optional<PreviewCursorDto> cursor;
        Section section;
        std::uint32_t limit;
        std::string error;
    } cases[] = {
        {"upper-case hex letter", PreviewCursorDto{1, upper}, Section::Evaluated, 2,
         "session.transaction_cursor_invalid"},
        {"53 characters", PreviewCursorDto{1, token.substr(0, 53)}, Section::Evaluated, 2,
         "session.transaction_cursor_invalid"},
        {"55 characters", PreviewCursorDto{1, token + "0"}, Section::Evaluated, 2,
         "session.transaction_cursor_invalid"},
        {"section byte 0", PreviewCursorDto{1, section_zero}, Section::Evaluated, 2,
         "session.transaction_cursor_invalid"},
        {"another section's cursor", PreviewCursorDto{1, token}, Section::Affected, 2,
         "session.transaction_cursor_invalid"},
        // The cursor's preview is checked before the limit.
        {"another preview's cursor", PreviewCursorDto{2, token}, Section::Evaluated, 1001,
         "interop.preview.cursor_invalid"},
        {"limit 1001", std::nullopt, Section::Evaluated, 1001, "interop.page.limit_exceeded"},
    };
    for (const Case& c : cases) {
        auto refused = page(state, 1, c.section, c.cursor, c.limit);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(error_text(refused.error()), c.error) << c.name;
    }
    // A bad cursor is reported as a State error, whereas an excessive limit is an Input error.
    EXPECT_EQ(page(state, 1, Section::Evaluated, PreviewCursorDto{1, upper}, 2).error().kind,
              InteropErrorKind::State);
    EXPECT_EQ(page(state, 1, Section::Evaluated, std::nullopt, 1001).error().kind,
              InteropErrorKind::Input);
    EXPECT_TRUE(page(state, 1, Section::Evaluated, std::nullopt, 1000));
}

// Shows the order in which begin works: it checks the revision, then takes a preview id, then a
// request id. A failure at one step leaves the later counters alone but does not give back an id
// already taken.
TEST(PreviewService, FailedBeginsSpendNoIdentifiersButTheirOwn) {
    SessionState state = calculated_state();
    const std::uint64_t next_request = state.next_request_id;
    auto stale = begin_preview_changes(
        state, state.session.revision() + 1, EditBatchV2Dto{{number_change("A1", 5)}},
        RecalculationMode::Auto, {}, calculation::CancellationToken::create());
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "session.revision_mismatch");
    EXPECT_EQ(state.next_preview_id, 1u);
    EXPECT_EQ(state.next_request_id, next_request);

    // The maximum value marks the preview counter as used up, and begin stops before it touches
    // the request counter.
    state.next_preview_id = std::numeric_limits<std::uint64_t>::max();
    auto no_preview_id = preview(state, {number_change("A1", 5)});
    ASSERT_FALSE(no_preview_id);
    EXPECT_EQ(no_preview_id.error().code, "interop.preview.id_exhausted");
    EXPECT_EQ(state.next_request_id, next_request);

    state.next_preview_id = 5;
    state.next_request_id = EXHAUSTED_REQUEST_ID;
    auto no_request_id = preview(state, {number_change("A1", 5)});
    ASSERT_FALSE(no_request_id);
    EXPECT_EQ(no_request_id.error().code, "interop.calculation.request_id_exhausted");
    EXPECT_EQ(state.next_preview_id, 6u);  // spent
    EXPECT_FALSE(state.preview);
}

// A published preview 1 must survive later attempts that do not finish, whether they are overtaken
// by another request or fail while running.
TEST(PreviewService, ASupersededOrFailedRunPublishesNothing) {
    SessionState state = calculated_state();
    ASSERT_TRUE(preview(state, {number_change("A1", 5)}));
    auto begun = begin_preview_changes(
        state, state.session.revision(), EditBatchV2Dto{{number_change("A1", 6)}},
        RecalculationMode::Auto, {}, calculation::CancellationToken::create());
    ASSERT_TRUE(begun);
    auto run = run_preview_transaction(std::move(*begun));
    ASSERT_TRUE(run);
    // A calculation begun meanwhile supersedes the preview's request.
    auto plan = run_calculation(state, RecalculationMode::Auto, {});
    ASSERT_TRUE(plan);
    auto finished = finish_preview_changes(state, std::move(*run));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().code, "session.cancelled");
    EXPECT_EQ(finished.error().message, "calculation request was cancelled or superseded");
    ASSERT_TRUE(state.preview);
    EXPECT_EQ(state.preview->preview_id, 1u);
    EXPECT_TRUE(calculation_active(state));  // the calculation's request stays registered
    clear_finished_calculation(state, plan->request_id);

    // A report budget fails the run with its detail, as kind state.
    state.session.limits.max_transaction_detail_items = 4;
    auto over = preview(state, {number_change("A1", 9)});
    ASSERT_FALSE(over);
    EXPECT_EQ(error_text(over.error()),
              "session.transaction_detail_limit_exceeded (items=6, limit=4)");
    EXPECT_EQ(over.error().kind, InteropErrorKind::State);
    EXPECT_FALSE(calculation_active(state));
    EXPECT_EQ(state.preview->preview_id, 1u);
}

}  // namespace
}  // namespace gridmint::interop::service
