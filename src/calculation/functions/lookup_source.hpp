#pragma once

// The range or array a lookup searches or answers from (MATCH, VLOOKUP, HLOOKUP, XLOOKUP,
// ROWS, COLUMNS): a reference is read cell by cell as the search goes, under the cell
// budget, so that a long column costs only the cells visited; any other argument (an array
// constant, an operator over ranges, a call giving an array, a single value) is evaluated
// once and its values are searched in place.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/runtime/reference_area.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

struct LookupSource {
    // The one area of a reference argument; none for an evaluated array.
    std::optional<runtime::SheetArea> area;
    std::shared_ptr<const ArrayValue> array;

    std::uint64_t rows() const {
        if (area) return std::uint64_t{area->range.end_row} - area->range.start_row + 1;
        return array->rows;
    }
    std::uint64_t columns() const {
        if (area) return std::uint64_t{area->range.end_column} - area->range.start_column + 1;
        return array->columns;
    }
    // The value `r` rows and `c` columns from the top-left: a budgeted cell read for an
    // area, the element for an array.
    std::expected<EvalValue, CalculationErrorKind> at(const EvaluationContext& context,
                                                      const EvaluationFrame& frame, std::uint64_t r,
                                                      std::uint64_t c) const {
        if (area) return fetch_cell(context, frame, offset_cell(*area, r, c));
        return array->values[r * array->columns + c];
    }
};

// The source an argument denotes: a plain reference as evaluate_reference resolves it (its
// errors unchanged), another argument that gives a reference of one area as that area, and
// anything else by its value. An error value, a reference of several areas or a callable
// is the error.
std::expected<LookupSource, CalculationErrorKind> lookup_source(const EvaluationContext& context,
                                                                const EvaluationFrame& frame,
                                                                const Expr& node);

}  // namespace gridmint::calculation::functions
