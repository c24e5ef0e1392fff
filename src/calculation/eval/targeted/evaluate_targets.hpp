#pragma once

// Targeted calculation: the values of chosen target cells of a workbook snapshot, found by
// evaluating only the formula cells the targets need, searched depth first from each
// target with an explicit stack. Nothing is installed; the result reports the targets.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>

#include "calculation/cancellation.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/options.hpp"
#include "calculation/store/calculation_store.hpp"
#include "calculation/targeted/targets.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::calculation::eval::targeted {

using calculation::targeted::TargetCalculationErrorKind;
using calculation::targeted::TargetCalculationLimits;
using calculation::targeted::TargetCell;
using calculation::targeted::TargetSet;

// The result a targeted run reports for one formula cell it needs (the owner of a target):
// supplied by the caller, which decides the unavailable reasons.
using TargetCellEvaluator = store::CalculatedResult (*)(const workbook::WorkbookModel& workbook,
                                                        const EvaluationContext& context,
                                                        const CellKey& cell);

// The status word every targeted result carries.
inline constexpr std::uint16_t kTargetResultStatus = 7;

struct TargetCalculationResult {
    CalculationOptions options;
    workbook::Provider calculator_provider;
    std::optional<workbook::Digest> input_sha256;
    std::map<TargetCell, store::CalculatedResult> cells;  // one entry per target cell
    std::uint64_t semantic_revision = 0;
    TargetCalculationLimits limits;
    std::uint64_t evaluated_count = 0;       // formula evaluations performed
    std::uint64_t parsed_formula_count = 0;  // distinct formula cells prepared
    std::uint64_t reused_count = 0;          // results read from an installed calculation
    workbook::Digest semantic_fingerprint{};
    std::uint16_t status = kTargetResultStatus;
};

// Evaluates what the targets need and reports each target: a formula target (or the anchor
// of a spill it lies in) through `evaluate_cell`, a spilled member by its value in the
// run, any other cell by its stored value. Fails with EvaluationLimitExceeded or
// Cancelled only; problems of single formulas are per-cell results.
std::expected<TargetCalculationResult, TargetCalculationErrorKind> evaluate_targets(
    const workbook::WorkbookModel& workbook, const TargetSet& targets,
    const CalculationOptions& options, const TargetCalculationLimits& limits,
    const CancellationToken& token, TargetCellEvaluator evaluate_cell);

}  // namespace gridmint::calculation::eval::targeted
