#pragma once

// The calculation passes. The full pass computes a workbook's calculation from nothing:
// it evaluates every formula and defined name, decides for each formula cell whether it
// has a value or is unavailable (and why), spreads array results over the cells they
// cover, assembles a stamped store and builds the dependency graph later incremental
// passes work from. The incremental pass evaluates on an installed graph and either
// patches the installed store for the dirty cells (copy-on-write) or, without a store or
// a dirty set, re-collects every formula cell into a new store.
//
// Both run on an immutable snapshot with no lock held; cancellation is their only
// failure.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "calculation/cancellation.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/eval/dependency/dependency_graph.hpp"
#include "calculation/options.hpp"
#include "calculation/pipeline/formula_preparation.hpp"
#include "calculation/store/calculation_store.hpp"
#include "workbook/outcome.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::calculation::pipeline {

using store::CalculatedCell;
using store::CalculatedResult;
using store::CellKey;
using store::CellKeySet;
using store::CellMap;

// Every cell that holds a calculated result: each formula cell's own result, then the
// cells of legacy arrays and recorded spills, each with the array's rectangle and anchor
// (a later write wins). Cancelled at any poll.
std::expected<CellMap<CalculatedCell>, workbook::Cancelled> collect_materialized_cells(
    const workbook::WorkbookModel& workbook, const eval::EvaluationContext& context,
    const CellMap<CalculatedResult>& results, CancellationCheck check);

// Where the spills of a calculation went, recorded in the workbook: each dynamic-array
// anchor it evaluated records the rectangle it spills into now (itself alone when it
// holds one value or an error), and the values the workbook kept from where it spilled
// before go from the cells it no longer covers. A save writes the workbook so recorded.
struct RecordedSpills {
    std::shared_ptr<const workbook::WorkbookModel> workbook;  // null when nothing changed
    std::vector<CellKey> anchors;                             // whose recorded spill changed
    std::vector<CellKey> removed;                             // kept values taken away
};

struct FullCalculationResult {
    store::SharedCalculationStore store;
    std::shared_ptr<const eval::dependency::DependencyGraph> dependency_graph;
    store::CellKeyList evaluated_cells;
    store::CellKeyList random_cells;  // the formula cells that drew random numbers, ascending
    std::uint64_t function_iteration_count = 0;
    std::uint64_t reference_cell_count = 0;
    eval::SharedKeptLookupIndexes lookup_indexes;  // what the run leaves for the next one
    RecordedSpills spills;
};

struct IncrementalCalculationResult {
    store::SharedCalculationStore store;
    store::CellKeyList evaluated_cells;
    store::CellKeyList random_cells;  // the formula cells that drew random numbers, ascending
    std::uint64_t function_iteration_count = 0;
    std::uint64_t reference_cell_count = 0;
    // The patch path's changed and removed cells (what a delta of the dirty cells reports);
    // none on the rebuild path.
    std::optional<store::StoreChanges> changes;
    eval::SharedKeptLookupIndexes lookup_indexes;  // what the run leaves for the next one
    RecordedSpills spills;
    // Spills kept moving one another past the rounds of the run, or moved over more cells
    // than a full calculation costs: nothing here is settled, and the caller calculates in
    // full instead.
    bool unsettled = false;
};

std::expected<FullCalculationResult, workbook::Cancelled> run_full_calculation(
    std::shared_ptr<const workbook::WorkbookModel> workbook, const CalculationOptions& options,
    CancellationCheck check);

// The patch path when both `installed` and `dirty` are given, the rebuild path otherwise.
std::expected<IncrementalCalculationResult, workbook::Cancelled> run_incremental_calculation(
    std::shared_ptr<const workbook::WorkbookModel> workbook, const CalculationOptions& options,
    const eval::dependency::DependencyGraph& graph, store::SharedCalculationStore installed,
    const std::optional<CellKeySet>& dirty, CancellationCheck check);
// The same with the dirty cells borrowed (null: none), and the lookup indexes the
// installed calculation left.
std::expected<IncrementalCalculationResult, workbook::Cancelled> run_incremental_calculation(
    std::shared_ptr<const workbook::WorkbookModel> workbook, const CalculationOptions& options,
    const eval::dependency::DependencyGraph& graph, store::SharedCalculationStore installed,
    const CellKeySet* dirty, CancellationCheck check,
    eval::SharedKeptLookupIndexes kept_lookup_indexes = nullptr);

}  // namespace gridmint::calculation::pipeline
