/*
 * Finds positions for VLOOKUP, HLOOKUP, LOOKUP, XLOOKUP and XMATCH and turns them into values.
 * Each entry point evaluates the lookup value first and returns at once if it is an error, then
 * resolves the searched data and passes a small reading callback to a generic search, so cells and
 * array elements go through the same loops. Positions are counted from 0 inside and become 1-based
 * only in XMATCH's result. Where a line index can answer an exact search it replaces the scan, and
 * it has to give what the scan would have given. A search reports "not found" as Kind::NA, which
 * XLOOKUP alone turns into its fallback argument.
 */
#include "calculation/functions/lookup_match.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/propagate.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/indexed_lookup.hpp"
#include "calculation/functions/lookup_source.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using runtime::SheetArea;
using Kind = CalculationErrorKind;

// Message for the case where a second pass meets an equal value although the first pass ended
// without one. That would mean the two passes did not see the same data.
constexpr const char* exact_pass_invariant = "exact matches returned in the first pass";

// Both ends of a range are inclusive, so columns 2 to 4 give 3. Widening to 64 bits before the
// subtraction keeps the + 1 from overflowing.
std::uint64_t width_of(const SheetArea& area) {
    return std::uint64_t{area.range.end_column} - area.range.start_column + 1;
}
// Gives the declared height; callers that want to stop at the last stored row use
// effective_row_count instead.
std::uint64_t height_of(const SheetArea& area) {
    return std::uint64_t{area.range.end_row} - area.range.start_row + 1;
}

// Whether an exact lookup takes a cell that the formula comparison finds equal to the
// lookup value: a blank compares there as 0, the empty text or FALSE, but a lookup of a
// number, a text or a logical finds only cells of its own type.
bool exact_match_takes(const EvalValue& cell, const EvalValue& lookup) {
    // Searching for 0 therefore passes over a blank cell, while a blank lookup value accepts
    // whatever compares equal to it.
    return !cell.is_blank() || lookup.is_blank();
}

// ---------------------------------------------------------------------------------------
// VLOOKUP and HLOOKUP

// The first cell of `count` read by `cell_at` that a text holding wildcards matches as a
// criterion pattern does ("*", "?", "~" escapes, no regard to case); an error cell met
// first is the answer, as in the exact pass.
template <class CellAt>
std::expected<std::uint64_t, Kind> match_wildcard_lookup(const EvaluationContext& context,
                                                         const EvaluationFrame& frame,
                                                         const EvalValue& lookup,
                                                         std::uint64_t count, CellAt cell_at) {
    auto matching = matching_context(context, frame);
    // The pattern is prepared once, before the loop, and then applied to each cell.
    GRIDMINT_TRY_BIND(criterion, criteria::Criterion::for_lookup_value(matching, lookup));
    for (std::uint64_t position = 0; position < count; ++position) {
        GRIDMINT_TRY_BIND(cell, cell_at(position));
        if (cell->is_error()) return std::unexpected(cell->as_error());
        GRIDMINT_TRY_BIND(matched, (*criterion)->matches(matching, *cell));
        // Positions are relative to the start of the searched line, so the caller adds the table's
        // own offset.
        if (*matched) return position;
    }
    return std::unexpected(Kind::NA);
}

