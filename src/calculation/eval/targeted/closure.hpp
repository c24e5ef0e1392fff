#pragma once

// The steps a targeted run takes at each formula cell its search reaches: the formula cell
// that governs a cell, preparing a cell the first time (its formula and the defined names it
// reaches parsed once, its name chain checked), and its direct precedents under the run's
// dependency-edge budget.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/targeted/targets.hpp"

namespace gridmint::calculation::eval::targeted {

using calculation::targeted::TargetCalculationErrorKind;
using calculation::targeted::TargetCalculationLimits;

// What one targeted calculation keeps beside its evaluation context. The context's
// `formulas` and `target_precedents` point at the maps held here, which the run alone
// writes.
struct TargetRunState {
    std::set<CellKey> prepared;
    std::set<std::size_t> visited_names;  // defined-name indexes parsed in this run
    std::set<CellKey> done;               // finished in the current pass
    std::uint64_t edge_total = 0;         // the sum of the lengths of the precedent lists
    std::uint64_t evaluated = 0;          // formula evaluations performed
    TargetCalculationLimits limits;
    std::shared_ptr<FormulaMap> formulas = std::make_shared<FormulaMap>();
    TargetPrecedents precedents;
    std::set<CellKey> discovered_inputs;  // what the context's recorder points at
};

// One entry of the search stack.
struct TargetFrame {
    std::vector<CellKey> precedents;  // ascending as collected; later additions at the end
    CellKey cell;
    std::size_t next = 0;
};

// The anchor of the first known spill range holding the cell; else the cell itself when it
// is a formula cell at a valid address; else none.
std::optional<CellKey> formula_owner(const EvaluationContext& context, const CellKey& key);

// Prepares the cell the first time it is reached (EvaluationLimitExceeded when that makes
// more than max_evaluated_cells prepared cells) and returns its frame with its precedents.
std::expected<TargetFrame, TargetCalculationErrorKind> prepare_target_frame(
    TargetRunState& run, EvaluationContext& context, const CellKey& key,
    const CancellationToken& token);

// The cell's precedent owners, ascending, stored as its precedent list. The list replaces
// the cell's earlier share of the edge total; when the new total would exceed
// max_dependency_edges the cell instead gets the unavailable record and "#RESOURCE!", and
// an empty list.
std::expected<std::vector<CellKey>, TargetCalculationErrorKind> collect_target_precedents(
    TargetRunState& run, EvaluationContext& context, const CellKey& key,
    const CancellationToken& token);

// Gives the cell the record and value of a formula over the dependency-edge budget.
void mark_edge_limit_exceeded(EvaluationContext& context, const CellKey& key);

}  // namespace gridmint::calculation::eval::targeted
