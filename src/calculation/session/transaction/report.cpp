/*
 * Turns a prepared batch of edits into an open transaction with a report of what the batch
 * changes. The base calculation feeds the impact search, the impact and the base's volatile cells
 * form the dirty set of the candidate run, and comparing the calculation stores gives the deltas
 * behind the result sections. TransactionPlanner holds what the stages share, so they must run in
 * the order plan_transaction_cursor gives them. Opening the transaction comes last because it
 * moves the candidate and the prepared state out of the planner's reach. A cancelled stage or an
 * exceeded limit ends the plan with an error and no transaction.
 */
#include "calculation/session/transaction/report.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "base/hash_seed.hpp"
#include "base/propagate.hpp"
#include "calculation/rendering.hpp"
#include "draft/draft_copy.hpp"

namespace gridmint::calculation::session::transaction {
namespace {

using pipeline::ChangedCell;
using pipeline::key_value_detail;
using pipeline::make_session_error;
using store::CalculatedCell;
using store::CalculationStore;
using store::CellKeySet;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::unexpected<SessionError> fail(SessionErrorKind kind,
                                   std::optional<std::string> detail = std::nullopt) {
    return std::unexpected(make_session_error(kind, std::move(detail)));
}
std::unexpected<SessionError> cancelled() {
    return fail(SessionErrorKind::Cancelled);
}

// Clips at the maximum instead of wrapping. A wrapped total would come out small and pass a limit
// that the real one exceeds.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return a > u64_max - b ? u64_max : a + b;
}

std::optional<CalculatedCell> cell_of(const CalculationStore& calculation, const SheetCell& cell) {
    return store::calculation_store_cell(calculation, cell.sheet_id, cell.row, cell.column);
}

// The pointer leads into the optional passed in and is valid only as long as that object. An
// absent cell and a cell with another kind of result both give null, so callers cannot tell them
// apart here.
const store::UnavailableResult* unavailable_of(const std::optional<CalculatedCell>& cell) {
    return cell ? std::get_if<store::UnavailableResult>(&cell->result) : nullptr;
}

std::expected<void, SessionError> check_limit(SessionErrorKind kind, std::string_view key,
                                              std::uint64_t count, std::uint64_t limit) {
    return pipeline::check_session_limit(kind, key, count, limit);
}

// A session-shaped context for the recalculation decision.
CalculationSession decision_context(std::optional<CalculationOptions> installed_options,
                                    draft::WorkbookDraft draft,
                                    pipeline::SharedDependencyGraph graph,
                                    store::SharedCalculationStore installed, CellKeySet dirty,
                                    const PreparedTransaction& prepared, bool dynamic_topology,
                                    bool topology) {
    // The options, graph and calculation are parameters, not read from prepared, because the two
    // phases differ: the base run passes what the session has installed, the candidate run passes
    // what the base phase produced. Limits and cursor are the same for both.
    CalculationSession context = CalculationSession::open(std::move(draft));
    context.installed_options = std::move(installed_options);
    context.dependency_graph = std::move(graph);
    context.installed_calculation = std::move(installed);
    context.dirty_cells = std::move(dirty);
    context.limits = prepared.limits;
    context.calculation_cursor = prepared.calculation_cursor;
    context.dynamic_topology_changed = dynamic_topology;
    context.topology_changed = topology;
    return context;
}

// The installed calculation stands in for the base only if revision, fingerprint, package digest
// and options all agree and a dependency graph is present. Options are compared twice, once as
// recorded in the calculation and once as recorded for the session. The null test comes first
// because the later terms read through the pointer.
bool base_calculation_reusable(const PreparedTransaction& prepared) {
    const CalculationStore* installed = prepared.installed_calculation.get();
    return installed != nullptr && installed->semantic_revision == prepared.base_revision &&
           installed->semantic_fingerprint == prepared.base_fingerprint &&
           installed->input_sha256 == prepared.base_draft.workbook->provenance().package_digest &&
           installed->calculation_options == prepared.requested_options &&
           prepared.dependency_graph != nullptr &&
           prepared.installed_options == prepared.requested_options;
}

// What one phase leaves for the later stages; the planner keeps one for the base and one for the
// candidate. A reused base keeps planned_count at 0, and reported_mode is set for the candidate
// alone.
struct PhaseResult {
    ReportCalculation run;
    std::uint64_t planned_count = 0;
    pipeline::ReportedMode reported_mode = pipeline::ReportedMode::Incremental;
    pipeline::RecalculationDecision decision;
};

}  // namespace

// Counts items against one limit shared by several builders. The total is stored only on success:
// with limit 10 and 8 used, a request for 3 fails with items 11 and leaves 8 in use.
std::expected<void, SessionError> DetailBudget::reserve(std::uint64_t count) {
    const std::uint64_t total = saturating_sum(used_, count);
    if (total > limit_)
        return fail(SessionErrorKind::TransactionDetailLimitExceeded,
                    key_value_detail({{"items", total}, {"limit", limit_}}));
    used_ = total;
    return {};
}