// The position of the lookup value in the table's first column (vertical) or first row:
// an exact match first, then, when allowed, the last cell below the lookup value in data
// assumed ascending. Both passes are linear. Without approximation a text holding
// wildcards is a pattern; every other lookup value is compared as a value.
// The two passes over `count` values read by `cell_at`; `indexed` answers the exact pass
// from a line index where it can (none: scan).
template <class CellAt, class Indexed>
std::expected<std::uint64_t, Kind> match_in_line(const EvaluationContext& context,
                                                 const EvaluationFrame& frame,
                                                 const EvalValue& lookup, std::uint64_t count,
                                                 bool approximate, CellAt cell_at,
                                                 Indexed indexed) {
    // Must come before the index is asked, since a pattern can match texts that aren't equal to
    // it. With approximation allowed the same text is compared literally.
    if (!approximate && lookup.is_text() && criteria::is_wildcard_pattern(lookup.as_text()))
        return match_wildcard_lookup(context, frame, lookup, count, cell_at);
    // An engaged answer is final, whether it holds a position or an error such as #N/A; only an
    // empty one leads to the scan.
    if (auto answered = indexed()) return *answered;
    // The approximate pass that may follow orders a blank as the lookup value's type, so
    // the exact pass before it keeps taking a blank as equal.
    for (std::uint64_t position = 0; position < count; ++position) {
        GRIDMINT_TRY_BIND(cell, cell_at(position));
        // The cell is the left operand, so a negative order means the cell lies below the lookup
        // value. A comparison that fails ends the search with its error.
        GRIDMINT_TRY_BIND(order, runtime::compare_values(*cell, lookup));
        if (*order == 0 && (approximate || exact_match_takes(*cell, lookup))) return position;
    }
    if (!approximate) return std::unexpected(Kind::NA);
    // The second pass runs only when the first found no equal cell, so a late exact match wins
    // over an earlier smaller cell.
    for (std::uint64_t position = 0; position < count; ++position) {
        GRIDMINT_TRY_BIND(cell, cell_at(position));
        GRIDMINT_TRY_BIND(order, runtime::compare_values(*cell, lookup));
        // With approximation on, the first pass returns on every equal order, so the same
        // comparison can't give 0 now unless a cell read differently.
        if (*order == 0) throw std::logic_error(exact_pass_invariant);
        // The first greater cell ends the pass and the one before it is the answer. In 10, 20, 30
        // a lookup of 25 stops at position 2 and returns 1; a lookup of 5 stops at 0, where
        // nothing precedes it.
        if (*order > 0) {
            if (position == 0) return std::unexpected(Kind::NA);
            return position - 1;
        }
    }
    // No cell was greater, so the last one is the answer. Callers must rule out a count of 0,
    // which would wrap around here.
    return count - 1;
}

// The position of the lookup value in the table's first column (vertical) or first row:
// an exact match first, then, when allowed, the last cell below the lookup value in data
// assumed ascending. Both passes are linear. Without approximation a text holding
// wildcards is a pattern; every other lookup value is compared as a value. A table that
// is an array is searched the same way over its elements.
std::expected<std::uint64_t, Kind> match_in_first_line(const EvaluationContext& context,
                                                       const EvaluationFrame& frame,
                                                       const EvalValue& lookup,
                                                       const LookupSource& source, bool vertical,
                                                       bool approximate) {
    if (!source.area) {
        // Elements of an array have no line index, so the callback passed below always returns an
        // empty search and the scan runs.
        const std::uint64_t count = vertical ? source.rows() : source.columns();
        if (count == 0) return std::unexpected(Kind::NA);
        auto element = [&](std::uint64_t position) {
            return vertical ? source.at(context, frame, position, 0)
                            : source.at(context, frame, 0, position);
        };
        return match_in_line(context, frame, lookup, count, approximate, element,
                             [] { return IndexedSearch(); });
    }
    const SheetArea& table = *source.area;
    // A vertical search stops at the rows in use, which keeps a whole-column table affordable. A
    // horizontal one covers the declared width.
    const std::uint64_t count = vertical ? effective_row_count(context, table) : width_of(table);
    // Tested before any cell is read or the index is consulted.
    if (count > context.options.limits.max_array_cells) return std::unexpected(array_cells_error);
    if (count == 0) return std::unexpected(Kind::NA);
    // One reader serves both passes and is tied to the table's sheet.
    RangeCellReader reader(context, table.sheet);
    auto cell_at = [&](std::uint64_t position) {
        const auto step = static_cast<std::uint32_t>(position);
        return vertical ? fetch_cell(context, frame, reader, table.range.start_row + step,
                                     table.range.start_column)
                        : fetch_cell(context, frame, reader, table.range.start_row,
                                     table.range.start_column + step);
    };
    // The index is wrapped in a callback so that it is consulted only once match_in_line has ruled
    // out a wildcard search.
    return match_in_line(context, frame, lookup, count, approximate, cell_at, [&] {
        return indexed_first_line_search(context, frame, lookup,
                                         first_line_of(table, vertical, count), approximate);
    });
}

// ---------------------------------------------------------------------------------------
// LOOKUP

