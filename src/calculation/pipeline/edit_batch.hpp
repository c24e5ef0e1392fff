#pragma once

// The session side of an edit batch, in two steps. `apply_edit_batch` checks the batch
// against the session (expected revision, size), applies it to a private copy of the
// draft, turns the failures of the operations into the caller-facing errors and works
// out what the next recalculation must do (the new dirty formula cells and the two
// topology flags); it changes nothing in the session. `install_edit_outcome` checks that
// the session has not moved since and installs the edited draft, the dirty cells and the
// flags. No calculation runs on the edit path: the next calculation request reads what
// the install left.

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/pipeline/calculation_session.hpp"
#include "calculation/pipeline/session_error.hpp"
#include "draft/batch/edit_operation.hpp"
#include "workbook/validation_error.hpp"

namespace gridmint::calculation::pipeline {

// A validation.* error (variant 0) or a session.* error (variant 1).
using EditBatchError = std::variant<workbook::WorkbookModelError, SessionError>;

// The result of apply_edit_batch, installed or dropped as a whole.
struct AppliedEditBatch {
    draft::WorkbookDraft draft;  // the edited copy; its workbook carries the result revision
    draft::batch::EditOutcome outcome;
    std::uint64_t base_revision = 0;       // the request's expected revision
    std::uint64_t calculation_cursor = 0;  // the session's when the batch was applied
    // What the session's dirty cells and flags become when this batch is installed.
    store::CellKeySet dirty_cells;
    bool topology_changed = false;
    bool dynamic_topology_changed = false;
};

// Fails, in this order, with RevisionMismatch ("expected=", ", current="), EditBatchEmpty,
// EditBatchLimitExceeded ("operations=", ", limit="), Cancelled, the converted failure of
// an operation, or Cancelled. The operations are dropped on every path.
std::expected<AppliedEditBatch, EditBatchError> apply_edit_batch(
    const CalculationSession& session, std::uint64_t expected_revision,
    std::vector<draft::batch::EditOperation> operations, const CancellationTokenRef& token);

// The same with a token of its own that nobody can cancel (the edit calls of the service).
std::expected<AppliedEditBatch, EditBatchError> apply_edit_batch_uncancellable(
    const CalculationSession& session, std::uint64_t expected_revision,
    std::vector<draft::batch::EditOperation> operations);

// A batch of cell changes, or one of sheet additions, applied to the session's own draft
// and installed at once, when the session holds its workbook alone (no snapshot, preview
// or running calculation shares it) and the batch is sure to succeed: the model changes in
// place instead of in a copy of the draft. The result is what
// apply_edit_batch_uncancellable followed by install_edit_outcome gives. None, with the
// session and the operations untouched, when the batch cannot go this way (another
// expected revision, an empty or oversized batch, other or mixed operations, a shared
// workbook, or an operation that would fail); the caller then takes that route, which
// reports any failure.
std::optional<draft::batch::EditOutcome> apply_edit_batch_in_place(
    CalculationSession& session, std::uint64_t expected_revision,
    std::vector<draft::batch::EditOperation>& operations);

// RevisionMismatch when the session's revision moved since apply, StaleResult
// ("calculation_cursor=", ", current=") when its calculation cursor did; otherwise
// installs the draft, the dirty cells and both flags and returns the outcome.
std::expected<draft::batch::EditOutcome, SessionError> install_edit_outcome(
    CalculationSession& session, AppliedEditBatch applied);

// The caller-facing form of an operation failure.
EditBatchError convert_draft_edit_error(draft::batch::DraftEditError error);

}  // namespace gridmint::calculation::pipeline
