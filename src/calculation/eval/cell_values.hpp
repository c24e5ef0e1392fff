#pragma once

// The value a formula reads from a cell: this run's result, a plain value cell, or the
// error of a cell that cannot deliver a value now.

#include <optional>

#include "calculation/eval/context.hpp"
#include "workbook/cell.hpp"

namespace gridmint::calculation::eval {

// A stored value as an evaluation value; stored errors through the ten-entry table.
EvalValue eval_value_of_stored(const workbook::CellValue& value);

// The lookup order: this run's results; a cycle member Ref; the dependency-edge limit;
// a blocked cell or one whose formula did not parse Unsupported; a missing sheet Ref;
// no cell Blank; a value cell its value; a formula cell without a result Unsupported.
EvalValue stored_value_to_eval_value(const EvaluationContext& context, const CellKey& key);

// The exact decimal of a cell's number; none under Ieee754.
std::optional<Decimal> exact_decimal_of_cell(const EvaluationContext& context, const CellKey& key);

// The value and its exact decimal together, with one look at the cell store.
struct CellResult {
    EvalValue value;
    std::optional<Decimal> exact;
};
CellResult cell_value_with_exact(const EvaluationContext& context, const CellKey& key);

// The fetch of range scans: the cancellation check (FunctionIterations), then the cell
// budget (ArrayCells), then the value.
CellFetchResult fetch_budgeted_cell_value(const EvaluationContext& context, const EvaluationFrame& frame,
                                          const CellKey& key);

bool is_formula_cell(const EvaluationContext& context, const CellKey& key);

}  // namespace gridmint::calculation::eval