// The position of the lookup value among `count` values read by `at`: the last equal
// value, else the last smaller one before the first greater one. Errors and values that
// do not compare are skipped.
template <class At>
std::expected<std::size_t, Kind> lookup_position(const EvalValue& lookup, std::size_t count,
                                                 At at) {
    // The loop has no early exit, so a later equal value overwrites an earlier one: in 5, 7, 7, 9
    // a lookup of 7 gives position 2.
    std::optional<std::size_t> equal;
    for (std::size_t i = 0; i < count; ++i) {
        const EvalValue& v = at(i);
        if (v.is_error()) continue;
        auto order = runtime::compare_values(v, lookup);
        if (order && *order == 0) equal = i;
    }
    if (equal) return *equal;
    // Needs its own pass because an equal value may stand after a greater one, and it must win
    // wherever it is.
    std::optional<std::size_t> candidate;
    for (std::size_t i = 0; i < count; ++i) {
        const EvalValue& v = at(i);
        if (v.is_error()) continue;
        auto order = runtime::compare_values(v, lookup);
        if (!order) continue;
        if (*order == 0) throw std::logic_error(exact_pass_invariant);
        // Values after the first greater one are not looked at. In 10, 20, 40, 30 a lookup of 35
        // gives position 1, although 30 would be closer.
        if (*order > 0) break;
        candidate = i;
    }
    if (!candidate) return std::unexpected(Kind::NA);
    return *candidate;
}

