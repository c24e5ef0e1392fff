#pragma once

// The exact searches of VLOOKUP and HLOOKUP (the exact pass), XLOOKUP and XMATCH (exact
// match, first to last or last to first) and MATCH (type 0) answered from the
// calculation's line index (eval/lookup_index.hpp) instead of a scan of the line. The answer is the
// scan's: the position it stops at (or Kind::NA, not found), the error cell it meets first, and the
// counters it leaves, since the cells and function iterations it would have charged (from
// the index's tallies) are charged at once. Cancellation is polled before the answer.
//
// None means "scan": no index for the line (its first lookup, an unfit line), a lookup
// value the index does not answer (a NaN, a wildcard text for MATCH), or a budget the scan
// would exhaust part-way, so that the scan stops where it stops.

#include <cstdint>
#include <expected>
#include <optional>

#include "calculation/criteria.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/runtime/reference_area.hpp"

namespace gridmint::calculation::functions {

using IndexedSearch = std::optional<std::expected<std::uint64_t, CalculationErrorKind>>;

// The first `count` cells of the area's first column (vertical) or first row; a line of no
// cells (never indexed) for a count beyond 32 bits.
LookupLine first_line_of(const runtime::SheetArea& area, bool vertical, std::uint64_t count);

// The exact pass of VLOOKUP and HLOOKUP: the first equal cell; an error cell before it ends
// the pass with its error. When the pass finds neither and an approximate pass follows
// (`approximate`), none: the scan reads both passes.
IndexedSearch indexed_first_line_search(const EvaluationContext& context,
                                        const EvaluationFrame& frame, const EvalValue& lookup,
                                        const LookupLine& line, bool approximate);

// XLOOKUP in exact mode: the first equal cell in search order; an error cell met before it
// ends the search with its error. Each position costs one function iteration besides the
// text bytes its comparison charges.
IndexedSearch indexed_xlookup_search(const EvaluationContext& context, const EvaluationFrame& frame,
                                     const EvalValue& lookup, const LookupLine& line,
                                     bool backward);

// XMATCH in exact mode over the values of a reference to the line: the read of the values
// (every cell fetched, their count charged as function iterations, an error that no
// function absorbs returned) settled at once, then XLOOKUP's search over values already
// read, which fetches nothing.
IndexedSearch indexed_xmatch_search(const EvaluationContext& context, const EvaluationFrame& frame,
                                    const EvalValue& lookup, const LookupLine& line, bool backward);

// MATCH with type 0: the first cell the exact-match criterion of `lookup` matches.
IndexedSearch indexed_match_search(const EvaluationContext& context, const EvaluationFrame& frame,
                                   const EvalValue& lookup, const LookupLine& line);

// ---------------------------------------------------------------------------------------
// The equality criteria of the conditional functions (COUNTIF, SUMIF, ...) over one line

// The cells of a criteria range of one column or row that an "=" criterion matches, from
// the line's index.
struct IndexedCriterion {
    LineIndex* index = nullptr;
    LookupLine line;
    CriterionCells cells;
    const criteria::Criterion* criterion = nullptr;
};

// The criteria range `range` as its scan reads it: `rows` x `columns` cells from its
// top-left one. None means "scan": not one column or row, no index for the line (its
// first use, an unfit line), a criterion the index does not answer. Unexpected: the
// build of the index was stopped. Cancellation is polled once the index is there.
std::optional<std::expected<IndexedCriterion, CalculationErrorKind>> indexed_criterion(
    const EvaluationContext& context, const EvaluationFrame& frame, const runtime::SheetArea& range,
    std::uint64_t rows, std::uint64_t columns, const criteria::Criterion& criterion);

// Charges what the scan's reads and tests of the criteria cells at positions [0, end)
// charge and, when `reads_values`, its reads of the value cells where the criterion holds,
// stopping where a limit stops the scan: none (nothing charged) when the index cannot
// count the charges or the cell budget would end the scan part-way (the scan then runs),
// else the resource-limit error that stopped it, if any.
std::optional<std::optional<CalculationErrorKind>> settle_criterion_scan(
    const EvaluationContext& context, const EvaluationFrame& frame, const IndexedCriterion& indexed,
    std::uint64_t end, bool reads_values);

// The matched positions in ascending order; `visit` returns false to stop.
template <class Visit>
void for_each_matched_position(const CriterionCells& cells, Visit visit) {
    auto a = cells.first.begin();
    auto b = cells.second.begin();
    while (a != cells.first.end() || b != cells.second.end()) {
        const bool take_a = b == cells.second.end() || (a != cells.first.end() && *a < *b);
        if (!visit(take_a ? *a++ : *b++)) return;
    }
}

// The cell of `values` (an area of the criteria range's shape) at a position of its line.
inline CellKey value_cell_at(const runtime::SheetArea& values, const IndexedCriterion& indexed,
                             std::uint32_t position) {
    const auto& r = values.range;
    if (indexed.line.vertical) return {values.sheet, r.start_row + position, r.start_column};
    return {values.sheet, r.start_row, r.start_column + position};
}

// The conditional aggregates' scan over one criteria range with its value range: the
// value cells where the criterion holds, read in order up to the first error cell among
// them, which is the answer. `visit(value, key)` sees the others. None means "scan" (and
// `visit` has seen nothing); an error value is the answer; otherwise the answer is what
// `visit` made.
template <class Visit>
std::optional<std::optional<EvalValue>> indexed_conditional_values(
    const EvaluationContext& context, const EvaluationFrame& frame, const CriteriaPair& pair,
    const runtime::SheetArea& values, std::uint64_t rows, std::uint64_t columns, Visit visit) {
    auto indexed = indexed_criterion(context, frame, pair.range, rows, columns, pair.criterion);
    if (!indexed) return std::nullopt;
    if (!*indexed) return std::optional<EvalValue>(EvalValue::error(indexed->error()));
    RangeCellReader reader(context, values.sheet);
    // The scan stops at the first error among the matched value cells: find it, settle
    // the charges up to it, then visit.
    std::uint64_t end = (*indexed)->line.count;
    std::optional<EvalValue> error;
    for_each_matched_position((*indexed)->cells, [&](std::uint32_t position) {
        const CellKey key = value_cell_at(values, **indexed, position);
        EvalValue value = std::move(reader.read(key.row, key.column, false).value);
        if (!value.is_error()) return true;
        error = std::move(value);
        end = std::uint64_t{position} + 1;
        return false;
    });
    auto settled = settle_criterion_scan(context, frame, **indexed, end, true);
    if (!settled) return std::nullopt;
    if (*settled) return std::optional<EvalValue>(EvalValue::error(**settled));
    if (error) return error;
    for_each_matched_position((*indexed)->cells, [&](std::uint32_t position) {
        const CellKey key = value_cell_at(values, **indexed, position);
        visit(reader.read(key.row, key.column, false).value, key);
        return true;
    });
    return std::optional<EvalValue>();
}

}  // namespace gridmint::calculation::functions
