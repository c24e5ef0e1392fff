#pragma once

// Running a calculation request without the session lock, and installing its outcome
// under the lock again.
//
// `run_calculation_session` executes the decision: it reuses the installed calculation
// (re-stamped for the request's workbook), runs the full pass or the incremental pass,
// under the evaluated-cells limit. `run_calculation_request` also compares the new
// results with the installed ones and produces the outcome that `record_calculation_delta`
// installs into the session and records in its change feed.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "calculation/cancellation.hpp"
#include "calculation/eval/dependency/dependency_graph.hpp"
#include "calculation/options.hpp"
#include "calculation/pipeline/calculation_passes.hpp"
#include "calculation/pipeline/calculation_session.hpp"
#include "calculation/pipeline/delta_feed.hpp"
#include "calculation/pipeline/recalculation_decision.hpp"
#include "calculation/pipeline/session_error.hpp"
#include "calculation/store/calculation_store.hpp"

namespace gridmint::calculation::pipeline {

// The graph type the passes build and the session installs.
using EvaluationGraphAdapter = DependencyGraphAdapter<eval::dependency::DependencyGraph>;

// The session's view of a graph built by the full pass, with the record the decision
// compares: its formula count, static-topology flag, limits and table topologies.
SharedDependencyGraph share_dependency_graph(
    std::shared_ptr<const eval::dependency::DependencyGraph> graph);

struct CalculationRun {
    SharedDependencyGraph dependency_graph;
    store::SharedCalculationStore calculation_store;
    store::CellKeyList evaluated_cells;
    std::uint64_t parsed_formula_count = 0;  // after a full pass: the graph's formula cells
    std::uint64_t function_iteration_count = 0;
    std::uint64_t reference_cell_count = 0;
    // What the patch of a dirty plan changed; none for other runs.
    std::optional<store::StoreChanges> changes;
    eval::SharedKeptLookupIndexes lookup_indexes;  // what the run leaves for the next one
    RecordedSpills spills;  // where the spills went, recorded in the workbook
    // A run over dirty cells whose spills did not settle, done again in full.
    bool calculated_in_full = false;
    // The cells that drew random numbers and every formula that depends on them: what the
    // next calculation evaluates again, edits or none.
    store::CellKeySet volatile_cells;
};

struct CalculationOutcome {
    CalculationOptions options;
    // Changed and removed cells, counts, mode, reason and the request's cursor and
    // revisions, as the delta will carry them.
    CalculationDelta delta;
    SharedDependencyGraph dependency_graph;
    store::SharedCalculationStore calculation_store;
    CancellationTokenRef token;
    std::uint64_t workbook_revision = 0;  // the revision the run was computed for
    eval::SharedKeptLookupIndexes lookup_indexes;
    RecordedSpills spills;             // installed into the draft with the calculation
    store::CellKeySet volatile_cells;  // the session's dirty cells once it is installed
};

// Puts the workbook that records the spills into the draft, with the cells it changed
// marked for the package writer: the anchors written, the kept values removed.
void install_recorded_spills(draft::WorkbookDraft& draft, RecordedSpills spills);

// Cancelled; EvaluationLimitExceeded ("planned=" or "evaluated=", ", limit="); or
// CalculationUninitialized when the state the decision relied on is missing.
std::expected<CalculationRun, SessionError> run_calculation_session(
    const CalculationRequest& request);

// The run with the comparison against the installed results; also DeltaLimitExceeded
// ("cells=", ", limit=") when the delta would be too large.
std::expected<CalculationOutcome, SessionError> run_calculation_request(CalculationRequest request);

// Installs the outcome under the session lock: the cursor advances, the graph, store and
// options are replaced, the dirty cells become the outcome's volatile cells, both flags are
// cleared, and the delta appended to the history. Returns the caller's copy of the delta; on any
// failure (Cancelled, StaleResult, DeltaLimitExceeded) the session is unchanged.
std::expected<CalculationDelta, SessionError> record_calculation_delta(CalculationSession& session,
                                                                       CalculationOutcome outcome);

// The same install with the same polls, answering with the delta the history holds
// (shared, not copied).
std::expected<SharedCalculationDelta, SessionError> record_shared_calculation_delta(
    CalculationSession& session, CalculationOutcome outcome);

// The same install with the same polls, for a caller that reads the installed state and
// not the delta.
std::expected<void, SessionError> install_calculation_delta(CalculationSession& session,
                                                            CalculationOutcome outcome);

// `changes_since`: the page of deltas after `cursor` (0: from the start) of at most
// `page_size` deltas (0: the default page).
std::expected<DeltaPage, SessionError> read_calculation_deltas(const CalculationSession& session,
                                                               std::uint64_t cursor,
                                                               std::uint64_t page_size);

}  // namespace gridmint::calculation::pipeline