// The length of a one-row or one-column value list; none for anything wider.
std::optional<std::size_t> vector_length(const ArgumentValues& values) {
    // A single value counts as a column of length 1. With one row or one column the row-major
    // index equals the position, which lets lookup_vector index the values directly.
    if (values.columns == 1) return values.rows;
    if (values.rows == 1) return values.columns;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// XLOOKUP and XMATCH

enum class MatchMode : std::uint8_t { Exact = 0, NextSmaller = 1, NextLarger = 2, Wildcard = 3 };
// These numbers are not the codes written in a formula, so a code must go through search_mode_of
// and can't be cast. The same holds for MatchMode and match_mode_of.
enum class SearchMode : std::uint8_t { Forward = 0, Backward = 1, Ascending = 2, Descending = 3 };

std::expected<std::int64_t, Kind> mode_argument(const EvaluationContext& context,
                                                const EvaluationFrame& frame,
                                                std::span<const Expr> args, std::size_t position,
                                                std::int64_t absent) {
    // The default comes from the caller because the two modes differ: 0 for matching, 1 for
    // searching.
    if (argument_absent(args, position)) return absent;
    GRIDMINT_TRY_BIND(number, evaluate_number(context, frame, args[position]));
    const double truncated = std::trunc(number->value);
    // Fractions are dropped first, so 1.9 reads as 1 and -2.5 as -2, while 3 is refused. The
    // negated test also refuses a NaN and keeps the cast below in range.
    if (!(std::fabs(truncated) <= 2)) return std::unexpected(Kind::Value);
    return static_cast<std::int64_t>(truncated);
}

std::expected<MatchMode, Kind> match_mode_of(const EvaluationContext& context,
                                             const EvaluationFrame& frame,
                                             std::span<const Expr> args, std::size_t position) {
    // The helper lets -2 to 2 through, but -2 has no match mode and ends in the default case.
    GRIDMINT_TRY_BIND(code, mode_argument(context, frame, args, position, 0));
    switch (*code) {
        case 0:
            return MatchMode::Exact;
        case -1:
            return MatchMode::NextSmaller;
        case 1:
            return MatchMode::NextLarger;
        case 2:
            return MatchMode::Wildcard;
        default:
            return std::unexpected(Kind::Value);
    }
}

std::expected<SearchMode, Kind> search_mode_of(const EvaluationContext& context,
                                               const EvaluationFrame& frame,
                                               std::span<const Expr> args, std::size_t position) {
    // Here 0 is the code without a meaning, and it ends in the default case.
    GRIDMINT_TRY_BIND(code, mode_argument(context, frame, args, position, 1));
    switch (*code) {
        case 1:
            return SearchMode::Forward;
        case -1:
            return SearchMode::Backward;
        case 2:
            return SearchMode::Ascending;
        case -2:
            return SearchMode::Descending;
        default:
            return std::unexpected(Kind::Value);
    }
}

// The two modes travel together because some pairs exclude each other, which search_positions
// checks.
struct Modes {
    MatchMode match;
    SearchMode search;
};

std::expected<Modes, Kind> modes_of(const EvaluationContext& context, const EvaluationFrame& frame,
                                    std::span<const Expr> args, std::size_t match_position) {
    // The search mode is expected right after the match mode: positions 4 and 5 for XLOOKUP, 2 and
    // 3 for XMATCH. When both are bad, the error of the match mode is reported.
    GRIDMINT_TRY_BIND(match, match_mode_of(context, frame, args, match_position));
    GRIDMINT_TRY_BIND(search, search_mode_of(context, frame, args, match_position + 1));
    return Modes{*match, *search};
}

// The match pass over `count` positions whose values `probe` reads; Kind::NA is not found.
template <class Probe>
std::expected<std::uint64_t, Kind> search_positions(const EvaluationContext& context,
                                                    const EvaluationFrame& frame,
                                                    const EvalValue& lookup, std::uint64_t count,
                                                    Modes modes, Probe probe) {
    const bool bisection =
        modes.search == SearchMode::Ascending || modes.search == SearchMode::Descending;
    // Bisection needs an order to decide which half to drop, and a pattern match gives only yes or
    // no.
    if (bisection && modes.match == MatchMode::Wildcard) return std::unexpected(Kind::Value);
    auto matching = matching_context(context, frame);
    criteria::TextPattern pattern;
    if (modes.match == MatchMode::Wildcard) {
        // Only a text can be a pattern, so any other lookup value is reported as not found without
        // reading a cell.
        if (!lookup.is_text()) return std::unexpected(Kind::NA);
        // The pattern's length is charged before it is compiled, so a long one can't do its work
        // outside the budget. A cancellation is reported as the same limit error.
        if (frame.cancellation() ||
            !charge_function_iterations(frame.work(), context.options.limits,
                                        lookup.as_text().size()))
            return std::unexpected(iteration_limit_error);
        pattern = criteria::compile_pattern(lookup.as_text());
    }
    // Placed after the mode checks, so a forbidden pair of modes gives #VALUE! even when there is
    // nothing to search.
    if (count == 0) return std::unexpected(Kind::NA);

    if (!bisection) {
        std::optional<std::uint64_t> best;
        EvalValue best_value;
        for (std::uint64_t k = 0; k < count; ++k) {
            // Backward runs the same loop mirrored: with a count of 5, k = 0 reads position 4.
            const std::uint64_t position = modes.search == SearchMode::Forward ? k : count - 1 - k;
            // Charged before the probe, so the budget bounds the cell reads as well as the
            // comparisons.
            if (auto stop = charge_iteration(context, frame)) return std::unexpected(*stop);
            GRIDMINT_TRY_BIND(cell, probe(position));
            if (modes.match == MatchMode::Wildcard) {
                if (cell->is_error()) return std::unexpected(cell->as_error());
                // A number or logical is skipped and not turned into text, so the pattern * finds
                // only texts.
                if (!cell->is_text()) continue;
                GRIDMINT_TRY_BIND(matched,
                                  criteria::pattern_matches(matching, pattern, cell->as_text()));
                if (*matched) return position;
                continue;
            }
            GRIDMINT_TRY_BIND(order, criteria::compare_charged(matching, *cell, lookup));
            // The rule about blanks applies to the exact mode only; the two nearest-value modes
            // accept a blank that compares equal.
            if (*order == 0 &&
                (modes.match != MatchMode::Exact || exact_match_takes(*cell, lookup)))
                return position;
            // The data need not be sorted in this branch, so a candidate is only remembered and
            // the scan goes on in case an equal cell follows.
            const bool candidate = (modes.match == MatchMode::NextSmaller && *order < 0) ||
                                   (modes.match == MatchMode::NextLarger && *order > 0);
            if (!candidate) continue;
            // The first candidate has nothing to be compared with, so it costs no second charge.
            if (!best) {
                best = position;
                best_value = std::move(*cell);
                continue;
            }
            // Only a strictly closer candidate replaces the best: ties keep the earlier one.
            if (auto stop = charge_iteration(context, frame)) return std::unexpected(*stop);
            GRIDMINT_TRY_BIND(against_best, criteria::compare_charged(matching, *cell, best_value));
            // For the next smaller value the larger candidate is closer. Looking for 25 in 10, 22,
            // 18, 22 the best goes from 10 to the first 22 and stays there, giving position 1.
            // "Earlier" means earlier visited: a backward search keeps position 3.
            const bool closer =
                modes.match == MatchMode::NextSmaller ? *against_best > 0 : *against_best < 0;
            if (closer) {
                best = position;
                best_value = std::move(*cell);
            }
        }
        if (!best) return std::unexpected(Kind::NA);
        return *best;
    }

    // From here on the data is taken to be sorted as the mode says; nothing checks it, and
    // unsorted data simply gives whatever position the halving reaches.
    const bool ascending = modes.search == SearchMode::Ascending;
    std::uint64_t low = 0;
    std::uint64_t high = count;
    // In sorted data the cells before `low` come before the lookup value, and those from `high` on
    // come after it. The loop ends when the two meet.
    while (low < high) {
        if (auto stop = charge_iteration(context, frame)) return std::unexpected(*stop);
        // Written this way the sum can't overflow. The middle is always below `high`, so every
        // step shrinks the interval.
        const std::uint64_t middle = low + (high - low) / 2;
        GRIDMINT_TRY_BIND(cell, probe(middle));
        GRIDMINT_TRY_BIND(order, criteria::compare_charged(matching, *cell, lookup));
        // Among duplicates the one probed first is returned, not the first or last in the line:
        // five equal cells give position 2.
        if (*order == 0) return middle;
        if (ascending ? *order < 0 : *order > 0)
            low = middle + 1;
        else
            high = middle;
    }
    // Now `low` is where the lookup value would be inserted. For 25 in the ascending 10, 20, 30 it
    // is 2, so the next smaller is at 1 and the next larger at 2. In the descending 30, 20, 10 it
    // is 1, so the next smaller is at 1 and the next larger at 0.
    switch (modes.match) {
        case MatchMode::NextSmaller:
            if (ascending) {
                // Insertion at the very start or end means that there is no neighbour on the
                // wanted side. Leaving the switch then gives #N/A, and it keeps low - 1 from
                // wrapping and `low` from pointing past the data.
                if (low == 0) break;
                return low - 1;
            }
            if (low == count) break;
            return low;
        case MatchMode::NextLarger:
            if (ascending) {
                if (low == count) break;
                return low;
            }
            if (low == 0) break;
            return low - 1;
        default:
            break;
    }
    return std::unexpected(Kind::NA);
}

enum class Orientation : std::uint8_t { Vertical, Horizontal };

std::expected<Orientation, Kind> xlookup_orientation(const LookupSource& lookup,
                                                     const LookupSource& result) {
    const bool one_column = lookup.columns() == 1;
    const bool one_row = lookup.rows() == 1;
    // A single searched cell fits both directions, so the shape of the result decides. A one-row
    // result is returned as a row, and a single-cell result takes this branch too.
    if (one_column && one_row) {
        if (result.rows() == 1) return Orientation::Vertical;
        if (result.columns() == 1) return Orientation::Horizontal;
        return std::unexpected(Kind::Value);
    }
    // The declared sizes must agree exactly: ten searched rows need ten result rows, whether or
    // not they hold values.
    if (one_column && result.rows() == lookup.rows()) return Orientation::Vertical;
    if (one_row && result.columns() == lookup.columns()) return Orientation::Horizontal;
    return std::unexpected(Kind::Value);
}

std::expected<ValueLine, Kind> xlookup_result_line(const EvaluationContext& context,
                                                   const EvaluationFrame& frame,
                                                   const LookupSource& result,
                                                   Orientation orientation,
                                                   std::uint64_t position) {
    // A vertical search picks a row of the result and returns it across all its columns. A
    // position of 3 in a result of 10 rows and 3 columns gives its fourth row, as a line of 1 by
    // 3.
    const bool vertical = orientation == Orientation::Vertical;
    const std::uint64_t size = vertical ? result.columns() : result.rows();
    // Both this check and the charge come before the reserve, so a line that is too long allocates
    // nothing.
    if (size > context.options.limits.max_array_cells) return std::unexpected(array_cells_error);
    // The whole line is charged at once, in addition to what the search has already used.
    if (!charge_function_iterations(frame.work(), context.options.limits, size))
        return std::unexpected(iteration_limit_error);
    ValueLine line;
    line.rows = vertical ? 1 : static_cast<std::uint32_t>(size);
    line.columns = vertical ? static_cast<std::uint32_t>(size) : 1;
    line.values.reserve(size);
    for (std::uint64_t i = 0; i < size; ++i) {
        // A read that fails ends the call, so a partly filled line is not handed out.
        GRIDMINT_TRY_BIND(cell, vertical ? result.at(context, frame, position, i)
                                         : result.at(context, frame, i, position));
        line.values.push_back(std::move(*cell));
    }
    return line;
}

// Gives the fallback and the plain #N/A the same shape as a found line, so the callers need no
// special case.
ValueLine single_line(EvalValue value) {
    return {{std::move(value)}, 1, 1};
}

// Whether a mode argument is left out or a number constant (a sign allowed): evaluating it
// reads and charges nothing, so it may be known before the values it comes after.
bool constant_mode_argument(std::span<const Expr> args, std::size_t position) {
    if (argument_absent(args, position)) return true;
    const Expr* node = &without_parentheses(args[position]);
    // One sign is looked through, with or without parentheses, so -1 and (1) qualify. A second
    // sign or a percentage does not, and is left to the ordinary path.
    if (const auto* unary = node->get_if<expr::Unary>();
        unary && unary->op != UnaryOperator::PostfixPercent)
        node = &without_parentheses(*unary->operand);
    return node->is<expr::NumberLiteral>();
}

// XMATCH in exact mode, first to last or last to first, over a reference to one column or
// row, answered from the line's index; none when it is to be evaluated as written.
std::optional<EvalValue> indexed_xmatch(const EvaluationContext& context,
                                        const EvaluationFrame& frame, const EvalValue& lookup,
                                        std::span<const Expr> args) {
    // The index path reads the modes before the searched values. With anything but constants that
    // would change the order of evaluation and so which error or charge comes first.
    if (!constant_mode_argument(args, 2) || !constant_mode_argument(args, 3)) return std::nullopt;
    // Anything that doesn't yield an area here goes to the ordinary evaluation, which also reports
    // its errors.
    auto area = read_area_of_reference(context, frame, args[1]);
    if (!area) return std::nullopt;
    // The direction follows from the width alone; an area with more than one column and more than
    // one row is rejected just below.
    const bool vertical = width_of(*area) == 1;
    const std::uint64_t count = vertical ? height_of(*area) : width_of(*area);
    // A single cell is read by another path than a line's.
    if ((!vertical && height_of(*area) != 1) || count < 2) return std::nullopt;
    auto modes = modes_of(context, frame, args, 2);
    // A bad mode is not reported here. Returning none lets xmatch find it again after its own
    // earlier checks, so that the errors keep their order.
    if (!modes || modes->match != MatchMode::Exact ||
        (modes->search != SearchMode::Forward && modes->search != SearchMode::Backward))
        return std::nullopt;
    auto position =
        indexed_xmatch_search(context, frame, lookup, first_line_of(*area, vertical, count),
                              modes->search == SearchMode::Backward);
    if (!position) return std::nullopt;
    // The outer optional says whether the index could answer, the inner result whether it found
    // the value. Not found is an answer too and must not start a scan.
    if (!*position) return EvalValue::error(position->error());
    return EvalValue::number(static_cast<double>(**position + 1));
}

}  // namespace