// Two walks are needed: the first, over the new calculation, finds cells that are new or differ,
// and the second, over the old one, finds cells the new one lacks. From {A1=1, B1=2} to {B1=3,
// C1=4}, B1 and C1 are changed and A1 is removed. Without an old calculation every cell of the new
// one counts as changed and none as removed.
std::expected<CalculationDelta, SessionError> calculation_delta_between(
    const CalculationStore* from, const CalculationStore& to, CalculationDelta header,
    std::uint64_t cell_limit, CancellationCheck check) {
    CalculationDelta delta = std::move(header);
    // The header supplies revisions, counts and mode; cell lists it may carry are dropped so that
    // the delta holds just the cells found here.
    delta.changed_cells.clear();
    delta.removed_cells.clear();
    auto walk = store::calculation_store_cells(to);
    while (auto item = walk.next()) {
        if (check()) return cancelled();
        const SheetCell cell = SheetCell::from_stored_key(item->key);
        const std::optional<CalculatedCell> before = from ? cell_of(*from, cell) : std::nullopt;
        if (before && *before == item->value) continue;
        delta.changed_cells.push_back(ChangedCell{cell, item->value});
    }
    if (from != nullptr) {
        auto previous = store::calculation_store_cells(*from);
        while (auto item = previous.next()) {
            if (check()) return cancelled();
            const SheetCell cell = SheetCell::from_stored_key(item->key);
            if (!cell_of(to, cell)) delta.removed_cells.push_back(cell);
        }
    }
    // Tested after both walks, so the error gives the full number of cells and not the point at
    // which the limit was crossed.
    const std::uint64_t cells =
        saturating_sum(delta.changed_cells.size(), delta.removed_cells.size());
    GRIDMINT_TRY(check_limit(SessionErrorKind::DeltaLimitExceeded, "cells", cells, cell_limit));
    return delta;
}

// Pairs the old and new value of each cell in the preview delta. The delta itself has no old
// values, so both stores are read again: a new cell has no previous value and a removed one has no
// result.
DetailsOutcome build_preview_results(const CalculationStore& base,
                                     const CalculationStore& candidate,
                                     const CalculationDelta& preview_delta, CancellationCheck check,
                                     DetailBudget& budget) {
    std::vector<SheetCell> touched;
    touched.reserve(preview_delta.changed_cells.size() + preview_delta.removed_cells.size());
    for (const ChangedCell& changed : preview_delta.changed_cells) {
        if (check()) return cancelled();
        touched.push_back(changed.cell);
    }
    for (const SheetCell& removed : preview_delta.removed_cells) {
        if (check()) return cancelled();
        touched.push_back(removed);
    }
    // Removed cells were appended after the changed ones, so the joined list need not be in cell
    // order and is handed over as unsorted.
    const CellKeySet cells = CellKeySet::from_unsorted(std::move(touched));
    std::vector<TransactionDetail> details;
    for (const SheetCell& cell : cells) {
        if (check()) return cancelled();
        std::optional<CalculatedCell> before = cell_of(base, cell);
        std::optional<CalculatedCell> after = cell_of(candidate, cell);
        if (!before && !after) continue;
        if (before && after && *before == *after) continue;
        // Reserved one at a time, because the number of entries is known only after cells without
        // a difference have been skipped.
        GRIDMINT_TRY(budget.reserve(1));
        details.emplace_back(std::in_place_type<PreviewResultDetail>, cell, std::move(before),
                             std::move(after));
    }
    return details;
}

// Derives issues from the preview results alone, so a cell whose value did not change cannot
// appear. Each entry must hold a PreviewResultDetail; std::get throws on another kind.
DetailsOutcome build_preview_issues(const std::vector<TransactionDetail>& preview_results,
                                    CancellationCheck check, DetailBudget& budget) {
    std::vector<TransactionDetail> details;
    for (const TransactionDetail& entry : preview_results) {
        if (check()) return cancelled();
        const auto& record = std::get<PreviewResultDetail>(entry);
        const store::UnavailableResult* before = unavailable_of(record.previous);
        const store::UnavailableResult* after = unavailable_of(record.result);
        std::optional<PreviewIssueDetail> issue;
        // An issue is an unavailable result. Unavailable only afterwards is Introduced, only
        // before is Resolved, and on both sides with different content is Changed. The remaining
        // cases, no unavailable result or the same one twice, give no entry and use no budget.
        if (before == nullptr && after != nullptr)
            issue = PreviewIssueDetail{record.cell, IssueChange::Introduced, std::nullopt, *after};
        else if (before != nullptr && after == nullptr)
            issue = PreviewIssueDetail{record.cell, IssueChange::Resolved, *before, std::nullopt};
        else if (before != nullptr && after != nullptr && !(*before == *after))
            issue = PreviewIssueDetail{record.cell, IssueChange::Changed, *before, *after};
        if (!issue) continue;
        GRIDMINT_TRY(budget.reserve(1));
        details.emplace_back(std::in_place_type<PreviewIssueDetail>, std::move(*issue));
    }
    return details;
}

