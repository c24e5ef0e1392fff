#include "calculation/session/transaction/report.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "base/hash_seed.hpp"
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

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return a > u64_max - b ? u64_max : a + b;
}

std::optional<CalculatedCell> cell_of(const CalculationStore& calculation, const SheetCell& cell) {
    return store::calculation_store_cell(calculation, cell.sheet_id, cell.row, cell.column);
}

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

bool base_calculation_reusable(const PreparedTransaction& prepared) {
    const CalculationStore* installed = prepared.installed_calculation.get();
    return installed != nullptr && installed->semantic_revision == prepared.base_revision &&
           installed->semantic_fingerprint == prepared.base_fingerprint &&
           installed->input_sha256 == prepared.base_draft.workbook->provenance().package_digest &&
           installed->calculation_options == prepared.requested_options &&
           prepared.dependency_graph != nullptr &&
           prepared.installed_options == prepared.requested_options;
}

struct PhaseResult {
    ReportCalculation run;
    std::uint64_t planned_count = 0;
    pipeline::ReportedMode reported_mode = pipeline::ReportedMode::Incremental;
    pipeline::RecalculationDecision decision;
};

}  // namespace

std::expected<void, SessionError> DetailBudget::reserve(std::uint64_t count) {
    const std::uint64_t total = saturating_sum(used_, count);
    if (total > limit_)
        return fail(SessionErrorKind::TransactionDetailLimitExceeded,
                    key_value_detail({{"items", total}, {"limit", limit_}}));
    used_ = total;
    return {};
}

std::expected<CalculationDelta, SessionError> calculation_delta_between(
    const CalculationStore* from, const CalculationStore& to, CalculationDelta header,
    std::uint64_t cell_limit, CancellationCheck check) {
    CalculationDelta delta = std::move(header);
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
    const std::uint64_t cells =
        saturating_sum(delta.changed_cells.size(), delta.removed_cells.size());
    if (auto checked =
            check_limit(SessionErrorKind::DeltaLimitExceeded, "cells", cells, cell_limit);
        !checked)
        return std::unexpected(checked.error());
    return delta;
}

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
    const CellKeySet cells = CellKeySet::from_unsorted(std::move(touched));
    std::vector<TransactionDetail> details;
    for (const SheetCell& cell : cells) {
        if (check()) return cancelled();
        std::optional<CalculatedCell> before = cell_of(base, cell);
        std::optional<CalculatedCell> after = cell_of(candidate, cell);
        if (!before && !after) continue;
        if (before && after && *before == *after) continue;
        if (auto reserved = budget.reserve(1); !reserved) return std::unexpected(reserved.error());
        details.emplace_back(std::in_place_type<PreviewResultDetail>, cell, std::move(before),
                             std::move(after));
    }
    return details;
}

DetailsOutcome build_preview_issues(const std::vector<TransactionDetail>& preview_results,
                                    CancellationCheck check, DetailBudget& budget) {
    std::vector<TransactionDetail> details;
    for (const TransactionDetail& entry : preview_results) {
        if (check()) return cancelled();
        const auto& record = std::get<PreviewResultDetail>(entry);
        const store::UnavailableResult* before = unavailable_of(record.previous);
        const store::UnavailableResult* after = unavailable_of(record.result);
        std::optional<PreviewIssueDetail> issue;
        if (before == nullptr && after != nullptr)
            issue = PreviewIssueDetail{record.cell, IssueChange::Introduced, std::nullopt, *after};
        else if (before != nullptr && after == nullptr)
            issue = PreviewIssueDetail{record.cell, IssueChange::Resolved, *before, std::nullopt};
        else if (before != nullptr && after != nullptr && !(*before == *after))
            issue = PreviewIssueDetail{record.cell, IssueChange::Changed, *before, *after};
        if (!issue) continue;
        if (auto reserved = budget.reserve(1); !reserved) return std::unexpected(reserved.error());
        details.emplace_back(std::in_place_type<PreviewIssueDetail>, std::move(*issue));
    }
    return details;
}