EvalValue lookup_value_in_range(const EvaluationContext& context, const EvaluationFrame& frame,
                                std::span<const Expr> args, bool vertical) {
    // The lookup value, the table, the index and the flag are evaluated in this order, and the
    // first error met is the result.
    EvalValue lookup = evaluate_scalar(context, frame, args[0]).value;
    if (lookup.is_error()) return lookup;
    auto table = lookup_source(context, frame, args[1]);
    if (!table) return EvalValue::error(table.error());
    auto index_number = evaluate_number(context, frame, args[2]);
    if (!index_number) return EvalValue::error(index_number.error());
    const double index = std::trunc(index_number->value);
    const double extent = static_cast<double>(vertical ? table->columns() : table->rows());
    // Checked before the search, so an index outside the table gives #REF! even when the lookup
    // value is missing. The index was truncated, so 2.9 reads column 2; a NaN fails the negated
    // test.
    if (!(index >= 1 && index <= extent)) return EvalValue::error(Kind::Ref);
    // Leaving out the fourth argument means an approximate match, which relies on ascending data.
    bool approximate = true;
    if (!argument_absent(args, 3)) {
        auto logical = runtime::coerce_to_logical(evaluate_scalar(context, frame, args[3]).value);
        if (!logical) return EvalValue::error(logical.error());
        approximate = *logical;
    }
    auto position = match_in_first_line(context, frame, lookup, *table, vertical, approximate);
    if (!position) return EvalValue::error(position.error());
    // The index counts from 1 and the table's cells from 0; the range check above rules out an
    // underflow.
    const auto offset = static_cast<std::uint64_t>(index) - 1;
    // The position found runs along the searched line and the offset across it, so the two change
    // places between the directions.
    auto cell = vertical ? table->at(context, frame, *position, offset)
                         : table->at(context, frame, offset, *position);
    if (!cell) return EvalValue::error(cell.error());
    return std::move(*cell);
}

