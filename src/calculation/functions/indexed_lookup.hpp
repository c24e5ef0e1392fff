#pragma once

// The exact searches of VLOOKUP and HLOOKUP (the exact pass), XLOOKUP and XMATCH (exact
// match, first to last or last to first) and MATCH (type 0) answered from the
// calculation's line index (eval/lookup_index.hpp) instead of a scan of the line. The answer is the scan's: the
// position it stops at (or Kind::NA, not found), the error cell it meets first, and the
// counters it leaves, since the cells and function iterations it would have charged (from
// the index's tallies) are charged at once. Cancellation is polled before the answer.
//
// None means "scan": no index for the line (its first lookup, an unfit line), a lookup
// value the index does not answer (a NaN, a wildcard text for MATCH), or a budget the scan
// would exhaust part-way, so that the scan stops where it stops.

#include <cstdint>
#include <expected>
#include <optional>

#include "calculation/eval/context.hpp"
#include "calculation/eval/lookup_index.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/runtime/reference_area.hpp"

namespace gridmint::calculation::functions {

using IndexedSearch = std::optional<std::expected<std::uint64_t, CalculationErrorKind>>;

// The first `count` cells of the area's first column (vertical) or first row; a line of no
// cells (never indexed) for a count beyond 32 bits.
eval::LookupLine first_line_of(const runtime::SheetArea& area, bool vertical, std::uint64_t count);

// The exact pass of VLOOKUP and HLOOKUP: the first equal cell; an error cell before it ends
// the pass with its error. When the pass finds neither and an approximate pass follows
// (`approximate`), none: the scan reads both passes.
IndexedSearch indexed_first_line_search(const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
                                        const EvalValue& lookup, const eval::LookupLine& line, bool approximate);

// XLOOKUP in exact mode: the first equal cell in search order; an error cell met before it
// ends the search with its error. Each position costs one function iteration besides the
// text bytes its comparison charges.
IndexedSearch indexed_xlookup_search(const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
                                     const EvalValue& lookup, const eval::LookupLine& line, bool backward);

// XMATCH in exact mode over the values of a reference to the line: the read of the values
// (every cell fetched, their count charged as function iterations, an error that no
// function absorbs returned) settled at once, then XLOOKUP's search over values already
// read, which fetches nothing.
IndexedSearch indexed_xmatch_search(const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
                                    const EvalValue& lookup, const eval::LookupLine& line, bool backward);

// MATCH with type 0: the first cell the exact-match criterion of `lookup` matches.
IndexedSearch indexed_match_search(const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
                                   const EvalValue& lookup, const eval::LookupLine& line);

}  // namespace gridmint::calculation::functions