DetailsOutcome build_affected_details(const CellKeySet& direct, const CellKeySet& transitive,
                                      const CellKeySet& conservative, CancellationCheck check,
                                      DetailBudget& budget) {
    // The whole amount is reserved before the map is built, so an oversized impact fails before
    // memory is spent on it. The sum is taken before cells are merged: direct {A1, B1} and
    // transitive {B1} reserve 3 and give 2 entries.
    GRIDMINT_TRY(budget.reserve(
        saturating_sum(saturating_sum(direct.size(), transitive.size()), conservative.size())));
    // A cell in several sets keeps the cause of the last set.
    std::map<SheetCell, AffectedCause> causes;
    // The order of this array is the precedence between causes, since later sets overwrite earlier
    // ones.
    const std::pair<const CellKeySet*, AffectedCause> sets[] = {
        {&direct, AffectedCause::Direct},
        {&transitive, AffectedCause::Transitive},
        {&conservative, AffectedCause::Conservative},
    };
    for (const auto& [set, cause] : sets)
        for (const SheetCell& cell : *set) {
            if (check()) return cancelled();
            causes.insert_or_assign(cell, cause);
        }
    std::vector<TransactionDetail> details;
    details.reserve(causes.size());
    for (const auto& [cell, cause] : causes)
        details.emplace_back(std::in_place_type<AffectedDetail>, cell, cause);
    return details;
}

// Keeps the order of the given span and neither sorts nor merges, unlike the affected and install
// sections, which come out in cell order.
DetailsOutcome build_evaluated_details(std::span<const SheetCell> evaluated,
                                       CancellationCheck check, DetailBudget& budget) {
    GRIDMINT_TRY(budget.reserve(evaluated.size()));
    std::vector<TransactionDetail> details;
    details.reserve(evaluated.size());
    for (const SheetCell& cell : evaluated) {
        if (check()) return cancelled();
        details.emplace_back(std::in_place_type<EvaluatedDetail>, cell);
    }
    return details;
}

DetailsOutcome build_install_results(const CalculationDelta& install_delta, CancellationCheck check,
                                     DetailBudget& budget) {
    GRIDMINT_TRY(budget.reserve(
        saturating_sum(install_delta.changed_cells.size(), install_delta.removed_cells.size())));
    // An empty optional stands for a removed cell. The map brings changed and removed cells into
    // one sequence in cell order. No cell is in both lists of one delta, since changed cells are
    // present in the new calculation and removed ones are not.
    std::map<SheetCell, std::optional<CalculatedCell>> results;
    for (const ChangedCell& changed : install_delta.changed_cells) {
        if (check()) return cancelled();
        results.insert_or_assign(changed.cell, changed.entry);
    }
    for (const SheetCell& removed : install_delta.removed_cells) {
        if (check()) return cancelled();
        results.insert_or_assign(removed, std::nullopt);
    }
    std::vector<TransactionDetail> details;
    details.reserve(results.size());
    // The reference is not const so that the stored results can be moved into the details; the map
    // is not used afterwards.
    for (auto& [cell, result] : results)
        details.emplace_back(std::in_place_type<InstallResultDetail>, cell, std::move(result));
    return details;
}

// Fails on the first evaluated cell whose result is unavailable because a resource limit was
// exceeded. Cells unavailable for other reasons pass, as they are results the report can show.
std::expected<void, SessionError> check_phase_resources(const CalculationStore& calculation,
                                                        std::span<const SheetCell> evaluated,
                                                        std::string_view phase,
                                                        CancellationCheck check) {
    for (const SheetCell& cell : evaluated) {
        if (check()) return cancelled();
        // Held in a local because the pointer taken next leads into it and is read until the error
        // text is complete.
        const std::optional<CalculatedCell> shown = cell_of(calculation, cell);
        const auto* unavailable =
            shown ? std::get_if<store::UnavailableResult>(&shown->result) : nullptr;
        if (unavailable == nullptr ||
            unavailable->reason() != UnavailableReason::ResourceLimitExceeded)
            continue;
        // A cell in row 7 of column C on sheet id 2 reads "phase=candidate, cell=2:C7,
        // calculation_detail=unspecified" when the result carries no detail of its own.
        std::string detail = "phase=";
        detail += phase;
        detail += ", cell=";
        detail += std::to_string(cell.sheet_id);
        detail += ':';
        syntax::append_column_letters(detail, cell.column);
        detail += std::to_string(cell.row);
        detail += ", calculation_detail=";
        detail += unavailable->detail().value_or("unspecified");
        return fail(SessionErrorKind::TransactionResourceLimitExceeded, std::move(detail));
    }
    return {};
}

