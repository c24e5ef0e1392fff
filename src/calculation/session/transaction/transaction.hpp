#pragma once

// Preview transactions. A preview applies an edit batch to a candidate copy of the
// session's draft, calculates the base and the candidate, and keeps the report and what a
// commit would install in a WorkbookTransaction, without touching the session. The
// service runs it in three phases: begin under the session lock
// (begin_preview_transaction), build the report with no lock held (plan_transaction_cursor,
// report.hpp), and finish under the lock (check_transaction_current, then publish). Pages
// of the report are read through cursors (cursor.hpp); the transaction is either
// installed into the session (install_transaction) or discarded.
//
// A transaction remembers the session state it was planned on by value and by object
// identity (revision, calculation cursor, semantic fingerprint, the very installed
// calculation and dependency graph, the installed options). While the session still
// matches, committing is the same as having applied the batch and calculated; once it
// does not, the transaction is stale and can only be dropped.
//
// State: 0 open, then once and for good 1 installed, 2 discarded or 3 stale. Leaving the
// open state drops the candidate and empties the detail sections.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/siphash.hpp"
#include "calculation/cancellation.hpp"
#include "calculation/options.hpp"
#include "calculation/pipeline/calculation_session.hpp"
#include "calculation/pipeline/delta_feed.hpp"
#include "calculation/pipeline/edit_batch.hpp"
#include "calculation/pipeline/recalculation_decision.hpp"
#include "calculation/pipeline/session_error.hpp"
#include "calculation/store/calculation_store.hpp"
#include "draft/batch/edit_operation.hpp"
#include "draft/workbook_draft.hpp"
#include "workbook/fingerprint.hpp"

