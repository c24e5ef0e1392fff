/*
 * Decides how much of a workbook a recalculation request covers and packs the request. The state
 * of the session's installed calculation and dependency graph is first reduced to a few flags;
 * mode and flags then select a decision and a plan, and the plan determines how the planned cells
 * are counted or listed. The session is only read, and cancellation is polled between steps and
 * inside the loops.
 */
#include "calculation/pipeline/recalculation_decision.hpp"

#include <vector>

#include "workbook/table_topology.hpp"

namespace gridmint::calculation::pipeline {

namespace {

// What the request covers: Workbook counts the formulas from the workbook itself, Graph counts
// them through the existing dependency graph, and Dirty lists just the session's dirty cells.
enum class Plan : std::uint8_t { Workbook, Graph, Dirty };

struct Choice {
    RecalculationDecision decision;
    Plan plan;
};

std::unexpected<SessionError> failure(SessionErrorKind kind,
                                      std::optional<std::string> detail = std::nullopt) {
    return std::unexpected(make_session_error(kind, std::move(detail)));
}

constexpr const char* TOPOLOGY_DETAIL = "formula, name, sheet, or calculation topology changed";
constexpr const char* OPTIONS_DETAIL = "calculation options changed";
constexpr const char* DYNAMIC_DETAIL =
    "dynamic dependency or spill topology requires full recalculation";

}  // namespace

std::expected<CalculationRequest, SessionError> choose_recalculation_mode(
    const CalculationSession& session, RecalculationMode mode, CalculationOptions options,
    const CancellationTokenRef& token) {
    const CancellationCheck check = CancellationCheck::token_flag(*token);
    if (check()) return failure(SessionErrorKind::Cancelled);

    const std::uint64_t revision = session.revision();
    const store::CalculationStore* installed = session.installed_calculation.get();
    // An installed result may lag behind the workbook but not lead it: calculation 4 with workbook
    // 5 goes on with base revision 4, calculation 7 with workbook 5 fails.
    if (installed != nullptr && installed->semantic_revision > revision)
        return failure(SessionErrorKind::StateRevisionMismatch,
                       key_value_detail({{"calculation", installed->semantic_revision},
                                         {"workbook", revision}}));
    const std::uint64_t base_revision =
        installed != nullptr ? installed->semantic_revision : revision;

    // Without installed options there is nothing to compare, which counts as unchanged.
    const bool options_changed =
        session.installed_options && !(*session.installed_options == options);
    const DependencyGraphView* graph = session.dependency_graph.get();
    const bool no_base = installed == nullptr || graph == nullptr;

    bool limits_changed = false;
    bool tables_changed = false;
    bool dynamic = false;
    if (graph != nullptr) {
        const DependencyGraphRecord& record = graph->record();
        // Kept apart from options_changed because changed limits rule out the graph itself, while
        // other option changes can still run over it.
        limits_changed = !(record.limits == options.limits);
        for (const auto& [table_id, digest] : record.table_topology) {
            if (check()) return failure(SessionErrorKind::Cancelled);
            auto current =
                workbook::table_topology_digest(*session.draft.workbook, table_id, check);
            // Two layers: a missing outer value means the check cancelled the digest, an empty
            // inner one means there is no digest for this table now, which counts as a change.
            if (!current) return failure(SessionErrorKind::Cancelled);
            if (!*current || (*current)->second != digest) {
                tables_changed = true;
                break;
            }
        }
        // Matters only for a graph whose record is not marked as static.
        dynamic = session.dynamic_topology_changed && !record.static_topology;
    }
    const bool structural = session.topology_changed;
    const bool usable =
        graph != nullptr && !no_base && !limits_changed && !structural && !tables_changed;
    const std::uint64_t dirty = session.dirty_cells.size();
    const std::uint64_t formulas = graph != nullptr ? graph->formula_cell_count() : 0;

    using Reason = RecalculationReason;
    Choice choice{{ExecutionMode::Full, Reason::InitialCalculation}, Plan::Workbook};
    switch (mode) {
        case RecalculationMode::Auto:
            if (no_base) {
                choice = {{ExecutionMode::Full, Reason::InitialCalculation}, Plan::Workbook};
            } else if (!usable) {
                // A base exists here, so limits, structure or tables changed. Topology is reported
                // first; OptionsChanged remains for limits alone.
                choice = {
                    {ExecutionMode::Full, structural || tables_changed ? Reason::TopologyChanged
                                                                       : Reason::OptionsChanged},
                    Plan::Workbook};
            } else if (options_changed || dynamic) {
                // If both hold, the reason is OptionsChanged, yet the dynamic change still forces
                // the full Workbook plan.
                const Reason reason =
                    options_changed ? Reason::OptionsChanged : Reason::DynamicTopology;
                choice = dynamic ? Choice{{ExecutionMode::Full, reason}, Plan::Workbook}
                                 : Choice{{ExecutionMode::Incremental, reason}, Plan::Graph};
            } else if (dirty == 0) {
                // Tested before the comparison below, because with no formulas and no dirty cells
                // 0 >= 0 would hold too.
                choice = {{ExecutionMode::Incremental, Reason::NoDirtyFormulas}, Plan::Dirty};
            } else if (dirty >= formulas) {
                // With 10 formulas, 10 dirty cells take the Graph plan and 9 stay a Dirty subset.
                choice = {{ExecutionMode::Incremental, Reason::DirtySetCoversWorkbook},
                          Plan::Graph};
            } else {
                choice = {{ExecutionMode::Incremental, Reason::DirtySubset}, Plan::Dirty};
            }
            break;
        case RecalculationMode::Incremental:
            // An explicit incremental request never falls back to a full run: each condition that
            // Auto would answer with a wider plan returns an error here.
            if (no_base) return failure(SessionErrorKind::CalculationUninitialized);
            if (!usable)
                return failure(SessionErrorKind::IncrementalUnsafe,
                               structural || tables_changed ? TOPOLOGY_DETAIL : OPTIONS_DETAIL);
            if (options_changed || dynamic)
                return failure(SessionErrorKind::IncrementalUnsafe,
                               options_changed ? OPTIONS_DETAIL : DYNAMIC_DETAIL);
            choice = {{ExecutionMode::Incremental,
                       dirty > 0 ? Reason::IncrementalRequested : Reason::NoDirtyFormulas},
                      Plan::Dirty};
            break;
        case RecalculationMode::Full:
            // The execution mode may be Incremental even though Full was requested: the Graph plan
            // covers all formulas while keeping the graph. Changed options need no test for the
            // same reason.
            choice = usable && !dynamic
                         ? Choice{{ExecutionMode::Incremental, Reason::FullRequested}, Plan::Graph}
                         : Choice{{ExecutionMode::Full, Reason::FullRequested}, Plan::Workbook};
            break;
    }

    CalculationRequest request;
    switch (choice.plan) {
        case Plan::Workbook:
            request.planned_count = store::count_formula_cells(*session.draft.workbook);
            break;
        case Plan::Graph: {
            // The graph is not null here, since this plan is chosen only when usable holds.
            auto count = graph->count_formula_cells(*session.draft.workbook, check);
            if (!count) return failure(SessionErrorKind::Cancelled);
            request.planned_count = *count;
            break;
        }
        case Plan::Dirty: {
            // The dirty set is ascending already: copied with a poll a cell.
            std::vector<store::CellKey> cells;
            cells.reserve(session.dirty_cells.size());
            for (const store::CellKey& cell : session.dirty_cells) {
                if (check()) return failure(SessionErrorKind::Cancelled);
                cells.push_back(cell);
            }
            // Relies on the ascending order of the dirty set, which the copy preserves.
            request.planned_cells = store::CellKeySet::from_sorted(std::move(cells));
            request.planned_count = request.planned_cells.size();
            break;
        }
    }
    // Tells an empty planned_cells apart: under Workbook and Graph the set is left unfilled and
    // all formulas are meant, under Dirty it means no cell is planned.
    request.plan_covers_all_formulas = choice.plan != Plan::Dirty;
    // Moved only now, after the last comparison with the installed options and limits.
    request.options = std::move(options);
    request.workbook = session.draft.workbook;
    request.dependency_graph = session.dependency_graph;
    request.installed_calculation = session.installed_calculation;
    request.kept_lookup_indexes = session.kept_lookup_indexes;
    if (check()) return failure(SessionErrorKind::Cancelled);
    request.token = token;
    request.workbook_revision = revision;
    request.calculation_cursor = session.calculation_cursor;
    request.base_revision = base_revision;
    request.limits = session.limits;
    request.decision = choice.decision;
    return request;
}

}  // namespace gridmint::calculation::pipeline