EvalValue lookup_vector(const EvaluationContext& context, const EvaluationFrame& frame,
                        std::span<const Expr> args) {
    EvalValue lookup = evaluate_scalar(context, frame, args[0]).value;
    if (lookup.is_error()) return lookup;
    auto searched = evaluate_argument(context, frame, args[1]);
    if (!searched) return EvalValue::error(searched.error());
    // Stays empty in the two-argument form, where one array is both searched and answered from.
    std::optional<ArgumentValues> results;
    if (args.size() == 3) {
        auto values = evaluate_argument(context, frame, args[2]);
        if (!values) return EvalValue::error(values.error());
        results = std::move(*values);
    }
    const std::uint64_t iterations = context.options.limits.max_function_iterations;
    const ArgumentValues& s = *searched;
    if (results) {
        // Only the lengths have to agree, so a row may be searched and a column answer. Anything
        // wider than a vector on either side gives #N/A.
        auto length = vector_length(s);
        auto result_length = vector_length(*results);
        if (!length || !result_length || *length != *result_length)
            return EvalValue::error(Kind::NA);
        // A test of the budget only: the passes themselves are not charged.
        if (iterations / 2 < *length) return EvalValue::error(iteration_limit_error);
        // The reader returns a reference into the evaluated values, so neither pass copies them.
        auto position = lookup_position(
            lookup, *length, [&](std::size_t i) -> const EvalValue& { return s.values[i]; });
        if (!position) return EvalValue::error(position.error());
        return results->values[*position];
    }
    // Array form: a wide array is searched along its first row and answers from its last
    // row; any other along its first column, answering from its last column.
    const bool by_row = s.rows < s.columns;
    // A square array is not wider than it is tall, so it is searched along its first column.
    const std::size_t length = by_row ? s.columns : s.rows;
    // lookup_position may go over the values twice. Halving the limit avoids doubling the length,
    // which could overflow: a limit of 1000 allows 500 values.
    if (iterations / 2 < length) return EvalValue::error(iteration_limit_error);
    auto at = [&](std::size_t i) -> const EvalValue& {
        // Values are stored row by row, so the first column is reached in steps of one row's
        // width.
        return by_row ? s.values[i] : s.values[i * s.columns];
    };
    auto position = lookup_position(lookup, length, at);
    if (!position) return EvalValue::error(position.error());
    // With 3 rows, 5 columns and position 2 this reads index 2 * 5 + 2 = 12, the last row's third
    // value.
    if (by_row) return s.values[std::size_t{s.rows - 1} * s.columns + *position];
    // With 4 rows, 3 columns and position 1 this reads index 1 * 3 + 2 = 5, the last value of the
    // second row.
    return s.values[*position * s.columns + (s.columns - 1)];
}