DetailsOutcome build_affected_details(const CellKeySet& direct, const CellKeySet& transitive,
                                      const CellKeySet& conservative, CancellationCheck check,
                                      DetailBudget& budget) {
    if (auto reserved = budget.reserve(
            saturating_sum(saturating_sum(direct.size(), transitive.size()), conservative.size()));
        !reserved)
        return std::unexpected(reserved.error());
    // A cell in several sets keeps the cause of the last set.
    std::map<SheetCell, AffectedCause> causes;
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

DetailsOutcome build_evaluated_details(std::span<const SheetCell> evaluated,
                                       CancellationCheck check, DetailBudget& budget) {
    if (auto reserved = budget.reserve(evaluated.size()); !reserved)
        return std::unexpected(reserved.error());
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
    if (auto reserved = budget.reserve(
            saturating_sum(install_delta.changed_cells.size(), install_delta.removed_cells.size()));
        !reserved)
        return std::unexpected(reserved.error());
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
    for (auto& [cell, result] : results)
        details.emplace_back(std::in_place_type<InstallResultDetail>, cell, std::move(result));
    return details;
}

std::expected<void, SessionError> check_phase_resources(const CalculationStore& calculation,
                                                        std::span<const SheetCell> evaluated,
                                                        std::string_view phase,
                                                        CancellationCheck check) {
    for (const SheetCell& cell : evaluated) {
        if (check()) return cancelled();
        const std::optional<CalculatedCell> shown = cell_of(calculation, cell);
        const auto* unavailable =
            shown ? std::get_if<store::UnavailableResult>(&shown->result) : nullptr;
        if (unavailable == nullptr ||
            unavailable->reason() != UnavailableReason::ResourceLimitExceeded)
            continue;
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
    if (installed->semantic_revision == base_revision &&
        installed->semantic_fingerprint != base_fingerprint)
        reasons.push_back(InstallBasisReason::InstalledCalculationIdentityMismatch);
    return reasons;
}

std::optional<std::uint64_t> next_report_identity() {
    static std::atomic<std::uint64_t> next{1};
    std::uint64_t current = next.load(std::memory_order_relaxed);
    do {
        if (current == u64_max) return std::nullopt;
    } while (!next.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
    return current;
}

std::expected<WorkbookTransaction, SessionError> plan_transaction_cursor(
    PreparedTransaction prepared, const CalculationRunner& run) {
    const CancellationTokenRef token = prepared.token;
    const CancellationCheck check = CancellationCheck::token_flag(*token);
    if (check()) return cancelled();
    const draft::batch::EditOutcome& edit = prepared.candidate.outcome;
    const auto forward = [](auto&& outcome) { return std::unexpected(std::move(outcome.error())); };

    // The base calculation: the installed one when it is exactly the base, else a run.
    PhaseResult base;
    const bool reused = base_calculation_reusable(prepared);
    if (reused) {
        base.run.dependency_graph = prepared.dependency_graph;
        base.run.calculation_store = prepared.installed_calculation;
        base.decision = {pipeline::ExecutionMode::Incremental,
                         pipeline::RecalculationReason::NoDirtyFormulas};
    } else {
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
        auto request = pipeline::choose_recalculation_mode(
            context, pipeline::RecalculationMode::Auto, prepared.requested_options, token);
        if (!request) return forward(request);
        auto ran = run(*request);
        if (!ran) return forward(ran);
        if (auto checked =
                check_phase_resources(*ran->calculation_store, ran->evaluated_cells, "base", check);
            !checked)
            return forward(checked);
        base.run = std::move(*ran);
        base.planned_count = request->planned_count;
        base.decision = request->decision;
    }

    // The impact of the batch on the base calculation.
    const bool topology = edit.topology_changed || edit.calculation_metadata_changed;
    CellKeySet direct, transitive, conservative;
    ImpactCoverage coverage = ImpactCoverage::ConservativeFull;
    const workbook::WorkbookModel& candidate_workbook = *prepared.candidate.draft.workbook;
    if (!topology && base.run.dependency_graph != nullptr &&
        (base.run.dependency_graph->static_topology() || edit.calculation_changed_cells.empty())) {
        auto affected = base.run.dependency_graph->affected_cells_for_report(
            candidate_workbook, base.run.calculation_store.get(), edit.calculation_changed_cells,
            check);
        if (!affected) return cancelled();
        direct = std::move(affected->direct);
        transitive = std::move(affected->transitive);
        coverage = ImpactCoverage::Exact;
    } else {
        auto every = store::collect_formula_cells(candidate_workbook, check);
        if (!every) return cancelled();
        conservative = std::move(*every);
    }

    // The candidate calculation, planned on the base as if it were installed.
    CellKeySet candidate_dirty = direct;
    candidate_dirty.insert(transitive.begin(), transitive.end());
    CalculationSession candidate_context = decision_context(
        prepared.requested_options, prepared.candidate.draft, base.run.dependency_graph,
        base.run.calculation_store, std::move(candidate_dirty), prepared,
        !edit.calculation_changed_cells.empty(), topology);
    auto candidate_request = pipeline::choose_recalculation_mode(
        candidate_context, prepared.requested_mode, prepared.requested_options, token);
    if (!candidate_request) return forward(candidate_request);
    PhaseResult candidate;
    candidate.planned_count = candidate_request->planned_count;
    candidate.decision = candidate_request->decision;
    candidate.reported_mode = candidate_request->plan_covers_all_formulas
                                  ? pipeline::ReportedMode::Full
                                  : pipeline::ReportedMode::Incremental;

    const std::uint64_t evaluated_limit = prepared.limits.max_evaluated_cells;
    const std::uint64_t base_evaluated = base.run.evaluated_cells.size();
    if (auto checked =
            check_limit(SessionErrorKind::EvaluationLimitExceeded, "transaction_planned",
                        saturating_sum(base_evaluated, candidate.planned_count), evaluated_limit);
        !checked)
        return forward(checked);
    auto candidate_run = run(*candidate_request);
    if (!candidate_run) return forward(candidate_run);
    candidate.run = std::move(*candidate_run);
    if (auto checked = check_phase_resources(*candidate.run.calculation_store,
                                             candidate.run.evaluated_cells, "candidate", check);
        !checked)
        return forward(checked);
    const std::uint64_t candidate_evaluated = candidate.run.evaluated_cells.size();
    const std::uint64_t parsed =
        saturating_sum(base.run.parsed_formula_count, candidate.run.parsed_formula_count);
    const std::uint64_t iterations =
        saturating_sum(base.run.function_iteration_count, candidate.run.function_iteration_count);
    const std::uint64_t reference_cells =
        saturating_sum(base.run.reference_cell_count, candidate.run.reference_cell_count);
    const CalculationLimits& calculation_limits = prepared.requested_options.limits;
    for (auto [kind, key, count, limit] : {
             std::tuple{SessionErrorKind::EvaluationLimitExceeded, "transaction_evaluated",
                        saturating_sum(base_evaluated, candidate_evaluated), evaluated_limit},
             std::tuple{SessionErrorKind::EvaluationLimitExceeded, "transaction_parsed", parsed,
                        evaluated_limit},
             std::tuple{SessionErrorKind::TransactionResourceLimitExceeded, "function_iterations",
                        iterations,
                        static_cast<std::uint64_t>(calculation_limits.max_function_iterations)},
             std::tuple{SessionErrorKind::TransactionResourceLimitExceeded, "reference_cells",
                        reference_cells,
                        static_cast<std::uint64_t>(calculation_limits.max_array_cells)},
         })
        if (auto checked = check_limit(kind, key, count, limit); !checked) return forward(checked);

    // The two deltas: base to candidate, and installed to candidate.
    const std::uint64_t result_revision = candidate_workbook.semantic_revision();
    const std::uint64_t cell_limit = prepared.limits.max_delta_cells;
    CalculationDelta preview_header;
    preview_header.base_revision = prepared.base_revision;
    preview_header.result_revision = result_revision;
    preview_header.dirty_count = candidate.planned_count;
    preview_header.evaluated_count = candidate_evaluated;
    preview_header.parsed_formula_count = candidate.run.parsed_formula_count;
    preview_header.mode = candidate.reported_mode;
    preview_header.reason = candidate.decision.reason;
    auto preview_delta = calculation_delta_between(base.run.calculation_store.get(),
                                                   *candidate.run.calculation_store, preview_header,
                                                   cell_limit, check);
    if (!preview_delta) return forward(preview_delta);
    const CalculationStore* installed = prepared.installed_calculation.get();
    CalculationDelta install_header = preview_header;
    install_header.base_revision =
        installed ? installed->semantic_revision : prepared.base_revision;
    install_header.dirty_count = saturating_sum(base.planned_count, candidate.planned_count);
    install_header.evaluated_count = saturating_sum(base_evaluated, candidate_evaluated);
    install_header.parsed_formula_count = parsed;
    auto install_delta = calculation_delta_between(installed, *candidate.run.calculation_store,
                                                   install_header, cell_limit, check);
    if (!install_delta) return forward(install_delta);
    const std::uint64_t preview_cells =
        saturating_sum(preview_delta->changed_cells.size(), preview_delta->removed_cells.size());
    const std::uint64_t install_cells =
        saturating_sum(install_delta->changed_cells.size(), install_delta->removed_cells.size());
    if (auto checked = check_limit(SessionErrorKind::DeltaLimitExceeded, "transaction_cells",
                                   saturating_sum(preview_cells, install_cells), cell_limit);
        !checked)
        return forward(checked);

    // The sections, with one detail budget.
    WorkbookTransaction transaction;
    DetailBudget budget(prepared.limits.max_transaction_detail_items);
    auto section = [&](TransactionSection which) -> std::vector<TransactionDetail>& {
        return transaction.sections[static_cast<std::size_t>(which)];
    };
    auto results =
        build_preview_results(*base.run.calculation_store, *candidate.run.calculation_store,
                              *preview_delta, check, budget);
    if (!results) return forward(results);
    section(TransactionSection::PreviewResults) = std::move(*results);
    auto issues = build_preview_issues(section(TransactionSection::PreviewResults), check, budget);
    if (!issues) return forward(issues);
    section(TransactionSection::PreviewIssues) = std::move(*issues);
    auto affected = build_affected_details(direct, transitive, conservative, check, budget);
    if (!affected) return forward(affected);
    section(TransactionSection::Affected) = std::move(*affected);
    auto evaluated = build_evaluated_details(candidate.run.evaluated_cells, check, budget);
    if (!evaluated) return forward(evaluated);
    section(TransactionSection::Evaluated) = std::move(*evaluated);
    auto install_results = build_install_results(*install_delta, check, budget);
    if (!install_results) return forward(install_results);
    section(TransactionSection::InstallResults) = std::move(*install_results);
    if (check()) return cancelled();

    TransactionSummary& summary = transaction.summary;
    for (const TransactionDetail& entry : section(TransactionSection::PreviewIssues)) {
        IssueChange change = std::get<PreviewIssueDetail>(entry).change;
        if (change == IssueChange::Introduced) ++summary.introduced_issue_count;
        if (change == IssueChange::Resolved) ++summary.resolved_issue_count;
    }
    summary.changed_issue_count = section(TransactionSection::PreviewIssues).size() -
                                  summary.introduced_issue_count - summary.resolved_issue_count;
    summary.install_delta_basis_reasons =
        install_basis_reasons(installed, prepared.installed_options, prepared.base_revision,
                              prepared.base_fingerprint, prepared.requested_options);
    summary.install_delta_basis_differs_from_preview_base =
        !summary.install_delta_basis_reasons.empty();

    // The candidate calculation must belong to the candidate workbook.
    auto result_fingerprint = ensure_semantic_fingerprint(candidate_workbook, check);
    if (!result_fingerprint) return forward(result_fingerprint);
    if (candidate.run.calculation_store->semantic_revision != result_revision ||
        candidate.run.calculation_store->semantic_fingerprint != *result_fingerprint)
        return fail(SessionErrorKind::StateRevisionMismatch);

    std::optional<std::uint64_t> identity = next_report_identity();
    if (!identity)
        return fail(SessionErrorKind::TransactionResourceLimitExceeded,
                    "transaction report identity space exhausted");
    transaction.report_identity = *identity;
    transaction.cursor_keys = base::draw_hash_seed();

    summary.base_revision = prepared.base_revision;
    summary.result_revision = result_revision;
    summary.base_fingerprint = prepared.base_fingerprint;
    summary.result_fingerprint = *result_fingerprint;
    summary.input_sha256 = prepared.base_draft.workbook->provenance().package_digest;
    summary.calculator_provider = candidate.run.calculation_store->calculator_provider;
    summary.calculation_options = prepared.requested_options;
    summary.base_calculation_reused = reused;
    summary.base_execution_mode = base.decision.execution;
    summary.base_decision_reason = base.decision.reason;
    summary.candidate_requested_mode = prepared.requested_mode;
    summary.candidate_execution_mode = candidate.decision.execution;
    summary.candidate_decision_reason = candidate.decision.reason;
    summary.edit_receipt = edit;
    summary.impact_coverage = coverage;
    summary.direct_affected_count = direct.size();
    summary.transitive_affected_count = transitive.size();
    summary.conservative_affected_count = conservative.size();
    summary.base_evaluated_count = base_evaluated;
    summary.candidate_evaluated_count = candidate_evaluated;
    summary.parsed_formula_count = parsed;
    summary.function_iteration_count = iterations;
    summary.reference_cell_count = reference_cells;
    summary.preview_changed_count = preview_delta->changed_cells.size();
    summary.preview_removed_count = preview_delta->removed_cells.size();
    summary.install_delta_count = install_cells;
    if (installed != nullptr) {
        summary.installed_calculation_revision = installed->semantic_revision;
        summary.installed_calculation_fingerprint = installed->semantic_fingerprint;
        summary.installed_calculation_options = installed->calculation_options;
    }
    for (std::size_t i = 0; i < transaction_section_count; ++i)
        transaction.detail_counts[i] = transaction.sections[i].size();
    summary.detail_counts = transaction.detail_counts;

    transaction.candidate = CandidateState{
        .requested_options = prepared.requested_options,
        .draft = std::move(prepared.candidate.draft),
        .installed_calculation = std::move(candidate.run.calculation_store),
        .dependency_graph = std::move(candidate.run.dependency_graph),
        .outcome = std::move(prepared.candidate.outcome),
        .install_delta = std::move(*install_delta),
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
    transaction.state = TransactionState::Open;
    return transaction;
}

std::expected<WorkbookTransaction, SessionError> plan_transaction_cursor(
    PreparedTransaction prepared) {
    return plan_transaction_cursor(std::move(prepared), pipeline::run_calculation_session);
}

}  // namespace gridmint::calculation::session::transaction
