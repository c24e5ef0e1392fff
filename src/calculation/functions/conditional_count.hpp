#pragma once

// COUNTIF and COUNTIFS: the cells of reference rectangles that meet parsed criteria.
// Whole-column ranges are read only down to their last stored row; the blank cells below
// are counted by one test per criterion instead of being read. A first criteria range of
// one column or row with an equality criterion is answered from the calculation's line
// index (functions/indexed_lookup.hpp) once the line is used more than once: the other
// ranges are then read and tested only where its criterion holds.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "calculation/criteria.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/runtime/reference_area.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

enum class CountMode : std::uint8_t { Countifs = 0, Countif = 1 };

// The ranges of a call, all of the first one's shape, and their criterion arguments (not
// yet evaluated), pair k with range k.
struct CriteriaRanges {
    std::vector<runtime::SheetArea> ranges;
    std::vector<const Expr*> criteria;
};

std::expected<CriteriaRanges, CalculationErrorKind> collect_criteria_ranges(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args,
    CountMode mode);

// The offsets at which every range's cell meets its criterion.
std::expected<std::uint64_t, CalculationErrorKind> count_matching_cells(
    const EvaluationContext& context, const EvaluationFrame& frame,
    std::span<const runtime::SheetArea> ranges, std::span<const criteria::Criterion> criteria);

EvalValue countifs(const EvaluationContext& context, const EvaluationFrame& frame,
                   std::span<const Expr> args, CountMode mode);

// One count per criterion element when a criterion argument is a reference of several
// cells; none (the eager path answers) otherwise.
ArrayAwareResult countifs_array_criteria(const EvaluationContext& context,
                                         const EvaluationFrame& frame, std::span<const Expr> args,
                                         CountMode mode);

// The rectangle a reference-shaped argument denotes when it covers more than one cell;
// none for every other argument (which is then not evaluated here).
std::optional<runtime::SheetArea> multi_cell_reference(const EvaluationContext& context,
                                                       const EvaluationFrame& frame,
                                                       const Expr& node);

}  // namespace gridmint::calculation::functions
