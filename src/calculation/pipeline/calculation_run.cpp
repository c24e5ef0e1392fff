#include "calculation/pipeline/calculation_run.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <stdexcept>
#include <utility>

#include "base/propagate.hpp"
#include "calculation/pipeline/calculation_passes.hpp"

namespace gridmint::calculation::pipeline {

namespace {

std::unexpected<SessionError> failure(SessionErrorKind kind,
                                      std::optional<std::string> detail = std::nullopt) {
    return std::unexpected(make_session_error(kind, std::move(detail)));
}

const eval::dependency::DependencyGraph* evaluation_graph(const SharedDependencyGraph& graph) {
    const auto* adapter = dynamic_cast<const EvaluationGraphAdapter*>(graph.get());
    return adapter != nullptr ? &adapter->graph() : nullptr;
}

// A full calculation frees its working memory (evaluation maps, parse and precedent
// buffers) before it is installed, and the install frees the calculation it replaces:
// hundreds of bytes a formula that the allocator would otherwise keep mapped for good.
// The work is a walk over the allocator's free chunks, small beside a full pass.
void release_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// The install every caller shares; returns the delta the history now holds.
std::expected<SharedCalculationDelta, SessionError> install_outcome(CalculationSession& session,
                                                                    CalculationOutcome outcome) {
    const CancellationToken& token = *outcome.token;
    GRIDMINT_TRY_BIND(
        delta, build_calculation_delta({session.revision(), session.calculation_cursor},
                                       std::move(outcome.delta), outcome.workbook_revision, token));
    // The token is asked before each cell, as a copy of the delta for the caller once did,
    // so that every install can be cancelled at the same points.
    if (cancelled_across_cells(*delta, CancellationCheck::token_flag(token)))
        return failure(SessionErrorKind::Cancelled);
    auto shared = std::make_shared<const CalculationDelta>(std::move(*delta));

    session.calculation_cursor = shared->cursor + 1;
    session.dependency_graph = std::move(outcome.dependency_graph);
    session.installed_calculation = std::move(outcome.calculation_store);
    // The indexes describe the workbook the run read; edits installed since are not in them.
    session.kept_lookup_indexes = outcome.workbook_revision == session.revision()
                                      ? std::move(outcome.lookup_indexes)
                                      : nullptr;
    session.installed_options = std::move(outcome.options);
    install_recorded_spills(session.draft, std::move(outcome.spills));
    session.dirty_cells = std::move(outcome.volatile_cells);
    session.dynamic_topology_changed = false;
    session.topology_changed = false;
    session.delta_history.append(shared);
    if (shared->mode == ReportedMode::Full) release_freed_memory();
    return shared;
}

}  // namespace

void install_recorded_spills(draft::WorkbookDraft& draft, RecordedSpills spills) {
    if (!spills.workbook) return;
    draft.workbook = std::move(spills.workbook);
    for (const store::CellKey& anchor : spills.anchors)
        draft::record_cell_edit(draft.edited_cells, anchor,
                                draft::content_write_mark(draft.edited_cells.mark(anchor)));
    for (const store::CellKey& cell : spills.removed)
        draft::record_cell_edit(draft.edited_cells, cell, draft::EditMark::Removed);
}

SharedDependencyGraph share_dependency_graph(
    std::shared_ptr<const eval::dependency::DependencyGraph> graph) {
    DependencyGraphRecord record;
    record.formula_cell_count =
        (graph->formulas ? graph->formulas->size() : 0) + graph->parse_errors.size();
    record.static_topology = graph->static_topology;
    record.limits = graph->limits;
    record.table_topology = graph->table_topologies;
    return std::make_shared<const EvaluationGraphAdapter>(std::move(graph), std::move(record));
}

std::expected<CalculationRun, SessionError> run_calculation_session(
    const CalculationRequest& request) {
    const CancellationCheck check = CancellationCheck::token_flag(*request.token);
    if (check()) return failure(SessionErrorKind::Cancelled);
    const std::uint64_t limit = request.limits.max_evaluated_cells;
    GRIDMINT_TRY(check_session_limit(SessionErrorKind::EvaluationLimitExceeded, "planned",
                                     request.planned_count, limit));

    CalculationRun run;
    store::CellKeyList random_cells;
    const RecalculationDecision& decision = request.decision;
    if (decision.execution == ExecutionMode::Incremental &&
        decision.reason == RecalculationReason::NoDirtyFormulas) {
        if (!request.installed_calculation || !request.dependency_graph)
            return failure(SessionErrorKind::CalculationUninitialized);
        auto store = store::rebase_calculation_store(*request.installed_calculation,
                                                     *request.workbook, request.options, check);
        if (!store) return failure(SessionErrorKind::Cancelled);
        run.dependency_graph = request.dependency_graph;
        run.calculation_store = std::move(*store);
        run.lookup_indexes = request.kept_lookup_indexes;
        return run;
    }
    auto calculate_in_full = [&]() -> std::expected<void, SessionError> {
        auto full = run_full_calculation(request.workbook, request.options, check);
        if (!full) return failure(SessionErrorKind::Cancelled);
        run.dependency_graph = share_dependency_graph(std::move(full->dependency_graph));
        run.parsed_formula_count = run.dependency_graph->formula_cell_count();
        run.calculation_store = std::move(full->store);
        run.evaluated_cells = std::move(full->evaluated_cells);
        run.function_iteration_count = full->function_iteration_count;
        run.reference_cell_count = full->reference_cell_count;
        run.lookup_indexes = std::move(full->lookup_indexes);
        random_cells = std::move(full->random_cells);
        run.spills = std::move(full->spills);
        return {};
    };
    if (decision.execution == ExecutionMode::Full) {
        GRIDMINT_TRY(calculate_in_full());
    } else {
        const eval::dependency::DependencyGraph* graph = evaluation_graph(request.dependency_graph);
        if (graph == nullptr) return failure(SessionErrorKind::CalculationUninitialized);
        const store::CellKeySet* dirty = nullptr;
        store::SharedCalculationStore installed;
        if (!request.plan_covers_all_formulas) {
            dirty = &request.planned_cells;
            installed = request.installed_calculation;
        }
        auto incremental = run_incremental_calculation(request.workbook, request.options, *graph,
                                                       std::move(installed), dirty, check,
                                                       request.kept_lookup_indexes);
        if (!incremental) return failure(SessionErrorKind::Cancelled);
        if (incremental->unsettled) {
            // Spills that did not settle: the run is done again in full, random cells and all.
            GRIDMINT_TRY(calculate_in_full());
            run.calculated_in_full = true;
        } else {
            run.spills = std::move(incremental->spills);
            run.dependency_graph = request.dependency_graph;
            run.calculation_store = std::move(incremental->store);
            run.evaluated_cells = std::move(incremental->evaluated_cells);
            run.function_iteration_count = incremental->function_iteration_count;
            run.reference_cell_count = incremental->reference_cell_count;
            run.changes = std::move(incremental->changes);
            run.lookup_indexes = std::move(incremental->lookup_indexes);
            random_cells = std::move(incremental->random_cells);
        }
    }
    if (check()) return failure(SessionErrorKind::Cancelled);
    if (!random_cells.empty()) {
        // Every random cell was planned in this run (the last one left them all dirty), so
        // the cells it drew in are all the workbook has.
        auto volatile_cells = run.dependency_graph->affected_cells_for_edit(
            *request.workbook, run.calculation_store.get(), random_cells, {}, check);
        if (!volatile_cells) return failure(SessionErrorKind::Cancelled);
        run.volatile_cells = std::move(*volatile_cells);
    }
    GRIDMINT_TRY(check_session_limit(SessionErrorKind::EvaluationLimitExceeded, "evaluated",
                                     run.evaluated_cells.size(), limit));
    return run;
}

std::expected<CalculationOutcome, SessionError> run_calculation_request(
    CalculationRequest request) {
    GRIDMINT_TRY_BIND(run, run_calculation_session(request));
    const CancellationCheck check = CancellationCheck::token_flag(*request.token);
    const store::CalculationStore& fresh = *run->calculation_store;
    const store::CalculationStore* installed = request.installed_calculation.get();

    CalculationOutcome outcome;
    CalculationDelta& delta = outcome.delta;
    const bool reused = request.decision.execution == ExecutionMode::Incremental &&
                        request.decision.reason == RecalculationReason::NoDirtyFormulas &&
                        !request.plan_covers_all_formulas;
    if (request.plan_covers_all_formulas && installed == nullptr) {
        // With nothing installed every cell the fresh store shows is changed: the delta
        // shares the store, which the session is about to install, instead of copying its
        // cells. The check is asked once per cell, as the walk below asks it.
        for (std::uint64_t cell = 0; cell < fresh.materialized_cell_count; ++cell)
            if (check()) return failure(SessionErrorKind::Cancelled);
        delta.changed_cells = ChangedCells::shown_cells_of(run->calculation_store);
        delta.mode = ReportedMode::Full;
    } else if (request.plan_covers_all_formulas || run->calculated_in_full) {
        // Both stores walked side by side in key order: a fresh cell is changed unless the
        // installed store shows the same there, an installed cell the fresh store lacks is
        // removed.
        store::tiles::TileWalk now(fresh.cells, store::tiles::Slot::shows);
        std::optional<store::tiles::TileWalk> before;
        if (installed != nullptr) before.emplace(installed->cells, store::tiles::Slot::shows);
        auto next_now = now.next();
        auto next_before = before ? before->next() : std::nullopt;
        while (next_now || next_before) {
            if (check()) return failure(SessionErrorKind::Cancelled);
            if (next_before && (!next_now || next_before->cell < next_now->cell)) {
                delta.removed_cells.push_back(next_before->cell);
                next_before = before->next();
                continue;
            }
            const bool same = next_before && next_before->cell == next_now->cell;
            if (!same || !store::tiles::shows_same(next_now->view, next_before->view))
                delta.changed_cells.push_back({next_now->cell, next_now->view.shown()});
            next_now = now.next();
            if (same) {
                if (check()) return failure(SessionErrorKind::Cancelled);
                next_before = before->next();
            }
        }
        delta.mode = ReportedMode::Full;
    } else if (!reused) {
        if (installed == nullptr) return failure(SessionErrorKind::CalculationUninitialized);
        // The patch reports the cells it wrote or removed whose shown result changed, among
        // the members the planned cells had before and have now; every other cell they
        // occupy shows what it showed.
        // The delta takes the patch's tiles of changed cells as they are; the check is still
        // asked once per cell, as the copy of each cell once asked it.
        if (!run->changes) throw std::logic_error("a patched calculation reports its changes");
        for (std::uint64_t cell = 0; cell < run->changes->changed_count; ++cell)
            if (check()) return failure(SessionErrorKind::Cancelled);
        delta.changed_cells = ChangedCells::of_tiles(std::move(run->changes->changed_tiles),
                                                     run->changes->changed_count);
        for (const store::CellKey& cell : run->changes->removed) {
            if (check()) return failure(SessionErrorKind::Cancelled);
            delta.removed_cells.push_back(cell);
        }
        delta.mode = ReportedMode::Incremental;
    }
    GRIDMINT_TRY(check_session_limit(SessionErrorKind::DeltaLimitExceeded, "cells",
                                     delta.changed_cells.size() + delta.removed_cells.size(),
                                     request.limits.max_delta_cells));

    delta.cursor = request.calculation_cursor;
    delta.base_revision = request.base_revision;
    delta.result_revision = request.workbook_revision;
    delta.dirty_count = reused ? 0 : request.planned_count;
    delta.evaluated_count = run->evaluated_cells.size();
    delta.parsed_formula_count = run->parsed_formula_count;
    delta.reason = request.decision.reason;
    outcome.options = std::move(request.options);
    outcome.dependency_graph = std::move(run->dependency_graph);
    outcome.calculation_store = std::move(run->calculation_store);
    outcome.token = std::move(request.token);
    outcome.workbook_revision = request.workbook_revision;
    outcome.lookup_indexes = std::move(run->lookup_indexes);
    outcome.spills = std::move(run->spills);
    outcome.volatile_cells = std::move(run->volatile_cells);
    if (outcome.token->is_cancelled()) return failure(SessionErrorKind::Cancelled);
    return outcome;
}

std::expected<CalculationDelta, SessionError> record_calculation_delta(CalculationSession& session,
                                                                       CalculationOutcome outcome) {
    GRIDMINT_TRY_BIND(shared, install_outcome(session, std::move(outcome)));
    return **shared;
}

std::expected<SharedCalculationDelta, SessionError> record_shared_calculation_delta(
    CalculationSession& session, CalculationOutcome outcome) {
    return install_outcome(session, std::move(outcome));
}

std::expected<void, SessionError> install_calculation_delta(CalculationSession& session,
                                                            CalculationOutcome outcome) {
    GRIDMINT_TRY_BIND(shared, install_outcome(session, std::move(outcome)));
    return {};
}

std::expected<DeltaPage, SessionError> read_calculation_deltas(const CalculationSession& session,
                                                               std::uint64_t cursor,
                                                               std::uint64_t page_size) {
    return session.delta_history.read(cursor, page_size, session.limits);
}

}  // namespace gridmint::calculation::pipeline
