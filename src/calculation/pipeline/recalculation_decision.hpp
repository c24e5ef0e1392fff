#pragma once

// The recalculation decision: under the session lock, a requested mode ("auto",
// "incremental" or "full") and the session's state give the execution mode (a full run
// rebuilds the dependency graph and evaluates every formula; an incremental run reuses
// the installed graph), the stated reason and the planned cells, packed with shared
// references into a CalculationRequest that is run without the lock.
//
// The installed state is usable when there is a calculation and a graph, the graph was
// built under the requested limits, no edit changed the topology and every table still
// has the topology the graph recorded. An edit that changed cells calculations read
// forces a full run only while the graph's static-topology flag is clear.

#include <cstdint>
#include <expected>
#include <memory>

#include "calculation/cancellation.hpp"
#include "calculation/options.hpp"
#include "calculation/pipeline/calculation_session.hpp"
#include "calculation/pipeline/recalculation_reason.hpp"
#include "calculation/pipeline/session_error.hpp"
#include "calculation/store/calculation_store.hpp"

namespace gridmint::calculation::pipeline {

// What the caller asks for: 0 "auto", 1 "incremental", anything else "full".
enum class RecalculationMode : std::uint8_t { Auto = 0, Incremental = 1, Full = 2 };

constexpr RecalculationMode recalculation_mode_from_byte(std::uint8_t byte) {
    return byte == 0   ? RecalculationMode::Auto
           : byte == 1 ? RecalculationMode::Incremental
                       : RecalculationMode::Full;
}

// Full: a new dependency graph and every formula; incremental: the installed graph.
enum class ExecutionMode : std::uint8_t { Incremental = 0, Full = 1 };

struct RecalculationDecision {
    ExecutionMode execution = ExecutionMode::Full;
    RecalculationReason reason = RecalculationReason::InitialCalculation;
    friend bool operator==(const RecalculationDecision&, const RecalculationDecision&) = default;
};

struct CalculationRequest {
    CalculationOptions options;
    std::shared_ptr<const workbook::WorkbookModel> workbook;
    CancellationTokenRef token;
    std::uint64_t workbook_revision = 0;
    std::uint64_t calculation_cursor = 0;
    // The installed calculation's revision, or the workbook's when none is installed.
    std::uint64_t base_revision = 0;
    SharedDependencyGraph dependency_graph;
    store::SharedCalculationStore installed_calculation;
    eval::SharedKeptLookupIndexes kept_lookup_indexes;  // the session's
    // The cells of a plan of the dirty cells; a plan of every formula cell lists none, as
    // nothing reads them one by one.
    store::CellKeySet planned_cells;
    std::uint64_t planned_count = 0;  // the cells the plan covers
    SessionLimits limits;
    // The plan is every formula cell (of the workbook or of the graph), not the dirty cells.
    bool plan_covers_all_formulas = false;
    RecalculationDecision decision;
};

// Fails with Cancelled (at entry, per table checked, per planned cell and at the end),
// StateRevisionMismatch ("calculation=", ", workbook=") when the installed calculation
// claims a newer revision than the workbook, CalculationUninitialized or IncrementalUnsafe
// (with one of its three fixed details) for an incremental request that cannot run.
// The session is only read.
std::expected<CalculationRequest, SessionError> choose_recalculation_mode(
    const CalculationSession& session, RecalculationMode mode, CalculationOptions options,
    const CancellationTokenRef& token);

}  // namespace gridmint::calculation::pipeline
