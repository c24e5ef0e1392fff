#pragma once

// The evaluation stage of a full calculation: the context built with every formula and
// defined name parsed once, the formulas whose defined names are circular or nested too
// deeply set apart, the precedents resolved, and the names pass run once, or twice when a
// first run must discover spill ranges (a dynamic-array formula without a recorded range)
// or what a dynamic reference names.

#include <expected>

#include "calculation/cancellation.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/eval/dependency/formula_dependencies.hpp"
#include "calculation/options.hpp"
#include "workbook/outcome.hpp"

namespace gridmint::calculation::eval::name_graph {

// The evaluated context (its precedents the last map built), or Cancelled with nothing
// kept. When the precedents exceed max_dependency_edges, edge_limit_exceeded is set and the
// formulas from the one that crossed the limit on are left out (edge_limit_stop); the
// others are evaluated. `sharing` says how the formula cells are parsed.
std::expected<EvaluationContext, workbook::Cancelled> evaluate_name_graph(
    const workbook::WorkbookModel& workbook, const CalculationOptions& options,
    CancellationCheck check,
    dependency::FormulaSharing sharing = dependency::FormulaSharing::ByShape);

// Whether a run must discover something before the precedents are complete: a stored
// dynamic-array formula without a recorded spill range, or a formula whose INDIRECT or
// OFFSET cannot be resolved yet. Cancelled when the check stops it. The formulas whose
// records `reads` (from the precedents pass over this context) keeps are not walked: they
// reach no INDIRECT or OFFSET.
std::expected<bool, workbook::Cancelled> needs_discovery_run(
    const EvaluationContext& context, CancellationCheck check,
    const dependency::FormulaReads* reads = nullptr);

}  // namespace gridmint::calculation::eval::name_graph