std::expected<ValueLine, Kind> xlookup(const EvaluationContext& context,
                                       const EvaluationFrame& frame, std::span<const Expr> args) {
    EvalValue lookup = evaluate_scalar(context, frame, args[0]).value;
    // Leaves before the search, so a lookup value that is itself #N/A does not bring in the
    // fallback argument.
    if (lookup.is_error()) return std::unexpected(lookup.as_error());
    GRIDMINT_TRY_BIND(searched, lookup_source(context, frame, args[1]));
    GRIDMINT_TRY_BIND(result, lookup_source(context, frame, args[2]));
    // Read before the shapes are compared, so a bad mode is reported ahead of areas that don't fit
    // together.
    GRIDMINT_TRY_BIND(modes, modes_of(context, frame, args, 4));
    GRIDMINT_TRY_BIND(orientation, xlookup_orientation(*searched, *result));
    const bool vertical = *orientation == Orientation::Vertical;
    // A whole column counts to its last stored row; an array, its elements.
    auto used_rows = [&](const LookupSource& source) {
        return source.area ? effective_row_count(context, *source.area) : source.rows();
    };
    // Taking the larger of the two keeps rows in play that are in use in only one of the areas. A
    // horizontal search covers the declared width.
    const std::uint64_t count =
        vertical ? std::max(used_rows(*searched), used_rows(*result)) : searched->columns();
    // Tested ahead of the cell limit, so a count that needs more than 32 bits gives #NUM! and not
    // the limit error.
    if (count >= (std::uint64_t{1} << 32)) return std::unexpected(Kind::Num);
    if (count > context.options.limits.max_array_cells) return std::unexpected(array_cells_error);
    IndexedSearch indexed;
    // The index is tried only for a reference searched exactly from either end. Every other
    // combination leaves `indexed` empty and is scanned or bisected.
    if (searched->area && modes->match == MatchMode::Exact &&
        (modes->search == SearchMode::Forward || modes->search == SearchMode::Backward))
        indexed = indexed_xlookup_search(context, frame, lookup,
                                         first_line_of(*searched->area, vertical, count),
                                         modes->search == SearchMode::Backward);
    auto position =
        indexed ? *indexed
                : search_positions(context, frame, lookup, count, *modes, [&](std::uint64_t p) {
                      return vertical ? searched->at(context, frame, p, 0)
                                      : searched->at(context, frame, 0, p);
                  });
    if (position) return xlookup_result_line(context, frame, *result, *orientation, *position);
    // Only "not found" may lead to the fallback. A spent budget or a cell that failed must show as
    // itself.
    if (position.error() != Kind::NA) return std::unexpected(position.error());
    if (argument_absent(args, 3)) return single_line(EvalValue::error(Kind::NA));
    // The fallback is evaluated only at this point, so it costs nothing when the value is found.
    // An error it gives becomes the value of the single cell.
    return single_line(evaluate_scalar(context, frame, args[3]).value);
}

