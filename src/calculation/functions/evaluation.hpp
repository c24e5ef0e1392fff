#pragma once

// What the function families use of the evaluator, the floor below them: the context and
// frame of a step, the values evaluation gives, the hubs that evaluate an argument node,
// the cell reads of range scans, the reference functions, the exact-match lookup indexes
// and the callables. The families include the evaluator's headers only through this one
// (the build checks it), and name what they use by the names given here.

#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/eval/expression/area_walk.hpp"
#include "calculation/eval/expression/eval_result.hpp"
#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/eval/lookup_index.hpp"
#include "calculation/eval/name_classification.hpp"
#include "calculation/eval/reference/dynamic_reference.hpp"
#include "calculation/eval/reference/row_extent.hpp"
#include "calculation/functions/callables.hpp"
#include "calculation/functions/dynamic/lambda_helpers.hpp"
#include "calculation/functions/dynamic/let_lambda.hpp"

namespace gridmint::calculation::functions {

// The state of a run and the position of one step.
using eval::CellKey;
using eval::EvaluationContext;
using eval::EvaluationFrame;

// Values.
using eval::expression::ArgumentValues;
using eval::expression::ArrayFetchHint;
using eval::expression::ArrayValue;
using eval::expression::BuiltinDispatcher;
using eval::expression::CallableValue;
using eval::expression::EvalResult;
using eval::expression::EvaluatedValue;
using eval::expression::Missing;

// Evaluating argument nodes.
using eval::expression::apply_called_value;
using eval::expression::evaluate_argument;
using eval::expression::evaluate_call;
using eval::expression::evaluate_number;
using eval::expression::evaluate_reference;
using eval::expression::evaluate_reference_argument;
using eval::expression::evaluate_scalar;
using eval::expression::evaluate_scalar_value;
using eval::expression::evaluate_value;
using eval::expression::finish_result;
using eval::expression::for_each_argument_value;
using eval::expression::materialize_result;
using eval::expression::read_area_of_reference;
using eval::expression::resolve_sheet_span;
using eval::expression::resolve_single_sheet_reference;

// Reading areas and cells.
using eval::cell_has_value;
using eval::CellResult;
using eval::exact_decimal_of_cell;
using eval::fetch_budgeted_cell_value;
using eval::parsed_formula_of_cell;
using eval::RangeCellReader;
using eval::expression::fetch_area_values;
using eval::expression::for_each_area_value;
using eval::expression::walk_area_cells;
using eval::reference::effective_row_count;

// INDEX, INDIRECT and OFFSET as references; sheet-scoped names.
using eval::lookup_sheet_scoped_name;
using eval::reference::dynamic_reference;
using eval::reference::index_reference;
using eval::reference::reference_function_of;

// The exact-match lookup indexes.
using eval::CellTally;
using eval::CriterionCells;
using eval::LineIndex;
using eval::lookup_line_index;
using eval::LookupLine;
using eval::no_position;
using eval::PatternStepsBefore;
using eval::PositionSpan;

}  // namespace gridmint::calculation::functions
