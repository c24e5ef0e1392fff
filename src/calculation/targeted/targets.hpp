#pragma once

// The request side of a targeted calculation: its three limits, its failure kinds, and
// the validation of the requested rectangles into the ordered set of target cells that
// the evaluation visits.

#include <compare>
#include <cstdint>
#include <expected>
#include <set>
#include <span>

#include "base/error_kinds.hpp"
#include "calculation/cancellation.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::calculation::targeted {

#define GRIDMINT_TARGET_CALCULATION_ERRORS(X)                                             \
    X(EmptyTargets, "calculation.target.empty_targets",                                   \
      "targeted calculation requires at least one target")                                \
    X(SheetNotFound, "calculation.target.sheet_not_found", "target sheet does not exist") \
    X(InvalidLimits, "calculation.target.invalid_limits",                                 \
      "targeted calculation limits must be non-zero")                                     \
    X(TargetLimitExceeded, "calculation.target.target_limit_exceeded",                    \
      "targeted calculation exceeds its target or result limit")                          \
    X(EvaluationLimitExceeded, "calculation.target.evaluation_limit_exceeded",            \
      "targeted calculation exceeds its formula work limit")                              \
    X(Cancelled, "calculation.target.cancelled", "targeted calculation was cancelled")    \
    X(StaleResult, "calculation.target.stale_result",                                     \
      "targeted calculation no longer matches the session state")
GRIDMINT_ERROR_KINDS(TargetCalculationErrorKind, GRIDMINT_TARGET_CALCULATION_ERRORS)

// The limits of one targeted calculation, each non-zero.
struct TargetCalculationLimits {
    std::uint64_t max_targets = 0;          // requested rectangles
    std::uint64_t max_result_cells = 0;     // cells of one rectangle, and distinct cells of all
    std::uint64_t max_evaluated_cells = 0;  // formula cells prepared, and formula evaluations

    // InvalidLimits when any value is 0.
    static std::expected<TargetCalculationLimits, TargetCalculationErrorKind> create(
        std::uint64_t max_targets, std::uint64_t max_result_cells,
        std::uint64_t max_evaluated_cells);

    friend bool operator==(const TargetCalculationLimits&,
                           const TargetCalculationLimits&) = default;
};

// A requested rectangle. The caller has checked the addresses (rows 1..1048576, columns
// 1..16384) and that the start is not after the end.
struct RequestedTarget {
    std::uint32_t sheet_id = 0;
    std::uint32_t start_row = 0;
    std::uint32_t start_column = 0;
    std::uint32_t end_row = 0;
    std::uint32_t end_column = 0;
};

// One target cell, ordered by sheet id, then row, then column.
struct TargetCell {
    std::uint32_t sheet_id = 0;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    friend auto operator<=>(const TargetCell&, const TargetCell&) = default;
};

using TargetSet = std::set<TargetCell>;

// The distinct cells of the rectangles, in order. Cancelled first (even for an empty
// list), then EmptyTargets, then more rectangles than max_targets; then rectangle by
// rectangle: an unknown sheet id, a rectangle over max_result_cells, and while its cells
// go in, more distinct cells than max_result_cells. The token is polled before each cell.
std::expected<TargetSet, TargetCalculationErrorKind> validate_targets(
    const workbook::WorkbookModel& workbook, std::span<const RequestedTarget> targets,
    const TargetCalculationLimits& limits, const CancellationToken& token);

}  // namespace gridmint::calculation::targeted
