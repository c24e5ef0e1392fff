/*
 * Takes a batch of edits through a calculation session and leaves behind what the next calculation
 * needs: the dirty cells, two topology flags and the lookup indexes that are still valid. The
 * copying route works on a clone and hands back a result that a second call moves into the
 * session, provided neither revision nor cursor has changed in between. The in-place route edits
 * the session's own workbook and returns nothing when it cannot. Both routes derive the flags and
 * the dirty set by the same rules, so a change to one has to be mirrored in the other.
 */
#include "calculation/pipeline/edit_batch.hpp"

#include "draft/batch/batch_ops.hpp"
#include "draft/draft_copy.hpp"

#include <stdexcept>

namespace gridmint::calculation::pipeline {

namespace {

using draft::batch::DraftEditError;
using draft::batch::MaterializationFailure;
using draft::batch::RewriteFailure;
namespace materialization_error = draft::batch::materialization_error;

// Wraps the error first in the variant and then in std::unexpected, so a caller whose error type
// is EditBatchError can return it directly.
std::unexpected<EditBatchError> session_failure(SessionErrorKind kind,
                                                std::optional<std::string> detail = std::nullopt) {
    return std::unexpected(EditBatchError(make_session_error(kind, std::move(detail))));
}

// Tests the known alternatives in turn. What matches none of them reaches the last return, which
// has no position to report and so uses the span 0 to 0 and no owner.
EditBatchError convert_rewrite_failure(RewriteFailure failure) {
    using workbook::WorkbookModelError;
    using Kind = workbook::WorkbookModelErrorKind;
    if (std::holds_alternative<rewrite_error::Cancelled>(failure.error))
        return make_session_error(SessionErrorKind::Cancelled);
    if (const auto* limit = std::get_if<rewrite_error::LimitExceeded>(&failure.error))
        return make_session_error(SessionErrorKind::FormulaRewriteLimitExceeded,
                                  formula_rewrite::limit_exceeded_detail(*limit));
    // `parse` points into failure.error while the owner is moved out of a different member, so the
    // pointer stays good through the call.
    if (const auto* parse = std::get_if<rewrite_error::ParseFailed>(&failure.error))
        return WorkbookModelError::make<Kind::FormulaRewriteParseFailed>(
            std::string(base::error_code(parse->kind)), parse->start, parse->end,
            std::move(failure.owner));
    return WorkbookModelError::make<Kind::FormulaRewriteParseFailed>(
        std::string("formula.rewrite.source_edit"), std::uint64_t{0}, std::uint64_t{0},
        std::optional<std::string>{});
}

// The kept lookup indexes whose lines an installed edit left alone: every one goes when
// formulas, names, sheets, tables or the date system changed.
eval::SharedKeptLookupIndexes kept_lookup_indexes_after(const eval::SharedKeptLookupIndexes& kept,
                                                        const draft::batch::EditOutcome& done) {
    // New sheets and changed tables are tested beside the topology flag, so either one alone is
    // enough to drop every index.
    const bool everything = done.topology_changed || done.calculation_metadata_changed ||
                            !done.created_sheet_ids.empty() || !done.changed_table_ids.empty();
    return eval::kept_without_edits(kept, done.calculation_changed_cells, everything);
}

}  // namespace

// Takes the error by value so that its parts can be moved out. The two tests leave
// MaterializationFailure as the last alternative; std::get would throw if the variant held
// anything else.
EditBatchError convert_draft_edit_error(DraftEditError error) {
    if (auto* model = std::get_if<workbook::WorkbookModelError>(&error)) return std::move(*model);
    if (auto* rewrite = std::get_if<RewriteFailure>(&error))
        return convert_rewrite_failure(std::move(*rewrite));
    const auto& materialization = std::get<MaterializationFailure>(error);
    if (const auto* limit = std::get_if<materialization_error::LimitExceeded>(&materialization))
        return make_session_error(
            SessionErrorKind::TableMaterializationLimitExceeded,
            key_value_detail({{"cells", limit->actual}, {"limit", limit->limit}}));
    // A materialization failure that is not a limit is reported as a cancellation, so a new
    // alternative in that variant needs its own test above this line.
    return make_session_error(SessionErrorKind::Cancelled);
}

std::expected<AppliedEditBatch, EditBatchError> apply_edit_batch(
    const CalculationSession& session, std::uint64_t expected_revision,
    std::vector<draft::batch::EditOperation> operations, const CancellationTokenRef& token) {
    const std::uint64_t current = session.revision();
    // Comes before the other checks, so an outdated request learns of the mismatch even when its
    // batch is also empty or too large. A request for revision 7 against a session at 9 carries
    // both numbers in the detail.
    if (expected_revision != current)
        return session_failure(
            SessionErrorKind::RevisionMismatch,
            key_value_detail({{"expected", expected_revision}, {"current", current}}));
    if (operations.empty()) return session_failure(SessionErrorKind::EditBatchEmpty);
    if (auto within = check_session_limit(SessionErrorKind::EditBatchLimitExceeded, "operations",
                                          operations.size(), session.limits.max_edit_operations);
        !within)
        return std::unexpected(EditBatchError(std::move(within.error())));
    if (token->is_cancelled()) return session_failure(SessionErrorKind::Cancelled);

    // The operations run on this clone. A failure further down just drops it, and the session
    // stays as it was.
    auto copy = draft::clone_draft_cancellable(session.draft, *token);
    if (!copy) return session_failure(SessionErrorKind::Cancelled);

    // The same check goes to the formula rewrite, the table materialization and the dirty-cell
    // walk, so one token stops whichever of them is running.
    const CancellationCheck check = CancellationCheck::token_flag(*token);
    RewriteControl rewrite;
    rewrite.cancellation = check;
    rewrite.limits = {session.limits.max_rewrite_formulas, session.limits.max_rewrite_source_bytes,
                      session.limits.max_rewrite_ast_nodes,
                      session.limits.max_rewrite_source_edits};
    draft::batch::MaterializationControl materialization{
        check, session.limits.max_table_materialized_cells, 0};
    auto outcome =
        draft::batch::apply_batch_ops(*copy, std::move(operations), rewrite, materialization);
    if (!outcome) return std::unexpected(convert_draft_edit_error(std::move(outcome.error())));
    if (token->is_cancelled()) return session_failure(SessionErrorKind::Cancelled);

    // Filled in member order: the dirty set starts empty and both flags false, and the code below
    // sets them. The cursor is recorded so that the install can tell whether the session has moved
    // on.
    AppliedEditBatch applied{std::move(*copy),
                             std::move(*outcome),
                             expected_revision,
                             session.calculation_cursor,
                             {},
                             false,
                             false};
    // Refers to the outcome inside `applied`, because the local one was moved from just above.
    const draft::batch::EditOutcome& done = applied.outcome;
    // Without a graph, or after a change of topology or calculation metadata, there is no graph
    // that fits the edited draft to walk. The pending dirty cells are then carried over as they
    // are.
    const bool carry_dirty =
        done.topology_changed || done.calculation_metadata_changed || !session.dependency_graph;
    // The flag is only ever raised here: one left by an earlier edit survives a batch that changes
    // no topology.
    applied.topology_changed =
        done.topology_changed || session.topology_changed || done.calculation_metadata_changed;
    if (carry_dirty) {
        // Copied cell by cell rather than as a whole so that a cancellation takes effect partway
        // through a large set.
        for (const store::CellKey& cell : session.dirty_cells) {
            if (check()) return session_failure(SessionErrorKind::Cancelled);
            applied.dirty_cells.insert(applied.dirty_cells.end(), cell);
        }
    } else {
        // Walks the edited workbook, not the session's, starting from the cells this batch changed
        // together with those already pending.
        auto dirty = session.dependency_graph->affected_cells_for_edit(
            *applied.draft.workbook, session.installed_calculation.get(),
            done.calculation_changed_cells, session.dirty_cells, check);
        if (!dirty) return session_failure(SessionErrorKind::Cancelled);
        applied.dirty_cells = std::move(*dirty);
    }
    applied.dynamic_topology_changed =
        session.dynamic_topology_changed || !done.calculation_changed_cells.empty();
    return applied;
}

std::expected<AppliedEditBatch, EditBatchError> apply_edit_batch_uncancellable(
    const CalculationSession& session, std::uint64_t expected_revision,
    std::vector<draft::batch::EditOperation> operations) {
    const CancellationTokenRef token = CancellationToken::create();
    return apply_edit_batch(session, expected_revision, std::move(operations), token);
}

std::optional<draft::batch::EditOutcome> apply_edit_batch_in_place(
    CalculationSession& session, std::uint64_t expected_revision,
    std::vector<draft::batch::EditOperation>& operations) {
    // The same conditions as in apply_edit_batch, but without an error: the caller falls back to
    // that function, which words the failure.
    if (expected_revision != session.revision() || operations.empty() ||
        operations.size() > session.limits.max_edit_operations)
        return std::nullopt;
    workbook::WorkbookModel* model = session.draft.workbook_held_alone();
    if (model == nullptr) return std::nullopt;
    // The second attempt starts from the same draft and operations, so a refused first attempt
    // must leave both untouched.
    auto outcome = draft::batch::apply_cell_batch_in_place(session.draft, *model, operations);
    if (!outcome)
        outcome = draft::batch::apply_sheet_additions_in_place(session.draft, *model, operations);
    if (!outcome) return std::nullopt;

    // What apply_edit_batch works out for the next calculation, installed at once.
    const draft::batch::EditOutcome& done = *outcome;
    // When this is true the session's dirty set already holds the right cells and nothing has to
    // be copied.
    const bool carry_dirty =
        done.topology_changed || done.calculation_metadata_changed || !session.dependency_graph;
    session.topology_changed =
        done.topology_changed || session.topology_changed || done.calculation_metadata_changed;
    if (!carry_dirty) {
        // The cells this batch makes dirty, merged into the session's own set: the same
        // set as the walk over the pending cells gives, without copying them per edit.
        auto dirty = session.dependency_graph->affected_cells_for_edit(
            *session.draft.workbook, session.installed_calculation.get(),
            done.calculation_changed_cells, store::CellKeySet{}, CancellationCheck::never());
        // The model has already changed here. Returning nothing would make the caller apply the
        // same batch a second time, hence the exception.
        if (!dirty) throw std::logic_error("a walk nobody can cancel is not cancelled");
        session.dirty_cells.merge(*dirty);
    }
    session.dynamic_topology_changed =
        session.dynamic_topology_changed || !done.calculation_changed_cells.empty();
    session.kept_lookup_indexes = kept_lookup_indexes_after(session.kept_lookup_indexes, done);
    return outcome;
}

std::expected<draft::batch::EditOutcome, SessionError> install_edit_outcome(
    CalculationSession& session, AppliedEditBatch applied) {
    const std::uint64_t current = session.revision();
    if (current != applied.base_revision)
        return std::unexpected(make_session_error(
            SessionErrorKind::RevisionMismatch,
            key_value_detail({{"expected", applied.base_revision}, {"current", current}})));
    // The dirty set and flags were worked out from the session's state at the recorded cursor.
    // Installing them after it moved would overwrite newer state. Both checks precede the first
    // assignment, so a refused install changes nothing.
    if (applied.calculation_cursor != session.calculation_cursor)
        return std::unexpected(
            make_session_error(SessionErrorKind::StaleResult,
                               key_value_detail({{"calculation_cursor", applied.calculation_cursor},
                                                 {"current", session.calculation_cursor}})));
    session.topology_changed = applied.topology_changed;
    session.dirty_cells = std::move(applied.dirty_cells);
    session.dynamic_topology_changed = applied.dynamic_topology_changed;
    // Reads the outcome, so it has to run before the return statement moves it away.
    session.kept_lookup_indexes =
        kept_lookup_indexes_after(session.kept_lookup_indexes, applied.outcome);
    session.draft = std::move(applied.draft);
    return std::move(applied.outcome);
}

CalculationSession CalculationSession::new_empty() {
    return open(draft::WorkbookDraft::new_empty());
}

// Sets the draft alone; the other fields keep their default values.
CalculationSession CalculationSession::open(draft::WorkbookDraft draft) {
    CalculationSession session;
    session.draft = std::move(draft);
    return session;
}

}  // namespace gridmint::calculation::pipeline
