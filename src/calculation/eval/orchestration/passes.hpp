#pragma once

// The evaluation passes: formula cells taken in dependency order, each evaluated and its
// outcome stored in the context: one value per cell, exact decimals, the fills of legacy
// array formulas and the spills of dynamic-array formulas.
//
// The names pass runs on a context the full calculation built; the main pass builds its
// own from an installed dependency graph and evaluates every formula, or only the dirty
// ones; the targeted step evaluates one cell of a targeted run.

#include <expected>
#include <set>

#include "calculation/cancellation.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/eval/dependency/dependency_graph.hpp"
#include "calculation/options.hpp"
#include "calculation/store/calculation_store.hpp"
#include "workbook/outcome.hpp"

namespace gridmint::calculation::eval::orchestration {

// Evaluates one formula cell and stores its outcome. True when the check stopped a fill
// or a spill scan (the run maps are then partly written).
bool evaluate_formula_cell(EvaluationContext& context, const CellKey& cell,
                           CancellationCheck check);

// One run over a context built by the full calculation: the run maps and the spill ranges
// placed by an earlier run are reset, the precedents (the cells and anchors, and the area
// precedents beside them when given) ordered, cyclic_cells and blocked_cells replaced, and
// every ordered formula evaluated. False when cancelled.
bool evaluate_formula_cells_with_names(EvaluationContext& context, const PrecedentLists& precedents,
                                       const AreaPrecedentLists* areas, CancellationCheck check);

// The main pass: a context seeded from the graph (its shared collections, recorded spill
// ranges and order), the installed results of the previous calculation, and the dirty
// cells named by sheet id (an id no sheet has is dropped). Without a dirty set every
// ordered formula is evaluated; with one, the dirty cells the graph orders, in its order.
std::expected<EvaluationContext, workbook::Cancelled> evaluate_formula_cells(
    const workbook::WorkbookModel& workbook, const CalculationOptions& options,
    const dependency::DependencyGraph& graph, store::SharedCalculationStore installed,
    const std::optional<store::CellKeySet>& dirty, CancellationCheck check);
// The same with the dirty cells borrowed (null: none), and the lookup indexes the
// installed calculation left offered to the run (LookupIndexes::inherit).
std::expected<EvaluationContext, workbook::Cancelled> evaluate_formula_cells(
    const workbook::WorkbookModel& workbook, const CalculationOptions& options,
    const dependency::DependencyGraph& graph, store::SharedCalculationStore installed,
    const store::CellKeySet* dirty, CancellationCheck check,
    SharedKeptLookupIndexes kept_lookup_indexes = nullptr);

// The targeted step: one cell, no poll before evaluating. True when the check stopped a
// fill or a spill scan; false otherwise, also when the outcome was deferred because the
// evaluation found formula cells without results (recorded in discovered_inputs).
bool evaluate_target_cells(EvaluationContext& context, const CellKey& cell,
                           CancellationCheck check);

// The calculated record of a cell: the run's own record, else the installed store's result
// for a cell whose slot is still current; none otherwise (also for an invalid address).
std::optional<store::CalculatedResult> lookup_calculated_record(const EvaluationContext& context,
                                                                const CellKey& cell);

}  // namespace gridmint::calculation::eval::orchestration
