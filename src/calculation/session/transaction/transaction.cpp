/*
 * Carries a preview transaction from a session snapshot to its end. begin_preview_transaction
 * applies the batch and gathers copies and shared references without changing the session's draft;
 * the finished transaction later comes back through validate_transaction_current, which compares
 * the session with the recorded staleness identity. install_transaction repeats that validation,
 * then moves the candidate into the session and appends its delta to the change feed. Leaving the
 * open state, by install, discard or staleness, is one-way and gives up the candidate and the
 * detail entries. The word tables at the top translate enum codes to report words.
 */
#include "calculation/session/transaction/transaction.hpp"

#include <limits>
#include <new>
#include <utility>

#include "base/propagate.hpp"
#include "draft/draft_copy.hpp"

namespace gridmint::calculation::session::transaction {
namespace {

using pipeline::make_session_error;

// These tables are indexed by the enum's numeric value, so word order is part of the mapping:
// PreviewIssues is 3 and yields "preview_issues". The lookups do no range check, so a new
// enumerator needs its word at the same position.
constexpr std::string_view section_words[] = {"affected", "evaluated", "preview_results",
                                              "preview_issues", "install_results"};
constexpr std::string_view cause_words[] = {"direct", "transitive", "conservative"};
constexpr std::string_view issue_words[] = {"introduced", "resolved", "changed"};
constexpr std::string_view coverage_words[] = {"exact", "conservative_full"};
constexpr std::string_view basis_words[] = {"no_installed_calculation", "prior_pending_edits",
                                            "calculation_options_changed",
                                            "installed_calculation_identity_mismatch"};

std::unexpected<SessionError> fail(SessionErrorKind kind) {
    return std::unexpected(make_session_error(kind));
}

// Copies a cell set asking the check before each cell; none when it fires.
std::optional<store::CellKeySet> copy_cells(const store::CellKeySet& cells,
                                            CancellationCheck check) {
    store::CellKeySet copy;
    for (const SheetCell& cell : cells) {
        if (check()) return std::nullopt;
        // Cells arrive in the source set's own order, so the end is passed as the insertion hint.
        copy.insert(copy.end(), cell);
    }
    return copy;
}

// Shared ending for discarded and stale transactions. The summary, counts and staleness identity
// stay in place; the candidate and the section entries go.
void end_transaction(WorkbookTransaction& transaction, TransactionState state) {
    transaction.candidate.reset();
    clear_transaction_details(transaction);
    transaction.state = state;
}

}  // namespace

std::string_view transaction_section_word(TransactionSection section) {
    return section_words[static_cast<std::size_t>(section)];
}

// Matches the whole word exactly and returns its index as the section: "evaluated" gives code 1,
// while "Evaluated" or an empty word gives none.
std::optional<TransactionSection> transaction_section_from_word(std::string_view word) {
    for (std::size_t code = 0; code < transaction_section_count; ++code)
        if (section_words[code] == word) return static_cast<TransactionSection>(code);
    return std::nullopt;
}

std::string_view affected_cause_word(AffectedCause cause) {
    return cause_words[static_cast<std::size_t>(cause)];
}
std::string_view issue_change_word(IssueChange change) {
    return issue_words[static_cast<std::size_t>(change)];
}
std::string_view impact_coverage_word(ImpactCoverage coverage) {
    return coverage_words[static_cast<std::size_t>(coverage)];
}
std::string_view install_basis_reason_word(InstallBasisReason reason) {
    return basis_words[static_cast<std::size_t>(reason)];
}

std::expected<workbook::WorkbookFingerprint, SessionError> ensure_semantic_fingerprint(
    const workbook::WorkbookModel& workbook, CancellationCheck check) {
    // An absent digest is reported as cancellation, the one error this function returns.
    auto digest = workbook.semantic_fingerprint_cancellable(check);
    if (!digest) return fail(SessionErrorKind::Cancelled);
    // After a successful computation the workbook's slot must hold the digest. An empty slot is a
    // broken invariant, so it throws instead of returning an error.
    if (workbook.semantic_fingerprint_slot().get() == nullptr)
        throw std::logic_error("semantic fingerprint was initialized");
    return workbook::WorkbookFingerprint{*digest, workbook::FINGERPRINT_SCHEMA_VERSION};
}

std::expected<PreparedTransaction, pipeline::EditBatchError> begin_preview_transaction(
    const CalculationSession& session, std::uint64_t expected_revision,
    std::vector<draft::batch::EditOperation> operations, pipeline::RecalculationMode mode,
    CalculationOptions options, const CancellationTokenRef& token) {
    auto cancelled = [] {
        return std::unexpected(
            pipeline::EditBatchError(make_session_error(SessionErrorKind::Cancelled)));
    };
    // The batch goes first, so its errors are returned before the draft and the dirty cells are
    // copied.
    GRIDMINT_TRY_BIND(applied, pipeline::apply_edit_batch(session, expected_revision,
                                                          std::move(operations), token));

    std::optional<draft::WorkbookDraft> base_draft =
        draft::clone_draft_cancellable(session.draft, *token);
    // The second test catches a cancellation that arrives after the clone has already completed.
    if (!base_draft || token->is_cancelled()) return cancelled();
    const CancellationCheck check = CancellationCheck::token_flag(*token);
    std::optional<store::CellKeySet> dirty = copy_cells(session.dirty_cells, check);
    if (!dirty) return cancelled();
    // Taken from the session's own workbook rather than the clone, so the digest is kept where
    // validate_transaction_current asks for it again.
    auto fingerprint = ensure_semantic_fingerprint(*session.draft.workbook, check);
    if (!fingerprint) return std::unexpected(pipeline::EditBatchError(fingerprint.error()));

    // The designated initializers must follow the declaration order of PreparedTransaction. The
    // dirty cells and topology flags are the session's from before the batch; the batch's result
    // is in candidate.
    PreparedTransaction prepared{
        .requested_options = std::move(options),
        .installed_options = session.installed_options,
        .candidate = std::move(*applied),
        .base_draft = std::move(*base_draft),
        .dirty_cells = std::move(*dirty),
        .base_revision = expected_revision,
        .base_fingerprint = *fingerprint,
        .calculation_cursor = session.calculation_cursor,
        .limits = session.limits,
        .installed_calculation = session.installed_calculation,
        .dependency_graph = session.dependency_graph,
        .dynamic_topology_changed = session.dynamic_topology_changed,
        .topology_changed = session.topology_changed,
        .requested_mode = mode,
        .token = token,
    };
    return prepared;
}

std::expected<void, SessionError> validate_transaction_current(const CalculationSession& session,
                                                               WorkbookTransaction& transaction,
                                                               CancellationCheck check) {
    if (transaction.state != TransactionState::Open)
        return fail(SessionErrorKind::TransactionConsumed);
    // Cancellation here, or while the fingerprint is computed below, returns before the comparison
    // and leaves the transaction open, so validation can be tried again.
    if (check()) return fail(SessionErrorKind::Cancelled);
    if (!transaction.candidate) return fail(SessionErrorKind::TransactionConsumed);
    GRIDMINT_TRY_BIND(fingerprint, ensure_semantic_fingerprint(*session.draft.workbook, check));

    const StalenessIdentity& planned = transaction.staleness;
    // A single mismatch is enough. For example, a transaction planned at cursor 7 is stale once
    // another commit has moved the session to 8, even if the workbook content is equal.
    const bool current = session.revision() == planned.base_revision &&
                         session.calculation_cursor == planned.calculation_cursor &&
                         *fingerprint == planned.base_fingerprint &&
                         session.installed_calculation == planned.installed_calculation &&
                         session.dependency_graph == planned.dependency_graph &&
                         session.installed_options == planned.installed_options;
    if (current) return {};
    end_transaction(transaction, TransactionState::Stale);
    return fail(SessionErrorKind::StaleResult);
}

std::expected<void, SessionError> check_transaction_current(const CalculationSession& session,
                                                            WorkbookTransaction& transaction) {
    return validate_transaction_current(session, transaction, CancellationCheck::never());
}

std::expected<CommitOutcome, SessionError> install_transaction(CalculationSession& session,
                                                               WorkbookTransaction& transaction,
                                                               CancellationCheck check) {
    GRIDMINT_TRY(validate_transaction_current(session, transaction, check));
    if (!transaction.candidate) return fail(SessionErrorKind::TransactionConsumed);
    const std::uint64_t cursor = transaction.staleness.calculation_cursor;
    // Validation has just shown this cursor equal to the session's. At the maximum value, cursor +
    // 1 would wrap to 0, so the commit is refused while the transaction is still open.
    if (cursor == std::numeric_limits<std::uint64_t>::max())
        return fail(SessionErrorKind::DeltaLimitExceeded);

    // The change feed keeps its own copy, taken before anything is moved, so that a
    // failure here leaves both the session and the transaction as they were.
    const CalculationDelta& planned = transaction.candidate->install_delta;
    // Last point at which the check is consulted; a later cancellation does not stop the commit.
    if (pipeline::cancelled_across_cells(planned, check)) return fail(SessionErrorKind::Cancelled);
    CalculationDelta delta;
    try {
        delta = planned;
        delta.changed_cells.pack();
    } catch (const std::bad_alloc& failure) {
        return std::unexpected(
            make_session_error(SessionErrorKind::TransactionResourceLimitExceeded, failure.what()));
    }
    // The delta carries the cursor it starts from and the session moves one past it: planned at 7,
    // the delta is recorded with 7 and the session continues at 8.
    delta.cursor = cursor;

    // Nothing below can fail: from here on the commit is made.
    CandidateState candidate = std::move(*transaction.candidate);
    // `planned` refers into this candidate, so it must not be used from here on.
    transaction.candidate.reset();
    session.draft = std::move(candidate.draft);
    session.installed_calculation = std::move(candidate.installed_calculation);
    // The preview's run keeps no lookup indexes: the next run builds its own.
    session.kept_lookup_indexes.reset();
    session.dependency_graph = std::move(candidate.dependency_graph);
    session.installed_options = candidate.requested_options;
    // Replaces the dirty set instead of merging into it: the cells that were dirty before the
    // commit remain only if they are among the candidate's volatile cells.
    session.dirty_cells = std::move(candidate.volatile_cells);
    session.topology_changed = false;
    session.dynamic_topology_changed = false;
    // Advancing the cursor also makes other open transactions planned on the old value fail
    // validation.
    session.calculation_cursor = cursor + 1;
    CommitOutcome outcome{
        .edit = std::move(candidate.outcome),
        .calculation_delta = delta,
        .base_fingerprint = transaction.summary.base_fingerprint,
        .result_fingerprint = transaction.summary.result_fingerprint,
    };
    // The outcome took its copy above, so the delta can now be moved; appending it earlier would
    // leave the reply with a moved-from delta.
    session.delta_history.append(std::move(delta));

    // The candidate is already gone, so the entries and the state are what remains to settle. A
    // second install or a discard then gets TransactionConsumed.
    clear_transaction_details(transaction);
    transaction.state = TransactionState::Installed;
    return outcome;
}

std::expected<void, SessionError> discard_transaction(WorkbookTransaction& transaction) {
    if (transaction.state != TransactionState::Open)
        return fail(SessionErrorKind::TransactionConsumed);
    end_transaction(transaction, TransactionState::Discarded);
    return {};
}

void clear_transaction_details(WorkbookTransaction& transaction) {
    for (std::vector<TransactionDetail>& section : transaction.sections) {
        section.clear();
        // clear() alone keeps the vector's capacity; this asks for the memory back, since an ended
        // transaction may still be held for its summary.
        section.shrink_to_fit();
    }
}

}  // namespace gridmint::calculation::session::transaction
