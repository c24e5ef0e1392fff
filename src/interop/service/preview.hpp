#pragma once

// Preview transactions in the service. `preview_changes` is a long request in three
// phases: the begin (under the session lock) converts the batch, applies it to a copy of
// the draft, takes a preview id and a request id and registers the request's token; the
// run (no lock) calculates the candidate and builds the report; the finish (under the
// lock) publishes the preview only while the request is current and the transaction still
// matches the session. A session publishes one preview at a time: a new one replaces it.
// Page reads, commits and discards are single locked steps, under checks nobody cancels,
// and register no request.

#include <cstdint>
#include <expected>
#include <optional>

#include "calculation/cancellation.hpp"
#include "calculation/session/transaction/transaction.hpp"
#include "draft/workbook_draft.hpp"
#include "interop/contract.hpp"
#include "interop/error.hpp"
#include "interop/reports.hpp"
#include "interop/requests.hpp"
#include "interop/service/calculation_requests.hpp"
#include "interop/service/session_state.hpp"

namespace gridmint::interop::service {

using calculation::session::transaction::transaction_section_from_word;
using calculation::session::transaction::TransactionSection;

// Page sizes of the service: 0 asks for the default.
inline constexpr std::uint32_t DEFAULT_PREVIEW_PAGE = 100;
inline constexpr std::uint32_t MAX_PREVIEW_PAGE = 1000;

// The result of the begin phase.
struct PreviewBegin {
    calculation::session::transaction::PreparedTransaction prepared;
    draft::SharedWorkbook base_model;
    draft::SharedWorkbook candidate_model;
    std::uint64_t request_id = 0;
    std::uint64_t preview_id = 0;
};

// The result of the run phase: the preview to publish and its report.
struct PreviewRun {
    PublishedPreview preview;
    PreviewChangesDto changes;
    std::uint64_t request_id = 0;
};

// Fails, leaving the session as it was, with validation.non_finite_number (a serial), the
// conversion's errors ("session.cancelled" when `token` fired meanwhile), the session's
// refusal of the batch (kind state) or the model's (kind validation), or
// "interop.preview.id_exhausted"; then "interop.calculation.request_id_exhausted", after
// which the preview id stays used. On success the request is registered with `token`,
// superseding the one before.
std::expected<PreviewBegin, InteropError> begin_preview_changes(
    SessionState& state, std::uint64_t expected_revision, EditBatchV2Dto changes,
    RecalculationMode mode, const CalculationOptionsDto& options,
    calculation::CancellationTokenRef token);

// Builds the report; the session's errors (cancelled, the evaluation, resource, delta and
// detail budgets) as kind state. Touches no session.
std::expected<PreviewRun, InteropError> run_preview_transaction(PreviewBegin begin);

// "session.cancelled" ("calculation request was cancelled or superseded") when the request
// is no longer current, "session.stale_result" when the session moved since the begin;
// both publish nothing and leave the slot as it was. Otherwise the previous preview is
// discarded and this one published.
std::expected<void, InteropError> finish_preview_changes(SessionState& state, PreviewRun run);

// The report of a transaction; sheets named from the candidate model, then the base.
PreviewReportDto preview_report_to_dto(
    const workbook::WorkbookModel& base, const workbook::WorkbookModel& candidate,
    const calculation::session::transaction::WorkbookTransaction& transaction);
PreviewDetailItemDto preview_item_to_dto(
    const workbook::WorkbookModel& base, const workbook::WorkbookModel& candidate,
    const calculation::session::transaction::TransactionDetail& entry);
// `model` is the workbook after the commit.
PreviewCommitDto preview_commit_to_dto(
    const workbook::WorkbookModel& model,
    const calculation::session::transaction::CommitOutcome& outcome);

namespace query {

// One page of a section of the published preview. "interop.preview.not_found" when
// `preview_id` is not published, "interop.preview.cursor_invalid" for a cursor of another
// preview, "interop.page.limit_exceeded" ("requested=", ", limit=") above 1000 items (0
// means 100), "session.transaction_cursor_invalid" for a token that is not one of this
// section's cursors. Changes nothing.
std::expected<PreviewPageDto, InteropError> preview_page(
    const SessionState& state, std::uint64_t preview_id, TransactionSection section,
    const std::optional<PreviewCursorDto>& cursor, std::uint32_t limit);

}  // namespace query

namespace edit {

// Installs the published preview as an applied and calculated edit. "interop.preview.not_found"
// when `preview_id` is not published. A session that moved since the preview
// ("session.stale_result") drops it; any other failure keeps it published and open.
std::expected<PreviewCommitDto, InteropError> commit_preview(SessionState& state,
                                                             std::uint64_t preview_id);

// Drops the published preview; "interop.preview.not_found" when `preview_id` is not
// published.
std::expected<void, InteropError> discard_preview(SessionState& state, std::uint64_t preview_id);

}  // namespace edit

}  // namespace gridmint::interop::service
