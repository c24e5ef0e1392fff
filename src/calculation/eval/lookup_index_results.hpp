#pragma once

// The lookup indexes of lines holding formula cells are built from the results those cells
// have in this run (lookup_index.hpp). Whatever changes a result of the run tells them
// here, so that no index outlives the results it was read from.

#include "calculation/eval/context.hpp"

namespace gridmint::calculation::eval {

// The cell at `key` got a new result in this run, or lost it: the indexes of the lines
// holding it that read formula cells are dropped.
void forget_line_indexes_at(const EvaluationContext& context, const CellKey& key);

// Every result of the run is gone: every index that read formula cells is dropped.
void forget_line_indexes_of_results(const EvaluationContext& context);

}  // namespace gridmint::calculation::eval