EvalValue xmatch(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args) {
    EvalValue lookup = evaluate_scalar(context, frame, args[0]).value;
    if (lookup.is_error()) return lookup;
    // Tried before the searched argument is evaluated, so a successful answer avoids building the
    // whole array.
    if (auto indexed = indexed_xmatch(context, frame, lookup, args)) return std::move(*indexed);
    auto values = evaluate_argument(context, frame, args[1]);
    if (!values) return EvalValue::error(values.error());
    // Widened before multiplying, so the product of the two sizes can't overflow 32 bits.
    const std::uint64_t size = std::uint64_t{values->rows} * values->columns;
    // Charges the array for the check below; search_positions makes its own charges for the steps
    // it takes.
    if (!charge_function_iterations(frame.work(), context.options.limits, size))
        return EvalValue::error(iteration_limit_error);
    for (const EvalValue& v : values->values) {
        if (frame.cancellation()) return EvalValue::error(iteration_limit_error);
        // A fatal error anywhere in the array is the result, even when the search would have
        // stopped before it. Other errors are left for the search to judge.
        if (v.is_error() && is_fatal_error(v.as_error())) return v;
    }
    // Tested after the fatal errors, so one of those is reported ahead of a wrong shape.
    if (values->rows != 1 && values->columns != 1) return EvalValue::error(Kind::Value);
    auto modes = modes_of(context, frame, args, 2);
    if (!modes) return EvalValue::error(modes.error());
    // The callback returns a copy of the element, so the search may move from the value it gets
    // without damaging the array.
    auto position = search_positions(
        context, frame, lookup, size, *modes,
        [&](std::uint64_t p) -> std::expected<EvalValue, Kind> { return values->values[p]; });
    if (!position) return EvalValue::error(position.error());
    return EvalValue::number(static_cast<double>(*position + 1));
}

}  // namespace gridmint::calculation::functions
