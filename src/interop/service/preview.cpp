/*
 * Builds a preview of an edit batch, publishes it in the session and later commits or discards it.
 * The work is split in three: begin_preview_changes reads the session and registers a request,
 * run_preview_transaction plans from what begin returned without using the session state, and
 * finish_preview_changes publishes the result if it is still current. The session has one slot for
 * a published preview, and preview_page, commit_preview and discard_preview find it there by its
 * id. The remaining functions turn transaction data into the DTOs sent to the caller, resolving
 * cells against the base and candidate workbooks kept with the preview.
 */
#include "interop/service/preview.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/propagate.hpp"
#include "calculation/pipeline/session_error.hpp"
#include "calculation/session/transaction/cursor.hpp"
#include "calculation/session/transaction/report.hpp"
#include "interop/change_conversion.hpp"
#include "interop/convert.hpp"

namespace gridmint::interop::service {

namespace pipeline = calculation::pipeline;
namespace tx = calculation::session::transaction;

namespace {

// Marks a used up counter and is not handed out as an id. The last usable id is one below it, so
// the counter stops here and does not wrap round to ids already given.
constexpr std::uint64_t EXHAUSTED_PREVIEW_ID = UINT64_MAX;

// Returns an unexpected value and not a full result, so functions with different success types can
// all return it directly.
std::unexpected<InteropError> session_failure(pipeline::SessionError error) {
    return std::unexpected(interop_error_from_session_error(std::move(error)));
}

// Only Full is tested; whatever else the mode holds is reported as incremental.
std::string_view execution_mode_word(pipeline::ExecutionMode mode) {
    return mode == pipeline::ExecutionMode::Full ? "full" : "incremental";
}

// An absent cell gives an absent origin, so a result with no earlier value has no made-up one.
// Both workbooks are handed on for the conversion.
std::optional<FormulaOriginDto> origin_of(
    const workbook::WorkbookModel& base, const workbook::WorkbookModel& candidate,
    const std::optional<calculation::store::CalculatedCell>& cell) {
    if (!cell) return std::nullopt;
    return formula_origin_to_dto(base, candidate, *cell);
}

// Takes the same optional as origin_of, so for one cell the origin is left out whenever the result
// is.
std::optional<CalculatedResultDto> result_of(
    const std::optional<calculation::store::CalculatedCell>& cell) {
    if (!cell) return std::nullopt;
    return calculated_result_to_dto(cell->result);
}

// An absent issue stays absent, which lets the caller see on which side of a change there was
// none.
std::optional<UnavailableDto> issue_of(
    const std::optional<calculation::store::UnavailableResult>& issue) {
    if (!issue) return std::nullopt;
    return unavailable_to_dto(issue->reason(), issue->detail());
}

// Takes the published preview out of the slot when it has `preview_id`; otherwise the
// slot stays as it was.
std::expected<PublishedPreview, InteropError> take_published(SessionState& state,
                                                             std::uint64_t preview_id) {
    if (!state.preview || state.preview->preview_id != preview_id)
        return std::unexpected(interop_error(InteropCode::PreviewNotFound));
    // Moving out of an optional leaves it engaged, so the reset is what really empties the slot.
    // Without it a later lookup by the same id would match a moved-from preview.
    PublishedPreview preview = std::move(*state.preview);
    state.preview.reset();
    return preview;
}

}  // namespace

// Options and changes are converted first, then the transaction is prepared, and only then are ids
// taken. A failure in the first steps uses up no preview id, and the request is registered last,
// so no error return leaves one registered.
std::expected<PreviewBegin, InteropError> begin_preview_changes(
    SessionState& state, std::uint64_t expected_revision, EditBatchV2Dto changes,
    RecalculationMode mode, const CalculationOptionsDto& options_dto,
    calculation::CancellationTokenRef token) {
    GRIDMINT_TRY_BIND(options, build_calculation_options(options_dto));
    // The token is lent to the conversion and then passed on by copy, because register_request
    // takes it over further down.
    GRIDMINT_TRY_BIND(operations, convert_preview_batch(*state.session.draft.workbook,
                                                        std::move(changes.changes), *token));
    auto prepared = tx::begin_preview_transaction(
        state.session, expected_revision, std::move(*operations), mode, std::move(*options), token);
    if (!prepared)
        return std::unexpected(interop_error_from_edit_error(std::move(prepared.error())));

    // Tested before the increment, so the counter rests on the marker and later calls are refused
    // in the same way.
    if (state.next_preview_id == EXHAUSTED_PREVIEW_ID)
        return std::unexpected(interop_error(InteropCode::PreviewIdExhausted));
    const std::uint64_t preview_id = state.next_preview_id++;
    // The preview id is spent from here on, even when no request id is left.
    GRIDMINT_TRY_BIND(request_id, take_request_id(state));
    register_request(state, *request_id, std::move(token));

    // Both workbook handles are taken before `prepared` is moved into the result, since the
    // candidate is reached through it. They travel with the preview because its report and its
    // pages need both workbooks later.
    draft::SharedWorkbook base_model = state.session.draft.workbook;
    draft::SharedWorkbook candidate_model = prepared->candidate.draft.workbook;
    return PreviewBegin{std::move(*prepared), std::move(base_model), std::move(candidate_model),
                        *request_id, preview_id};
}

// Works on its argument alone, so it touches neither the preview slot nor the request list. When
// planning fails, the error carries no request id and finish_request has not been called, so the
// request is still registered at that point.
std::expected<PreviewRun, InteropError> run_preview_transaction(PreviewBegin begin) {
    auto transaction = tx::plan_transaction_cursor(std::move(begin.prepared));
    if (!transaction) return session_failure(std::move(transaction.error()));
    PreviewChangesDto changes;
    changes.preview_id = begin.preview_id;
    // The report reads the transaction and both workbooks, so it must be built before they are
    // moved into the published preview below.
    changes.report = preview_report_to_dto(*begin.base_model, *begin.candidate_model, *transaction);
    return PreviewRun{
        PublishedPreview{begin.preview_id, std::move(*transaction), std::move(begin.base_model),
                         std::move(begin.candidate_model)},
        std::move(changes), begin.request_id};
}

// The order matters: the request is closed first, so it is released even when the result proves
// outdated, and an existing preview is replaced only after the new one passed its check.
std::expected<void, InteropError> finish_preview_changes(SessionState& state, PreviewRun run) {
    // finish_request releases the request's own token whether or not it is current.
    GRIDMINT_TRY(finish_request(state, run.request_id));
    // The session may have changed while the plan was made. On a refusal the new run is dropped,
    // and a preview published earlier stays in its slot.
    if (auto matches = tx::check_transaction_current(state.session, run.preview.transaction);
        !matches)
        return session_failure(std::move(matches.error()));
    // The slot is emptied before the old transaction is discarded. The old id finds nothing from
    // then on, and its holder gets PreviewNotFound.
    if (std::optional<PublishedPreview> previous = std::exchange(state.preview, std::nullopt)) {
        // Both previews are released on failure; the slot stays empty.
        if (auto discarded = tx::discard_transaction(previous->transaction); !discarded)
            return session_failure(std::move(discarded.error()));
    }
    state.preview = std::move(run.preview);
    return {};
}

// Copies the summary into the report and changes only what needs another form: enum values become
// words and fingerprints their DTOs. It reads the transaction without altering it, so the same
// transaction can still be published.
PreviewReportDto preview_report_to_dto(const workbook::WorkbookModel& base,
                                       const workbook::WorkbookModel& candidate,
                                       const tx::WorkbookTransaction& transaction) {
    const tx::TransactionSummary& s = transaction.summary;
    PreviewReportDto r;
    r.base_revision = s.base_revision;
    r.result_revision = s.result_revision;
    r.base_fingerprint = fingerprint_to_dto(s.base_fingerprint);
    r.result_fingerprint = fingerprint_to_dto(s.result_fingerprint);
    // Left unset when the summary has no hash, so absence is not shown as an empty text.
    if (s.input_sha256) r.input_sha256 = bytes_to_hex(*s.input_sha256);
    r.calculator_provider = {s.calculator_provider.name, s.calculator_provider.version};
    r.calculation_options = s.calculation_options;
    r.base_calculation_reused = s.base_calculation_reused;
    r.base_execution_mode = execution_mode_word(s.base_execution_mode);
    r.base_decision_reason = pipeline::recalculation_reason_word(s.base_decision_reason);
    r.candidate_requested_mode = recalculation_mode_word(s.candidate_requested_mode);
    r.candidate_execution_mode = execution_mode_word(s.candidate_execution_mode);
    r.candidate_decision_reason = pipeline::recalculation_reason_word(s.candidate_decision_reason);
    r.edit_receipt = preview_receipt_to_dto(base, candidate, s.edit_receipt);
    r.impact_coverage = tx::impact_coverage_word(s.impact_coverage);
    r.direct_affected_count = s.direct_affected_count;
    r.transitive_affected_count = s.transitive_affected_count;
    r.conservative_affected_count = s.conservative_affected_count;
    r.base_evaluated_count = s.base_evaluated_count;
    r.candidate_evaluated_count = s.candidate_evaluated_count;
    r.parsed_formula_count = s.parsed_formula_count;
    r.function_iteration_count = s.function_iteration_count;
    r.reference_cell_count = s.reference_cell_count;
    r.preview_changed_count = s.preview_changed_count;
    r.preview_removed_count = s.preview_removed_count;
    r.introduced_issue_count = s.introduced_issue_count;
    r.resolved_issue_count = s.resolved_issue_count;
    r.changed_issue_count = s.changed_issue_count;
    r.install_delta_count = s.install_delta_count;
    r.installed_calculation_revision = s.installed_calculation_revision;
    // Revision and options are assigned as they are, but the fingerprint needs converting and so
    // can only be read when it is present.
    if (s.installed_calculation_fingerprint)
        r.installed_calculation_fingerprint =
            fingerprint_to_dto(*s.installed_calculation_fingerprint);
    r.installed_calculation_options = s.installed_calculation_options;
    // Derived from the list of reasons so that flag and list cannot disagree: no reasons give
    // false and an empty list, two give true and two words.
    r.install_delta_basis_differs_from_preview_base = !s.install_delta_basis_reasons.empty();
    for (tx::InstallBasisReason reason : s.install_delta_basis_reasons)
        r.install_delta_basis_reasons.emplace_back(tx::install_basis_reason_word(reason));
    using Section = tx::TransactionSection;
    // The enum value serves as the index, so the order of TransactionSection must match the layout
    // of detail_counts.
    auto count = [&](Section section) {
        return s.detail_counts[static_cast<std::size_t>(section)];
    };
    // These are filled by position, so the order of the sections here has to follow the order of
    // the DTO's fields.
    r.detail_counts = {count(Section::Affected), count(Section::Evaluated),
                       count(Section::PreviewResults), count(Section::PreviewIssues),
                       count(Section::InstallResults)};
    return r;
}

// The branch is chosen at compile time for each alternative of the variant, so each one compiles
// only the code that fits its members.
PreviewDetailItemDto preview_item_to_dto(const workbook::WorkbookModel& base,
                                         const workbook::WorkbookModel& candidate,
                                         const tx::TransactionDetail& entry) {
    using I = PreviewDetailItemDto;
    return std::visit(
        [&](const auto& detail) -> I {
            using T = std::decay_t<decltype(detail)>;
            // Resolved ahead of the branches because all of them need it; an alternative of the
            // variant must therefore have a `cell` member.
            const CellRefDto cell = cell_ref_to_dto(base, candidate, detail.cell.sheet_id,
                                                    detail.cell.row, detail.cell.column);
            if constexpr (std::is_same_v<T, tx::AffectedDetail>) {
                return I{I::Affected{cell, std::string(tx::affected_cause_word(detail.cause))}};
            } else if constexpr (std::is_same_v<T, tx::EvaluatedDetail>) {
                return I{I::Evaluated{cell}};
            } else if constexpr (std::is_same_v<T, tx::PreviewResultDetail>) {
                // The earlier state comes before the new one, and either may be absent: a cell
                // without a previous result fills only the second pair.
                return I{I::PreviewResult{
                    cell, origin_of(base, candidate, detail.previous), result_of(detail.previous),
                    origin_of(base, candidate, detail.result), result_of(detail.result)}};
            } else if constexpr (std::is_same_v<T, tx::PreviewIssueDetail>) {
                return I{I::PreviewIssue{cell, std::string(tx::issue_change_word(detail.change)),
                                         issue_of(detail.previous), issue_of(detail.current)}};
            } else {
                // The last branch takes whatever alternative remains. A new kind of detail needs
                // its own test above, or it would be reported as an install result if its members
                // happen to fit.
                return I{I::InstallResult{cell, origin_of(base, candidate, detail.result),
                                          result_of(detail.result)}};
            }
        },
        entry);
}

// `model` names the sheets in both the receipt and the calculation report, so the caller passes
// the workbook as it stands after the install.
PreviewCommitDto preview_commit_to_dto(const workbook::WorkbookModel& model,
                                       const tx::CommitOutcome& outcome) {
    PreviewCommitDto commit;
    commit.edit = edit_receipt_from_outcome(model, outcome.edit);
    commit.calculation_delta = calculation_report_to_dto(model, outcome.calculation_delta);
    commit.base_fingerprint = fingerprint_to_dto(outcome.base_fingerprint);
    commit.result_fingerprint = fingerprint_to_dto(outcome.result_fingerprint);
    return commit;
}

namespace query {

// Reads without changing the session, so a page can be asked for again. The id is checked before
// the cursor and the limit, so a replaced or discarded preview answers PreviewNotFound whatever
// else was sent.
std::expected<PreviewPageDto, InteropError> preview_page(
    const SessionState& state, std::uint64_t preview_id, TransactionSection section,
    const std::optional<PreviewCursorDto>& cursor, std::uint32_t limit) {
    if (!state.preview || state.preview->preview_id != preview_id)
        return std::unexpected(interop_error(InteropCode::PreviewNotFound));
    // The cursor carries its own preview id, so one from another preview is refused before its
    // token is read.
    if (cursor && cursor->preview_id != preview_id)
        return std::unexpected(preview_cursor_invalid_error());
    // Zero means the default size. A limit above the maximum is refused and not lowered, so the
    // caller does not mistake a shortened page for the one requested.
    const std::uint32_t page = limit == 0 ? DEFAULT_PREVIEW_PAGE : limit;
    if (page > MAX_PREVIEW_PAGE)
        return std::unexpected(interop_error(InteropCode::PageLimitExceeded));

    const PublishedPreview& published = *state.preview;
    // Only a view into the cursor's text, which the caller keeps alive for the whole call.
    std::optional<std::string_view> token;
    if (cursor) token = cursor->token;
    auto read = tx::open_transaction_cursor(published.transaction, section, token, page);
    if (!read) return session_failure(std::move(read.error()));

    PreviewPageDto out;
    out.preview_id = preview_id;
    out.section = tx::transaction_section_word(section);
    out.items.reserve(read->entries.size());
    for (const tx::TransactionDetail& entry : read->entries)
        out.items.push_back(
            preview_item_to_dto(*published.base_model, *published.candidate_model, entry));
    // Set only when more entries follow, so its absence tells the caller to stop. The preview id
    // is packed in beside the token for the check at the top of the next call.
    if (read->next)
        out.next_cursor = PreviewCursorDto{preview_id, tx::encode_transaction_cursor(*read->next)};
    // Counts the whole section and not this page: with 250 entries and a limit of 100, each page
    // reports 250.
    out.total_count = published.transaction.detail_counts[static_cast<std::size_t>(section)];
    return out;
}

}  // namespace query

namespace edit {

// Takes the preview out of its slot before installing, then either puts it back or lets it go,
// depending on how the install ends.
std::expected<PreviewCommitDto, InteropError> commit_preview(SessionState& state,
                                                             std::uint64_t preview_id) {
    GRIDMINT_TRY_BIND(preview, take_published(state, preview_id));
    // With a check that does not cancel, the install runs to success or refusal and is not stopped
    // by a request's token.
    auto installed = tx::install_transaction(state.session, preview->transaction,
                                             calculation::CancellationCheck::never());
    if (!installed) {
        // A stale preview can never be committed; any other refusal left the transaction
        // open with its candidate, so it stays published.
        if (installed.error().kind() != pipeline::SessionErrorKind::StaleResult)
            state.preview = std::move(*preview);
        return session_failure(std::move(installed.error()));
    }
    // The draft is read again after the install, so the commit is described with the sheet names
    // now in force.
    PreviewCommitDto commit = preview_commit_to_dto(*state.session.draft.workbook, *installed);
    invalidate_pending_preview(state);
    return commit;
}

// The preview leaves the slot before its transaction is discarded, so the slot is empty even if
// the discard reports an error. A second call with the same id gets PreviewNotFound.
std::expected<void, InteropError> discard_preview(SessionState& state, std::uint64_t preview_id) {
    GRIDMINT_TRY_BIND(preview, take_published(state, preview_id));
    if (auto discarded = tx::discard_transaction(preview->transaction); !discarded)
        return session_failure(std::move(discarded.error()));
    return {};
}

}  // namespace edit

}  // namespace gridmint::interop::service