namespace gridmint::calculation::session::transaction {

using pipeline::CalculationDelta;
using pipeline::CalculationSession;
using pipeline::SessionError;
using pipeline::SessionErrorKind;
using pipeline::SheetCell;

// ---- Detail sections ----------------------------------------------------------------

// The five sections of a report, in their fixed order; the code is the value.
enum class TransactionSection : std::uint8_t {
    Affected = 0,
    Evaluated = 1,
    PreviewResults = 2,
    PreviewIssues = 3,
    InstallResults = 4,
};
inline constexpr std::size_t transaction_section_count = 5;

// "affected", "evaluated", "preview_results", "preview_issues", "install_results".
std::string_view transaction_section_word(TransactionSection section);
std::optional<TransactionSection> transaction_section_from_word(std::string_view word);

enum class AffectedCause : std::uint8_t { Direct = 0, Transitive = 1, Conservative = 2 };
std::string_view affected_cause_word(AffectedCause cause);

enum class IssueChange : std::uint8_t { Introduced = 0, Resolved = 1, Changed = 2 };
std::string_view issue_change_word(IssueChange change);

// One entry of a section; the variant index is the section code.
struct AffectedDetail {
    SheetCell cell;
    AffectedCause cause = AffectedCause::Direct;
    friend bool operator==(const AffectedDetail&, const AffectedDetail&) = default;
};
struct EvaluatedDetail {
    SheetCell cell;
    friend bool operator==(const EvaluatedDetail&, const EvaluatedDetail&) = default;
};
// A cell whose shown result differs between the base and the candidate calculation;
// each side absent when that calculation holds no result there.
struct PreviewResultDetail {
    SheetCell cell;
    std::optional<store::CalculatedCell> previous;
    std::optional<store::CalculatedCell> result;
    friend bool operator==(const PreviewResultDetail&, const PreviewResultDetail&) = default;
};
struct PreviewIssueDetail {
    SheetCell cell;
    IssueChange change = IssueChange::Introduced;
    std::optional<store::UnavailableResult> previous;
    std::optional<store::UnavailableResult> current;
    friend bool operator==(const PreviewIssueDetail&, const PreviewIssueDetail&) = default;
};
// A cell a commit changes in the installed calculation; absent for a removed result.
struct InstallResultDetail {
    SheetCell cell;
    std::optional<store::CalculatedCell> result;
    friend bool operator==(const InstallResultDetail&, const InstallResultDetail&) = default;
};

using TransactionDetail = std::variant<AffectedDetail, EvaluatedDetail, PreviewResultDetail,
                                       PreviewIssueDetail, InstallResultDetail>;

// ---- Report summary -----------------------------------------------------------------

enum class ImpactCoverage : std::uint8_t { Exact = 0, ConservativeFull = 1 };
std::string_view impact_coverage_word(ImpactCoverage coverage);

// Why the install delta is not measured from the preview's base calculation.
enum class InstallBasisReason : std::uint8_t {
    NoInstalledCalculation = 0,
    PriorPendingEdits = 1,
    CalculationOptionsChanged = 2,
    InstalledCalculationIdentityMismatch = 3,
};
std::string_view install_basis_reason_word(InstallBasisReason reason);

struct TransactionSummary {
    std::uint64_t base_revision = 0;
    std::uint64_t result_revision = 0;
    workbook::WorkbookFingerprint base_fingerprint;
    workbook::WorkbookFingerprint result_fingerprint;
    std::optional<workbook::Digest> input_sha256;
    workbook::Provider calculator_provider;
    CalculationOptions calculation_options;
    bool base_calculation_reused = false;
    pipeline::ExecutionMode base_execution_mode = pipeline::ExecutionMode::Incremental;
    pipeline::RecalculationReason base_decision_reason =
        pipeline::RecalculationReason::NoDirtyFormulas;
    pipeline::RecalculationMode candidate_requested_mode = pipeline::RecalculationMode::Auto;
    pipeline::ExecutionMode candidate_execution_mode = pipeline::ExecutionMode::Incremental;
    pipeline::RecalculationReason candidate_decision_reason =
        pipeline::RecalculationReason::DirtySubset;
    draft::batch::EditOutcome edit_receipt;
    ImpactCoverage impact_coverage = ImpactCoverage::Exact;
    std::uint64_t direct_affected_count = 0;
    std::uint64_t transitive_affected_count = 0;
    std::uint64_t conservative_affected_count = 0;
    std::uint64_t base_evaluated_count = 0;
    std::uint64_t candidate_evaluated_count = 0;
    std::uint64_t parsed_formula_count = 0;
    std::uint64_t function_iteration_count = 0;
    std::uint64_t reference_cell_count = 0;
    std::uint64_t preview_changed_count = 0;
    std::uint64_t preview_removed_count = 0;
    std::uint64_t introduced_issue_count = 0;
    std::uint64_t resolved_issue_count = 0;
    std::uint64_t changed_issue_count = 0;
    std::uint64_t install_delta_count = 0;  // changed plus removed, saturating
    std::optional<std::uint64_t> installed_calculation_revision;
    std::optional<workbook::WorkbookFingerprint> installed_calculation_fingerprint;
    std::optional<CalculationOptions> installed_calculation_options;
    std::vector<InstallBasisReason> install_delta_basis_reasons;
    bool install_delta_basis_differs_from_preview_base = false;
    std::array<std::uint64_t, transaction_section_count> detail_counts{};
};

// ---- Transactions -------------------------------------------------------------------

// What a commit installs.
struct CandidateState {
    CalculationOptions requested_options;
    draft::WorkbookDraft draft;
    store::SharedCalculationStore installed_calculation;
    pipeline::SharedDependencyGraph dependency_graph;
    draft::batch::EditOutcome outcome;
    // From the session's installed calculation to the candidate's; its cursor is set
    // when it is appended to the change feed.
    CalculationDelta install_delta;
    store::CellKeySet volatile_cells;  // the session's dirty cells once it is committed
};

// The session state a transaction was planned on. The installed calculation and graph
// are compared as objects: an equal recalculation installed meanwhile still counts as a
// change of state.
struct StalenessIdentity {
    std::uint64_t base_revision = 0;
    std::uint64_t calculation_cursor = 0;
    workbook::WorkbookFingerprint base_fingerprint;
    store::SharedCalculationStore installed_calculation;
    pipeline::SharedDependencyGraph dependency_graph;
    std::optional<CalculationOptions> installed_options;
};

enum class TransactionState : std::uint8_t { Open = 0, Installed = 1, Discarded = 2, Stale = 3 };

struct WorkbookTransaction {
    std::optional<CandidateState> candidate;  // present exactly while open
    TransactionSummary summary;
    std::array<std::vector<TransactionDetail>, transaction_section_count> sections;
    std::uint64_t report_identity = 0;
    base::SipHashKey cursor_keys;  // never leaves the engine
    std::uint64_t base_revision = 0;
    std::uint64_t result_revision = 0;
    std::uint64_t page_limit = 0;
    std::array<std::uint64_t, transaction_section_count> detail_counts{};
    StalenessIdentity staleness;
    TransactionState state = TransactionState::Open;

