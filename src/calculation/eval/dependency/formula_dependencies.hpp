#pragma once

// Preparing a workbook for evaluation: the evaluation context with every formula and
// defined name parsed once, the known spill ranges, the table topologies, and the formulas
// whose defined names cannot be evaluated (a cycle of names, or a chain deeper than
// max_formula_nesting_depth); then the count of dependency edges against
// max_dependency_edges.

#include <expected>

#include "calculation/cancellation.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/options.hpp"
#include "workbook/outcome.hpp"

namespace gridmint::calculation::eval::dependency {

enum class NameClosure : std::uint8_t { None, Circular, TooDeep, Cancelled };

// The ranges of the workbook's legacy array formulas (`legacy`) or of its dynamic-array
// formulas that carry the rectangle they spill into, sheet by sheet in anchor order,
// appended to `out`. Asks the check before each sheet and each range; false when it
// stopped.
bool append_array_formula_ranges(const workbook::WorkbookModel& workbook, bool legacy,
                                 std::vector<SpillRange>& out, CancellationCheck check);

// The spill ranges the workbook records (dynamic-array formulas carrying the rectangle they
// spill into), sheet by sheet in anchor order, appended to `out`. Asks the check before each
// sheet and each range; false when it stopped.
bool append_recorded_spill_ranges(const workbook::WorkbookModel& workbook,
                                  std::vector<SpillRange>& out, CancellationCheck check);

// The context's spill ranges and its recorded spills, both indexed, from the spill ranges
// the workbook records. Asks the check as append_recorded_spill_ranges does; false when
// it stopped.
bool load_recorded_spills(const workbook::WorkbookModel& workbook, EvaluationContext& context,
                          CancellationCheck check);

// How formula cells get their parse: one per shape (FormulaShapeCache), or one per cell,
// the reference the shared path is checked against.
enum class FormulaSharing : std::uint8_t { ByShape, PerCell };

// Steps shared by the analysis and the full calculation: spill ranges recorded in the
// workbook, table topologies, the parsed defined names and formula cells (parse errors
// kept apart). Asks the check before each sheet, spill range, name and formula cell.
std::expected<EvaluationContext, workbook::Cancelled> build_evaluation_context(
    const workbook::WorkbookModel& workbook, const CalculationOptions& options,
    CancellationCheck check, FormulaSharing sharing = FormulaSharing::ByShape);

// Follows the defined names the formula mentions, and those their definitions mention,
// depth first. Circular when an ordinary name is met again on the current path (a LAMBDA
// definition may reach itself); TooDeep when a name lies deeper than
// max_formula_nesting_depth. The check is asked before every name taken up.
NameClosure check_defined_name_closure(const EvaluationContext& context, const CellKey& formula,
                                       const Expr& expression, CancellationCheck check);

// Runs the closure check for every parsed formula and fills the two name sets.
bool record_defined_name_closures(EvaluationContext& context, CancellationCheck check);

// The analysis form: never cancelled, precedents counted against max_dependency_edges but
// not kept.
EvaluationContext build_formula_dependencies(const workbook::WorkbookModel& workbook,
                                             const CalculationOptions& options);

}  // namespace gridmint::calculation::eval::dependency
