#pragma once

// Formula preparation: every cause that keeps one formula cell from being evaluated (a
// resource limit, a parse failure, missing formula text, an array form the engine does
// not calculate, an unknown function, name, sheet span or expression), sorted by reason
// and then detail; an empty list means the formula may be evaluated. The first cause
// becomes the cell's unavailable result.
//
// Also the volatility question the passes ask to tell a missing TODAY/NOW serial from
// other failures, and the function names a formula calls. Each follows defined names
// into their definitions and keeps a stack of LET and LAMBDA bindings, because a local
// binding shadows a defined name or a built-in of the same name. The first two share one
// walk here; the called names come from the walk the function-usage analysis uses
// (called_names_walk.hpp).

#include <cstdint>
#include <string>
#include <vector>

#include "calculation/eval/context.hpp"
#include "calculation/options.hpp"
#include "calculation/store/storable_result.hpp"
#include "workbook/cell.hpp"

namespace gridmint::calculation::pipeline {

using UnavailableCause = store::UnavailableResult;

// The cause of an exceeded limit: its option key as detail, resource_limit_exceeded.
UnavailableCause resource_limit_cause(CalculationLimitKind kind);

// The causes of the formula cell at (sheet index, row, column) with `record`, sorted,
// without duplicates; empty for a cell without a formula.
std::vector<UnavailableCause> prepare_formula_for_evaluation(const eval::EvaluationContext& context,
                                                             std::uint64_t sheet_index,
                                                             std::uint32_t row,
                                                             std::uint32_t column,
                                                             const workbook::CellRecord& record);

// Whether the formula reaches TODAY (volatility 1) or NOW (2) through its names.
bool formula_reaches_volatility(const eval::EvaluationContext& context, std::uint64_t sheet_index,
                                const Expr& formula, std::uint8_t volatility);

// True when today_serial is absent and the formula reaches TODAY, or now_serial is
// absent and it reaches NOW.
bool requires_missing_volatile_input(const CalculationOptions& options,
                                     const eval::EvaluationContext& context,
                                     std::uint64_t sheet_index, const Expr& formula);

// Appends the canonical names of the functions the formula calls, in walk order (repeats
// kept), and the text of eta references. A name on the current path of definitions is
// not entered again; past max_function_iterations visited nodes and replayed names the
// rest of the formula is not walked.
void collect_called_function_names(const eval::EvaluationContext& context,
                                   std::uint64_t sheet_index, const Expr& formula,
                                   std::vector<std::string>& names);

}  // namespace gridmint::calculation::pipeline