// Lists why the installed calculation is not the base of the preview; an empty list means that
// both deltas start from the same place. With nothing installed there is nothing else to compare,
// so that reason stands alone.
std::vector<InstallBasisReason> install_basis_reasons(
    const CalculationStore* installed, const std::optional<CalculationOptions>& installed_options,
    std::uint64_t base_revision, const workbook::WorkbookFingerprint& base_fingerprint,
    const CalculationOptions& requested) {
    if (installed == nullptr) return {InstallBasisReason::NoInstalledCalculation};
    std::vector<InstallBasisReason> reasons;
    if (installed->semantic_revision != base_revision)
        reasons.push_back(InstallBasisReason::PriorPendingEdits);
    if (!installed_options || *installed_options != requested ||
        installed->calculation_options != requested)
        reasons.push_back(InstallBasisReason::CalculationOptionsChanged);
    // The fingerprint is compared only at equal revisions, as a different revision is already
    // reported above. This reason and PriorPendingEdits therefore exclude each other, while the
    // options reason can accompany either.
    if (installed->semantic_revision == base_revision &&
        installed->semantic_fingerprint != base_fingerprint)
        reasons.push_back(InstallBasisReason::InstalledCalculationIdentityMismatch);
    return reasons;
}

// Hands out numbers from one counter shared by all callers in the process, starting at 1. Relaxed
// ordering is enough because the number only has to be unique and publishes no other data.
std::optional<std::uint64_t> next_report_identity() {
    static std::atomic<std::uint64_t> next{1};
    std::uint64_t current = next.load(std::memory_order_relaxed);
    // A compare-exchange loop, not fetch_add, so that the counter stops at the maximum instead of
    // wrapping to numbers already used. A failed exchange reloads current, and the test for the
    // maximum is then made again.
    do {
        if (current == u64_max) return std::nullopt;
    } while (!next.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
    return current;
}

namespace {

// The stages of one transaction report, in the order plan_transaction_cursor runs them: the
// base calculation, the impact of the batch, the candidate calculation, the limits on both
// together, the two deltas, the detail sections, and the summary. Each stage fills in what
// the later ones read; the first that fails names the error.
struct TransactionPlanner {
    // Holds references to the prepared transaction and the runner, so both must outlive the
    // planner. Members are initialised in declaration order: edit and candidate_workbook must stay
    // declared before topology and result_revision, which read them.
    TransactionPlanner(PreparedTransaction& prepared_transaction, const CalculationRunner& runner,
                       CancellationCheck cancellation_check)
        : prepared(prepared_transaction),
          run(runner),
          token(prepared_transaction.token),
          check(cancellation_check),
          edit(prepared_transaction.candidate.outcome),
          candidate_workbook(prepared_transaction.candidate.draft.workbook.get()),
          topology(edit.topology_changed || edit.calculation_metadata_changed),
          result_revision(candidate_workbook->semantic_revision()) {}

    PreparedTransaction& prepared;
    const CalculationRunner& run;
    const CancellationTokenRef token;
    const CancellationCheck check;
    // Refers into the prepared candidate, whose outcome open moves away, so it must not be read
    // after that call.
    const draft::batch::EditOutcome& edit;
    // The candidate draft's workbook; the candidate run's record of its spills replaces it.
    const workbook::WorkbookModel* candidate_workbook;
    const bool topology;
    const std::uint64_t result_revision;

    PhaseResult base;
    bool base_reused = false;
    // Either direct and transitive are filled, with coverage Exact, or conservative is, with
    // coverage left at its initial value.
    CellKeySet direct, transitive, conservative;
    ImpactCoverage coverage = ImpactCoverage::ConservativeFull;
    PhaseResult candidate;
    std::uint64_t base_evaluated = 0;
    std::uint64_t candidate_evaluated = 0;
    std::uint64_t parsed = 0;
    std::uint64_t iterations = 0;
    std::uint64_t reference_cells = 0;
    CalculationDelta preview_delta;
    CalculationDelta install_delta;
    std::uint64_t install_cells = 0;

    // The base calculation: the installed one when it is exactly the base, else a run.
    std::expected<void, SessionError> calculate_base() {
        base_reused = base_calculation_reusable(prepared);
        if (base_reused) {
            // With a reused base nothing is run, so its evaluated cells stay empty and the whole
            // evaluation limit is left to the candidate.
            base.run.dependency_graph = prepared.dependency_graph;
            base.run.calculation_store = prepared.installed_calculation;
            // What stays dirty at an installed calculation of this very revision is its
            // volatile cells.
            for (const SheetCell& cell : prepared.dirty_cells) {
                // The set is copied cell by cell so that a large one can be cancelled part way.
                if (check()) return cancelled();
                base.run.volatile_cells.insert(base.run.volatile_cells.end(), cell);
            }
            base.decision = {pipeline::ExecutionMode::Incremental,
                             pipeline::RecalculationReason::NoDirtyFormulas};
            return {};
        }
        // The base run gets a draft of its own because the context takes it over, while
        // prepared.base_draft is read again for the summary. An empty result means the copying was
        // cancelled.
        std::optional<draft::WorkbookDraft> draft =
            draft::clone_draft_cancellable(prepared.base_draft, *token);
        if (!draft) return cancelled();
        CellKeySet dirty;
        for (const SheetCell& cell : prepared.dirty_cells) {
            if (check()) return cancelled();
            dirty.insert(dirty.end(), cell);
        }
        CalculationSession context = decision_context(
            prepared.installed_options, std::move(*draft), prepared.dependency_graph,
            prepared.installed_calculation, std::move(dirty), prepared,
            prepared.dynamic_topology_changed, prepared.topology_changed);
        // The base is planned in Auto mode whatever mode was requested, which applies to the
        // candidate alone. Both phases use the requested options, so their results can be
        // compared.
        GRIDMINT_TRY_BIND(
            request, pipeline::choose_recalculation_mode(context, pipeline::RecalculationMode::Auto,
                                                         prepared.requested_options, token));
        GRIDMINT_TRY_BIND(ran, run(*request));
        GRIDMINT_TRY(
            check_phase_resources(*ran->calculation_store, ran->evaluated_cells, "base", check));
        base.run = std::move(*ran);
        base.planned_count = request->planned_count;
        base.decision = request->decision;
        return {};
    }

    // The impact of the batch on the base calculation: exact through the base's dependency
    // graph when the topology stands, else every formula cell of the candidate.
    std::expected<void, SessionError> find_impact() {
        // A graph whose topology is not static is used only when no calculation cell changed,
        // since a changed value could then alter the dependencies themselves. In every other case
        // the impact falls back to the full formula set.
        if (!topology && base.run.dependency_graph != nullptr &&
            (base.run.dependency_graph->static_topology() ||
             edit.calculation_changed_cells.empty())) {
            auto affected = base.run.dependency_graph->affected_cells_for_report(
                *candidate_workbook, base.run.calculation_store.get(),
                edit.calculation_changed_cells, check);
            if (!affected) return cancelled();
            direct = std::move(affected->direct);
            transitive = std::move(affected->transitive);
            coverage = ImpactCoverage::Exact;
        } else {
            auto every = store::collect_formula_cells(*candidate_workbook, check);
            if (!every) return cancelled();
            conservative = std::move(*every);
        }
        return {};
    }

    // The candidate calculation, planned on the base as if it were installed; the run must
    // fit the evaluation limit together with the base's.
    std::expected<void, SessionError> calculate_candidate() {
        // Volatile cells are added because they need recalculating even when no edit reaches them.
        // After a conservative impact, direct and transitive are empty and the set holds volatile
        // cells only; the planner then learns of the change through the topology flags or the
        // absent graph in the context.
        CellKeySet candidate_dirty = direct;
        candidate_dirty.insert(transitive.begin(), transitive.end());
        candidate_dirty.insert(base.run.volatile_cells.begin(), base.run.volatile_cells.end());
        // The draft is passed as a copy, so prepared.candidate.draft remains to receive the spills
        // and to be moved into the transaction.
        CalculationSession candidate_context = decision_context(
            prepared.requested_options, prepared.candidate.draft, base.run.dependency_graph,
            base.run.calculation_store, std::move(candidate_dirty), prepared,
            !edit.calculation_changed_cells.empty(), topology);
        GRIDMINT_TRY_BIND(candidate_request, pipeline::choose_recalculation_mode(
                                                 candidate_context, prepared.requested_mode,
                                                 prepared.requested_options, token));
        candidate.planned_count = candidate_request->planned_count;
        candidate.decision = candidate_request->decision;
        // Taken from what the plan covers, not from the execution mode, so a plan that reaches
        // every formula is reported as Full whichever mode was chosen.
        candidate.reported_mode = candidate_request->plan_covers_all_formulas
                                      ? pipeline::ReportedMode::Full
                                      : pipeline::ReportedMode::Incremental;

        base_evaluated = base.run.evaluated_cells.size();
        // Tested before the run so that an oversized plan costs no calculation: with a limit of
        // 1000, 600 cells evaluated for the base and 500 planned give 1100 and fail. check_totals
        // repeats the test with the number actually evaluated.
        GRIDMINT_TRY(check_limit(SessionErrorKind::EvaluationLimitExceeded, "transaction_planned",
                                 saturating_sum(base_evaluated, candidate.planned_count),
                                 prepared.limits.max_evaluated_cells));
        GRIDMINT_TRY_BIND(candidate_run, run(*candidate_request));
        candidate.run = std::move(*candidate_run);
        pipeline::install_recorded_spills(prepared.candidate.draft,
                                          std::move(candidate.run.spills));
        // The pointer is fetched again because recording the spills replaces the draft's workbook.
        // candidate_fingerprint reads through it later and must see the workbook that the
        // transaction will hold.
        candidate_workbook = prepared.candidate.draft.workbook.get();
        GRIDMINT_TRY(check_phase_resources(*candidate.run.calculation_store,
                                           candidate.run.evaluated_cells, "candidate", check));
        return {};
    }

    // The counts of both runs together, each within its limit.
    std::expected<void, SessionError> check_totals() {
        const std::uint64_t evaluated_limit = prepared.limits.max_evaluated_cells;
        candidate_evaluated = candidate.run.evaluated_cells.size();
        parsed = saturating_sum(base.run.parsed_formula_count, candidate.run.parsed_formula_count);
        iterations = saturating_sum(base.run.function_iteration_count,
                                    candidate.run.function_iteration_count);
        reference_cells =
            saturating_sum(base.run.reference_cell_count, candidate.run.reference_cell_count);
        const CalculationLimits& calculation_limits = prepared.requested_options.limits;
        // The first entry over its limit decides the error. The casts give every tuple the same
        // type, which a braced list in a range-for requires.
        for (auto [kind, key, count, limit] : {
                 std::tuple{SessionErrorKind::EvaluationLimitExceeded, "transaction_evaluated",
                            saturating_sum(base_evaluated, candidate_evaluated), evaluated_limit},
                 std::tuple{SessionErrorKind::EvaluationLimitExceeded, "transaction_parsed", parsed,
                            evaluated_limit},
                 std::tuple{SessionErrorKind::TransactionResourceLimitExceeded,
                            "function_iterations", iterations,
                            static_cast<std::uint64_t>(calculation_limits.max_function_iterations)},
                 std::tuple{SessionErrorKind::TransactionResourceLimitExceeded, "reference_cells",
                            reference_cells,
                            static_cast<std::uint64_t>(calculation_limits.max_array_cells)},
             })
            GRIDMINT_TRY(check_limit(kind, key, count, limit));
        return {};
    }

    // The two deltas, base to candidate and installed to candidate, within the delta cell
    // limit together.
    std::expected<void, SessionError> compute_deltas() {
        // Each delta is tested against the limit alone and then the two together: with a limit of
        // 100, deltas of 60 and 70 cells each pass, but their sum of 130 fails. A cell present in
        // both counts twice.
        const std::uint64_t cell_limit = prepared.limits.max_delta_cells;
        CalculationDelta preview_header;
        preview_header.base_revision = prepared.base_revision;
        preview_header.result_revision = result_revision;
        preview_header.dirty_count = candidate.planned_count;
        preview_header.evaluated_count = candidate_evaluated;
        preview_header.parsed_formula_count = candidate.run.parsed_formula_count;
        preview_header.mode = candidate.reported_mode;
        preview_header.reason = candidate.decision.reason;
        GRIDMINT_TRY_BIND(preview, calculation_delta_between(base.run.calculation_store.get(),
                                                             *candidate.run.calculation_store,
                                                             preview_header, cell_limit, check));
        preview_delta = std::move(*preview);
        const CalculationStore* installed = prepared.installed_calculation.get();
        // Starts from the preview header, so result revision, mode and reason are the candidate's
        // in both deltas. The base revision and the counts are replaced, because installing covers
        // the work of both phases.
        CalculationDelta install_header = preview_header;
        install_header.base_revision =
            installed ? installed->semantic_revision : prepared.base_revision;
        install_header.dirty_count = saturating_sum(base.planned_count, candidate.planned_count);
        install_header.evaluated_count = saturating_sum(base_evaluated, candidate_evaluated);
        install_header.parsed_formula_count = parsed;
        GRIDMINT_TRY_BIND(install,
                          calculation_delta_between(installed, *candidate.run.calculation_store,
                                                    install_header, cell_limit, check));
        install_delta = std::move(*install);
        const std::uint64_t preview_cells =
            saturating_sum(preview_delta.changed_cells.size(), preview_delta.removed_cells.size());
        install_cells =
            saturating_sum(install_delta.changed_cells.size(), install_delta.removed_cells.size());
        GRIDMINT_TRY(check_limit(SessionErrorKind::DeltaLimitExceeded, "transaction_cells",
                                 saturating_sum(preview_cells, install_cells), cell_limit));
        return {};
    }

    // The detail sections, in order, with one detail budget.
    std::expected<void, SessionError> build_sections(WorkbookTransaction& transaction) const {
        // One budget serves all five sections, so what the earlier ones use is no longer available
        // to the later ones.
        DetailBudget budget(prepared.limits.max_transaction_detail_items);
        // Sections are indexed by the enum's value, so the array must have a place for each value.
        auto section = [&](TransactionSection which) -> std::vector<TransactionDetail>& {
            return transaction.sections[static_cast<std::size_t>(which)];
        };
        GRIDMINT_TRY_BIND(results, build_preview_results(*base.run.calculation_store,
                                                         *candidate.run.calculation_store,
                                                         preview_delta, check, budget));
        section(TransactionSection::PreviewResults) = std::move(*results);
        // Reads the section stored just above, so the preview results must be built and stored
        // first.
        GRIDMINT_TRY_BIND(issues, build_preview_issues(section(TransactionSection::PreviewResults),
                                                       check, budget));
        section(TransactionSection::PreviewIssues) = std::move(*issues);
        GRIDMINT_TRY_BIND(affected,
                          build_affected_details(direct, transitive, conservative, check, budget));
        section(TransactionSection::Affected) = std::move(*affected);
        GRIDMINT_TRY_BIND(evaluated,
                          build_evaluated_details(candidate.run.evaluated_cells, check, budget));
        section(TransactionSection::Evaluated) = std::move(*evaluated);
        GRIDMINT_TRY_BIND(install_results, build_install_results(install_delta, check, budget));
        section(TransactionSection::InstallResults) = std::move(*install_results);
        if (check()) return cancelled();
        return {};
    }

    // The issue counts of the preview and the reasons the install delta has another basis.
    void summarize_issues(WorkbookTransaction& transaction) const {
        TransactionSummary& summary = transaction.summary;
        const std::vector<TransactionDetail>& issues =
            transaction.sections[static_cast<std::size_t>(TransactionSection::PreviewIssues)];
        for (const TransactionDetail& entry : issues) {
            IssueChange change = std::get<PreviewIssueDetail>(entry).change;
            if (change == IssueChange::Introduced) ++summary.introduced_issue_count;
            if (change == IssueChange::Resolved) ++summary.resolved_issue_count;
        }
        // Found by subtraction, as an issue has one of three kinds: of 7 issues with 3 introduced
        // and 2 resolved, 2 are changed. This relies on both counters starting at zero and on a
        // single call per summary.
        summary.changed_issue_count =
            issues.size() - summary.introduced_issue_count - summary.resolved_issue_count;
        summary.install_delta_basis_reasons = install_basis_reasons(
            prepared.installed_calculation.get(), prepared.installed_options,
            prepared.base_revision, prepared.base_fingerprint, prepared.requested_options);
        summary.install_delta_basis_differs_from_preview_base =
            !summary.install_delta_basis_reasons.empty();
    }

    // The fingerprint of the candidate workbook, which the candidate calculation must
    // belong to.
    std::expected<workbook::WorkbookFingerprint, SessionError> candidate_fingerprint() const {
        GRIDMINT_TRY_BIND(fingerprint, ensure_semantic_fingerprint(*candidate_workbook, check));
        // Guards against opening a transaction whose calculation was made for another workbook
        // state. It has to run after the candidate stage, which sets both sides, and before open,
        // which moves the calculation out.
        if (candidate.run.calculation_store->semantic_revision != result_revision ||
            candidate.run.calculation_store->semantic_fingerprint != *fingerprint)
            return fail(SessionErrorKind::StateRevisionMismatch);
        return std::move(*fingerprint);
    }

    // The rest of the summary: revisions, identities, modes and counts.
    void summarize(TransactionSummary& summary,
                   const workbook::WorkbookFingerprint& result_fingerprint) const {
        const CalculationStore* installed = prepared.installed_calculation.get();
        summary.base_revision = prepared.base_revision;
        summary.result_revision = result_revision;
        summary.base_fingerprint = prepared.base_fingerprint;
        summary.result_fingerprint = result_fingerprint;
        summary.input_sha256 = prepared.base_draft.workbook->provenance().package_digest;
        summary.calculator_provider = candidate.run.calculation_store->calculator_provider;
        summary.calculation_options = prepared.requested_options;
        summary.base_calculation_reused = base_reused;
        summary.base_execution_mode = base.decision.execution;
        summary.base_decision_reason = base.decision.reason;
        summary.candidate_requested_mode = prepared.requested_mode;
        summary.candidate_execution_mode = candidate.decision.execution;
        summary.candidate_decision_reason = candidate.decision.reason;
        // A copy, taken while the outcome is still in place; open moves the original into the
        // transaction.
        summary.edit_receipt = edit;
        summary.impact_coverage = coverage;
        // The sizes of the sets before merging, so their sum can exceed the number of entries in
        // the affected section if a cell is in more than one.
        summary.direct_affected_count = direct.size();
        summary.transitive_affected_count = transitive.size();
        summary.conservative_affected_count = conservative.size();
        summary.base_evaluated_count = base_evaluated;
        summary.candidate_evaluated_count = candidate_evaluated;
        summary.parsed_formula_count = parsed;
        summary.function_iteration_count = iterations;
        summary.reference_cell_count = reference_cells;
        summary.preview_changed_count = preview_delta.changed_cells.size();
        summary.preview_removed_count = preview_delta.removed_cells.size();
        summary.install_delta_count = install_cells;
        // Without an installed calculation these three fields keep their initial values.
        if (installed != nullptr) {
            summary.installed_calculation_revision = installed->semantic_revision;
            summary.installed_calculation_fingerprint = installed->semantic_fingerprint;
            summary.installed_calculation_options = installed->calculation_options;
        }
    }

    // The transaction opened on the candidate, which it takes over with the staleness
    // identity of the session it was planned on.
    void open(WorkbookTransaction& transaction) {
        // Moves out of prepared, the candidate run and the install delta, so no other stage may
        // follow. The counts the summary needs from them must have been taken by now.
        transaction.candidate = CandidateState{
            .requested_options = prepared.requested_options,
            .draft = std::move(prepared.candidate.draft),
            .installed_calculation = std::move(candidate.run.calculation_store),
            .dependency_graph = std::move(candidate.run.dependency_graph),
            .outcome = std::move(prepared.candidate.outcome),
            .install_delta = std::move(install_delta),
            .volatile_cells = std::move(candidate.run.volatile_cells),
        };
        transaction.base_revision = prepared.base_revision;
        transaction.result_revision = result_revision;
        transaction.page_limit = prepared.limits.max_transaction_page;
        transaction.staleness = StalenessIdentity{
            .base_revision = prepared.base_revision,
            .calculation_cursor = prepared.calculation_cursor,
            .base_fingerprint = prepared.base_fingerprint,
            .installed_calculation = std::move(prepared.installed_calculation),
            .dependency_graph = std::move(prepared.dependency_graph),
            .installed_options = std::move(prepared.installed_options),
        };
        // Set after the other fields in this method are filled, as decode_transaction_cursor
        // serves pages only from an open transaction.
        transaction.state = TransactionState::Open;
    }
};

}  // namespace

std::expected<WorkbookTransaction, SessionError> plan_transaction_cursor(
    PreparedTransaction prepared, const CalculationRunner& run) {
    // Reads through the token, so the prepared transaction must carry one. The planner refers to
    // the by-value parameter, which lives until this function returns.
    const CancellationCheck check = CancellationCheck::token_flag(*prepared.token);
    if (check()) return cancelled();
    TransactionPlanner planner(prepared, run, check);
    GRIDMINT_TRY(planner.calculate_base());
    GRIDMINT_TRY(planner.find_impact());
    GRIDMINT_TRY(planner.calculate_candidate());
    GRIDMINT_TRY(planner.check_totals());
    GRIDMINT_TRY(planner.compute_deltas());

    WorkbookTransaction transaction;
    GRIDMINT_TRY(planner.build_sections(transaction));
    planner.summarize_issues(transaction);
    GRIDMINT_TRY_BIND(result_fingerprint, planner.candidate_fingerprint());
    // Drawn after the last planner stage that can fail, so a plan that is refused or cancelled
    // uses up no identity.
    std::optional<std::uint64_t> identity = next_report_identity();
    if (!identity)
        return fail(SessionErrorKind::TransactionResourceLimitExceeded,
                    "transaction report identity space exhausted");
    transaction.report_identity = *identity;
    // Each report gets its own keys, so a cursor's tag is checked under keys drawn for that report
    // alone.
    transaction.cursor_keys = base::draw_hash_seed();
    planner.summarize(transaction.summary, *result_fingerprint);
    // Counted from the finished sections, so this must follow build_sections. The same counts are
    // kept in the transaction and in its summary.
    for (std::size_t i = 0; i < transaction_section_count; ++i)
        transaction.detail_counts[i] = transaction.sections[i].size();
    transaction.summary.detail_counts = transaction.detail_counts;
    planner.open(transaction);
    return transaction;
}

// Supplies the session's own calculation run; the other overload lets the caller choose what
// carries out both phases.
std::expected<WorkbookTransaction, SessionError> plan_transaction_cursor(
    PreparedTransaction prepared) {
    return plan_transaction_cursor(std::move(prepared), pipeline::run_calculation_session);
}

}  // namespace gridmint::calculation::session::transaction