    const std::vector<TransactionDetail>& section(TransactionSection which) const {
        return sections[static_cast<std::size_t>(which)];
    }
};

// The result of beginning a preview: everything the report builder needs, taken from the
// session under the lock as values and shared references.
struct PreparedTransaction {
    CalculationOptions requested_options;
    std::optional<CalculationOptions> installed_options;
    pipeline::AppliedEditBatch candidate;
    draft::WorkbookDraft base_draft;
    store::CellKeySet dirty_cells;
    std::uint64_t base_revision = 0;
    workbook::WorkbookFingerprint base_fingerprint;
    std::uint64_t calculation_cursor = 0;
    pipeline::SessionLimits limits;
    store::SharedCalculationStore installed_calculation;
    pipeline::SharedDependencyGraph dependency_graph;
    bool dynamic_topology_changed = false;
    bool topology_changed = false;
    pipeline::RecalculationMode requested_mode = pipeline::RecalculationMode::Auto;
    CancellationTokenRef token;
};

// What a successful commit hands back for the reply.
struct CommitOutcome {
    draft::batch::EditOutcome edit;
    CalculationDelta calculation_delta;  // as appended to the change feed
    workbook::WorkbookFingerprint base_fingerprint;
    workbook::WorkbookFingerprint result_fingerprint;
};

// Applies the batch (its errors, validation.* included, pass through unchanged), copies
// the draft and the dirty cells and takes the base fingerprint, all under `token`
// (Cancelled). The session is only read.
std::expected<PreparedTransaction, pipeline::EditBatchError> begin_preview_transaction(
    const CalculationSession& session, std::uint64_t expected_revision,
    std::vector<draft::batch::EditOperation> operations, pipeline::RecalculationMode mode,
    CalculationOptions options, const CancellationTokenRef& token);

// TransactionConsumed when not open or without candidate, Cancelled, or StaleResult (no
// detail) when the session moved; a stale transaction becomes state 3.
std::expected<void, SessionError> validate_transaction_current(const CalculationSession& session,
                                                               WorkbookTransaction& transaction,
                                                               CancellationCheck check);

// The same under a check that never fires.
std::expected<void, SessionError> check_transaction_current(const CalculationSession& session,
                                                            WorkbookTransaction& transaction);

// Installs the candidate as an applied and calculated batch and appends the install delta
// to the change feed. Every failure leaves the session untouched; only a stale session
// also ends the transaction (state 3). Any other failure (cancellation, a calculation
// cursor that cannot advance, no room for the delta) leaves the transaction open with
// its candidate, so the caller can keep it published.
std::expected<CommitOutcome, SessionError> install_transaction(CalculationSession& session,
                                                               WorkbookTransaction& transaction,
                                                               CancellationCheck check);

// TransactionConsumed when not open; otherwise drops the candidate and the details.
std::expected<void, SessionError> discard_transaction(WorkbookTransaction& transaction);

void clear_transaction_details(WorkbookTransaction& transaction);

// The workbook's semantic fingerprint, computed under `check` (Cancelled) and kept in
// the workbook's once-only cache.
std::expected<workbook::WorkbookFingerprint, SessionError> ensure_semantic_fingerprint(
    const workbook::WorkbookModel& workbook, CancellationCheck check);

}  // namespace gridmint::calculation::session::transaction
