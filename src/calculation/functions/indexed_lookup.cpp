#include "calculation/functions/indexed_lookup.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// The index of the line, then the poll that the scan's first read would make (a line of
// no cells has no read). Null: scan.
std::expected<LineIndex*, Kind> index_of(const EvaluationContext& context,
                                         const EvaluationFrame& frame, const LookupLine& line) {
    if (line.count == 0) return nullptr;
    auto index = lookup_line_index(context, frame.cancellation, line);
    if (index && *index != nullptr && frame.cancellation())
        return std::unexpected(iteration_limit_error);
    return index;
}

// The index of the line and its cells equal to `lookup` by the formula comparison (an
// `exact` lookup leaving out blanks, see LineIndex::equal_cells), for the searches of
// VLOOKUP, HLOOKUP, XLOOKUP and XMATCH. None: scan.
struct EqualCells {
    LineIndex* index = nullptr;
    PositionSpan equal;
};

std::optional<std::expected<EqualCells, Kind>> equal_cells_of(const EvaluationContext& context,
                                                              const EvaluationFrame& frame,
                                                              const EvalValue& lookup,
                                                              const LookupLine& line, bool exact) {
    GRIDMINT_TRY_BIND(index, index_of(context, frame, line));
    if (*index == nullptr) return std::nullopt;
    auto equal = (*index)->equal_cells(lookup, exact);
    if (!equal) return std::nullopt;
    return EqualCells{*index, *equal};
}

using Charges = std::optional<std::uint64_t>;  // none: beyond 64 bits

Charges add(Charges a, Charges b) {
    std::uint64_t sum = 0;
    if (!a || !b || __builtin_add_overflow(*a, *b, &sum)) return std::nullopt;
    return sum;
}

Charges multiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

bool exceeds(Charges charges, std::uint64_t room) {
    return !charges || *charges > room;
}

std::uint64_t room_of(std::uint64_t limit, std::uint64_t counted) {
    return limit > counted ? limit - counted : 0;
}

// How a scan meets its cells: fetched one by one (the cell budget charged per visit), or
// already read into values.
enum class Visit : std::uint8_t { Fetch, Read };

// The fetches left to a scan.
std::uint64_t cell_room_of(const EvaluationContext& context, const EvaluationFrame& frame,
                           Visit visit) {
    if (visit == Visit::Read) return UINT64_MAX;
    return room_of(context.options.limits.max_array_cells, frame.work().fetched_cells);
}

// Whether a scan of `visits` cells that charges `iterations` stays within both limits.
bool completes(const EvaluationContext& context, const EvaluationFrame& frame, std::uint64_t visits,
               Charges iterations, Visit visit = Visit::Fetch) {
    const CalculationLimits& limits = context.options.limits;
    const EvaluationCounters& counters = frame.work();
    return visits <= cell_room_of(context, frame, visit) &&
           !exceeds(iterations,
                    room_of(limits.max_function_iterations, counters.function_iterations));
}

// The counters a scan of `visits` positions leaves, applied, and the resource-limit error
// it stops with, if any. Per position the scan polls, then (`step_first`: XLOOKUP) counts
// one function iteration, fetches the cell (the cell budget; not for Visit::Read), makes
// one charge `whole(j)` and counts any further iterations one by one (MATCH's pattern
// loop); `before(k)` is the iterations of the first k positions, all parts together. A
// charge that does not fit leaves the counter as it was; a step stops it at the limit.
// `stopped_at`, when given, receives the position a limit stopped the scan at.
template <class Before, class Whole>
std::optional<Kind> settle_scan(const EvaluationContext& context, const EvaluationFrame& frame,
                                std::uint64_t visits, bool step_first, Before before, Whole whole,
                                Visit visit = Visit::Fetch, std::uint64_t* stopped_at = nullptr) {
    EvaluationCounters& counters = frame.work();
    const std::uint64_t cell_room = cell_room_of(context, frame, visit);
    const std::uint64_t room =
        room_of(context.options.limits.max_function_iterations, counters.function_iterations);
    const Charges total = before(visits);
    if (completes(context, frame, visits, total, visit)) {
        if (visit == Visit::Fetch) counters.fetched_cells += visits;
        counters.function_iterations += *total;
        return std::nullopt;
    }
    // The first position whose iterations do not fit (charges only grow with positions):
    // bracketed by galloping out from where an even spread of the charges puts it, then
    // bisected.
    auto over_after = [&](std::uint64_t position) { return exceeds(before(position + 1), room); };
    std::uint64_t low = 0;
    std::uint64_t high = visits;
    if (total && *total > 0 && visits > 0) {
        const auto guess =
            static_cast<std::uint64_t>(static_cast<double>(visits) *
                                       (static_cast<double>(room) / static_cast<double>(*total)));
        std::uint64_t probe = std::min(guess, visits - 1);
        if (over_after(probe)) {
            high = probe;
            for (std::uint64_t step = 1; high > 0; step *= 2) {
                probe = high > step ? high - step : 0;
                if (!over_after(probe)) {
                    low = probe + 1;
                    break;
                }
                high = probe;
            }
        } else {
            low = probe + 1;
            for (std::uint64_t step = 1; low < visits; step *= 2) {
                probe = std::min(low + step - 1, visits - 1);
                if (over_after(probe)) {
                    high = probe;
                    break;
                }
                low = probe + 1;
            }
        }
    }
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (over_after(middle))
            high = middle;
        else
            low = middle + 1;
    }
    const std::uint64_t stopped = low;
    if (stopped_at != nullptr) *stopped_at = stopped;
    const std::uint64_t pre = step_first ? 1 : 0;
    if (stopped < visits) {
        const std::uint64_t spent = *before(stopped);
        const std::uint64_t fetched = visit == Visit::Fetch ? stopped : 0;
        if (step_first && spent + 1 > room && stopped <= cell_room) {
            counters.fetched_cells += fetched;
            counters.function_iterations += spent;
            return iteration_limit_error;
        }
        if (stopped < cell_room) {
            counters.fetched_cells += visit == Visit::Fetch ? fetched + 1 : 0;
            counters.function_iterations +=
                exceeds(add(spent + pre, whole(stopped)), room) ? spent + pre : room;
            return iteration_limit_error;
        }
    }
    // The fetch at position cell_room is refused: every charge before it fits.
    counters.function_iterations += *before(cell_room) + pre;
    counters.fetched_cells += cell_room;
    return array_cells_error;
}

// What criteria::compare_charged charges for comparing each cell of `tally` with `lookup`:
// both lengths for two texts, the text's for a text and a blank.
Charges comparison_charges(const CellTally& tally, const EvalValue& lookup) {
    if (lookup.is_blank()) return tally.text_bytes;
    if (!lookup.is_text()) return 0;
    auto lookups = multiply(tally.nonempty_texts + tally.empty_or_blank, lookup.as_text().size());
    return add(tally.text_bytes, lookups);
}

// The answer at `position` (no_position: not found): the error of an error cell, else the
// position.
std::expected<std::uint64_t, Kind> answer(std::uint32_t position, std::uint32_t error_position,
                                          Kind error) {
    if (position == no_position) return std::unexpected(Kind::NA);
    if (position == error_position) return std::unexpected(error);
    return position;
}

}  // namespace

LookupLine first_line_of(const runtime::SheetArea& area, bool vertical, std::uint64_t count) {
    const auto& r = area.range;
    const auto cells = count > UINT32_MAX ? 0u : static_cast<std::uint32_t>(count);
    if (vertical) return {area.sheet, r.start_column, r.start_row, cells, true};
    return {area.sheet, r.start_row, r.start_column, cells, false};
}

IndexedSearch indexed_first_line_search(const EvaluationContext& context,
                                        const EvaluationFrame& frame, const EvalValue& lookup,
                                        const LookupLine& line, bool approximate) {
    auto cells = equal_cells_of(context, frame, lookup, line, !approximate);
    if (!cells) return std::nullopt;
    if (!*cells) return std::unexpected(cells->error());
    const PositionSpan& errors = (*cells)->index->error_cells();
    const std::uint32_t stop = std::min((*cells)->equal.first, errors.first);
    if (stop == no_position && approximate) return std::nullopt;
    const std::uint64_t visits = stop == no_position ? line.count : std::uint64_t{stop} + 1;
    // compare_values charges nothing: the pass costs its cell reads only.
    auto none = [](std::uint64_t) -> Charges { return 0; };
    if (auto limit = settle_scan(context, frame, visits, false, none, none))
        return std::unexpected(*limit);
    return answer(stop, errors.first, (*cells)->index->first_error());
}

namespace {

// The search of XLOOKUP and XMATCH in exact mode for the cells `equal` of the index, first
// to last or last to first: per position one function iteration, then the comparison's
// charges; an error cell met before a match ends it with its error.
IndexedSearch search_equal_cells(const EvaluationContext& context, const EvaluationFrame& frame,
                                 const EvalValue& lookup, const LookupLine& line,
                                 const LineIndex& found, const PositionSpan& equal, bool backward,
                                 Visit visit) {
    const PositionSpan& errors = found.error_cells();
    std::uint32_t stop = no_position;
    std::uint64_t visits = line.count;
    if (!backward) {
        stop = std::min(equal.first, errors.first);
        if (stop != no_position) visits = std::uint64_t{stop} + 1;
    } else {
        // no_position is the largest position: leave out the side that has none.
        stop = equal.empty()    ? errors.last
               : errors.empty() ? equal.last
                                : std::max(equal.last, errors.last);
        if (stop != no_position) visits = line.count - stop;
    }
    // The k-th probe in search order reads position k or count - 1 - k.
    auto probed = [&](std::uint64_t begin, std::uint64_t end) {
        if (!backward)
            return found.tally(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
        return found.tally(static_cast<std::uint32_t>(line.count - end),
                           static_cast<std::uint32_t>(line.count - begin));
    };
    auto before = [&](std::uint64_t k) { return add(k, comparison_charges(probed(0, k), lookup)); };
    auto whole = [&](std::uint64_t k) { return comparison_charges(probed(k, k + 1), lookup); };
    if (auto limit = settle_scan(context, frame, visits, true, before, whole, visit))
        return std::unexpected(*limit);
    return answer(stop, backward ? errors.last : errors.first,
                  backward ? found.last_error() : found.first_error());
}

}  // namespace

IndexedSearch indexed_xlookup_search(const EvaluationContext& context, const EvaluationFrame& frame,
                                     const EvalValue& lookup, const LookupLine& line,
                                     bool backward) {
    auto cells = equal_cells_of(context, frame, lookup, line, true);
    if (!cells) return std::nullopt;
    if (!*cells) return std::unexpected(cells->error());
    return search_equal_cells(context, frame, lookup, line, *(*cells)->index, (*cells)->equal,
                              backward, Visit::Fetch);
}

IndexedSearch indexed_xmatch_search(const EvaluationContext& context, const EvaluationFrame& frame,
                                    const EvalValue& lookup, const LookupLine& line,
                                    bool backward) {
    auto cells = equal_cells_of(context, frame, lookup, line, true);
    if (!cells) return std::nullopt;
    if (!*cells) return std::unexpected(cells->error());
    // The read of the values, whose polls the one above stands for; a cell budget it would
    // exhaust part-way is left to the read itself.
    EvaluationCounters& counters = frame.work();
    const CalculationLimits& limits = context.options.limits;
    if (line.count > room_of(limits.max_array_cells, counters.fetched_cells)) return std::nullopt;
    counters.fetched_cells += line.count;
    if (!charge_function_iterations(counters, limits, line.count))
        return std::unexpected(iteration_limit_error);
    if (auto fatal = (*cells)->index->first_fatal_error()) return std::unexpected(*fatal);
    return search_equal_cells(context, frame, lookup, line, *(*cells)->index, (*cells)->equal,
                              backward, Visit::Read);
}

IndexedSearch indexed_match_search(const EvaluationContext& context, const EvaluationFrame& frame,
                                   const EvalValue& lookup, const LookupLine& line) {
    GRIDMINT_TRY_BIND(index, index_of(context, frame, line));
    if (*index == nullptr) return std::nullopt;
    LineIndex& found = **index;
    auto match = found.first_criterion_match(lookup);
    if (!match) return std::nullopt;
    const std::uint64_t visits = *match == no_position ? line.count : std::uint64_t{*match} + 1;
    // A text pattern charges the length of every text it tests and then the steps of its
    // loop; a number or a logical compares without reading texts and charges nothing.
    const bool charges_texts = lookup.is_text();
    auto bytes = [&](std::uint64_t begin, std::uint64_t end) -> Charges {
        if (!charges_texts) return 0;
        return found.tally(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end))
            .text_bytes;
    };
    auto whole = [&](std::uint64_t k) { return bytes(k, k + 1); };
    auto before = [&](std::uint64_t k) { return bytes(0, k); };
    if (!lookup.is_text()) {
        if (auto limit = settle_scan(context, frame, visits, false, before, whole))
            return std::unexpected(*limit);
        return answer(*match, no_position, Kind::NA);
    }
    // The steps of the whole scan come cheaply from the index; a scan stopped part-way
    // needs them over any run of positions.
    const Charges total =
        add(bytes(0, visits), found.pattern_steps(lookup, *match, frame.cancellation));
    if (!total) return std::nullopt;
    std::optional<PatternStepsBefore> steps_before;
    if (!completes(context, frame, visits, total)) {
        steps_before = found.pattern_steps_before(lookup, frame.cancellation);
        if (!steps_before) return std::nullopt;
    }
    auto text_before = [&](std::uint64_t k) -> Charges {
        if (k == visits) return total;
        return add(bytes(0, k), (*steps_before)(static_cast<std::uint32_t>(k)));
    };
    if (auto limit = settle_scan(context, frame, visits, false, text_before, whole))
        return std::unexpected(*limit);
    return answer(*match, no_position, Kind::NA);
}

std::optional<std::expected<IndexedCriterion, Kind>> indexed_criterion(
    const EvaluationContext& context, const EvaluationFrame& frame, const runtime::SheetArea& range,
    std::uint64_t rows, std::uint64_t columns, const criteria::Criterion& criterion) {
    if (rows == 0 || columns == 0) return std::nullopt;
    if (columns != 1 && rows != 1) return std::nullopt;
    const bool vertical = columns == 1;
    const auto line = first_line_of(range, vertical, vertical ? rows : columns);
    GRIDMINT_TRY_BIND(index, index_of(context, frame, line));
    if (*index == nullptr) return std::nullopt;
    auto cells = (*index)->criterion_cells(criterion);
    if (!cells) return std::nullopt;
    return IndexedCriterion{*index, line, std::move(*cells), &criterion};
}

std::optional<std::optional<Kind>> settle_criterion_scan(const EvaluationContext& context,
                                                         const EvaluationFrame& frame,
                                                         const IndexedCriterion& indexed,
                                                         std::uint64_t end, bool reads_values) {
    using Tested = CriterionCells::Charges;
    LineIndex& found = *indexed.index;
    auto value_reads = [&](std::uint64_t k) {
        return reads_values ? indexed.cells.count_before(static_cast<std::uint32_t>(k)) : 0;
    };
    // Only the iteration budget may stop the scan part-way: the reads must all fit.
    const std::uint64_t reads = end + value_reads(end);
    if (reads > cell_room_of(context, frame, Visit::Fetch)) return std::nullopt;

    // Per cell the fetch, then the length of a text tested (an ordering of texts: with the
    // operand's, as one charge), then a text pattern's steps.
    const Tested tested = indexed.cells.charges;
    auto bytes = [&](std::uint64_t begin, std::uint64_t stop) -> Charges {
        if (tested == Tested::None) return 0;
        const CellTally tally =
            found.tally(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(stop));
        if (tested != Tested::OrderedText) return tally.text_bytes;
        return add(tally.text_bytes, multiply(tally.nonempty_texts, indexed.cells.operand_bytes));
    };
    auto whole = [&](std::uint64_t k) { return bytes(k, k + 1); };
    std::optional<Kind> limit;
    std::uint64_t stopped = end;
    if (tested == Tested::WildcardSteps) {
        // The steps are counted over the whole line only: a scan that stops before its end
        // runs as a scan.
        const Charges total = add(bytes(0, end), indexed.cells.steps);
        if (end != indexed.line.count || !completes(context, frame, end, total))
            return std::nullopt;
        frame.work().fetched_cells += end;
        frame.work().function_iterations += *total;
    } else if (tested != Tested::TextBytesAndSteps) {
        auto before = [&](std::uint64_t k) { return bytes(0, k); };
        limit = settle_scan(context, frame, end, false, before, whole, Visit::Fetch, &stopped);
    } else {
        const auto& pattern = std::get<criteria::TextPattern>(indexed.criterion->operand());
        // The steps of the whole line come cheaply from the index; a scan stopped part-way
        // needs them over any run of positions.
        Charges total;
        if (end == indexed.line.count) {
            total = add(bytes(0, end), found.pattern_steps_over_all(pattern, frame.cancellation));
            if (!total) return std::nullopt;
        }
        std::optional<PatternStepsBefore> steps_before;
        if (!total || !completes(context, frame, end, total)) {
            steps_before = found.pattern_steps_before(pattern, frame.cancellation);
            if (!steps_before) return std::nullopt;
        }
        auto before = [&](std::uint64_t k) -> Charges {
            if (k == indexed.line.count && total) return total;
            return add(bytes(0, k), (*steps_before)(static_cast<std::uint32_t>(k)));
        };
        limit = settle_scan(context, frame, end, false, before, whole, Visit::Fetch, &stopped);
    }
    // The value cells read where the criterion held, before the scan ended.
    frame.work().fetched_cells += value_reads(stopped);
    return limit;
}

namespace {

// The criterion of `all` with the fewest cells among the first `count`.
std::size_t fewest_cells(std::span<const IndexedCriterion> all, std::size_t count) {
    std::size_t fewest = 0;
    for (std::size_t k = 1; k < count; ++k)
        if (all[k].cells.count() < all[fewest].cells.count()) fewest = k;
    return fewest;
}

// Whether positions asked in ascending order are among a criterion's cells, its two lists
// walked forward from where the last question left them: a walk over all the positions of
// another criterion reads each list once, in order, where a search per position went
// through the whole list each time. A far step gallops, then searches what it jumped.
class AscendingMembership {
public:
    explicit AscendingMembership(const CriterionCells& cells)
        : first_(cells.first), second_(cells.second) {}

    bool contains(std::uint32_t position) {
        return reaches(first_, first_at_, position) || reaches(second_, second_at_, position);
    }

private:
    // Moves `at` to the first place of `list` holding `position` or more; whether it holds
    // `position`. Every place before `at` holds less than any position asked from now on.
    static bool reaches(std::span<const std::uint32_t> list, std::size_t& at,
                        std::uint32_t position) {
        const std::size_t size = list.size();
        if (at < size && list[at] < position) {
            std::size_t below = at;  // holds less than `position`
            std::size_t step = 1;
            std::size_t probe = at + 1;
            while (probe < size && list[probe] < position) {
                below = probe;
                step *= 2;
                probe = below + step;
            }
            const auto begin = list.begin() + static_cast<std::ptrdiff_t>(below + 1);
            const auto stop = list.begin() + static_cast<std::ptrdiff_t>(std::min(probe, size));
            at = static_cast<std::size_t>(std::lower_bound(begin, stop, position) - list.begin());
        }
        return at < size && list[at] == position;
    }

    std::span<const std::uint32_t> first_;
    std::span<const std::uint32_t> second_;
    std::size_t first_at_ = 0;
    std::size_t second_at_ = 0;
};

// Visits the positions below `end` where the first `count` criteria of `all` hold, in
// ascending order.
template <class Visit>
void for_each_position_meeting(std::span<const IndexedCriterion> all, std::size_t count,
                               std::uint64_t end, Visit visit) {
    const std::size_t walked = fewest_cells(all, count);
    std::vector<AscendingMembership> others;
    others.reserve(count);
    for (std::size_t k = 0; k < count; ++k)
        if (k != walked) others.emplace_back(all[k].cells);
    for_each_matched_position(all[walked].cells, [&](std::uint32_t position) {
        if (position >= end) return false;
        for (AscendingMembership& other : others)
            if (!other.contains(position)) return true;
        visit(position);
        return true;
    });
}

// What testing the cell at `position` charges for the indexed criterion: from the line's
// tallies for the charges of lengths, from the pattern loop run on the cell's text (on its
// own counters) for a text pattern.
Charges test_charges(const EvaluationContext& context, const IndexedCriterion& indexed,
                     RangeCellReader& reader, std::uint32_t position) {
    using Tested = CriterionCells::Charges;
    const CellTally tally = indexed.index->tally(position, position + 1);
    switch (indexed.cells.charges) {
        case Tested::None:
            return 0;
        case Tested::TextBytes:
            return tally.text_bytes;
        case Tested::OrderedText:
            return add(tally.text_bytes,
                       multiply(tally.nonempty_texts, indexed.cells.operand_bytes));
        default:
            break;
    }
    if (tally.nonempty_texts == 0) return 0;
    EvaluationCounters counters;
    CalculationLimits unbounded;
    unbounded.max_function_iterations = UINT64_MAX;
    unbounded.max_calculation_work = UINT64_MAX;
    criteria::MatchingContext matching{counters, CancellationCheck::never(), unbounded,
                                       context.workbook->date_system()};
    const CellKey key = indexed.line.cell(position);
    if (!indexed.criterion->matches(matching, reader.read(key.row, key.column, false).value))
        return std::nullopt;
    return counters.function_iterations;
}

}  // namespace

std::vector<std::uint32_t> positions_meeting_all(std::span<const IndexedCriterion> all,
                                                 std::uint64_t end) {
    std::vector<std::uint32_t> positions;
    for_each_position_meeting(all, all.size(), end,
                              [&](std::uint32_t position) { positions.push_back(position); });
    return positions;
}

bool settle_criteria_scan(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const IndexedCriterion> all, std::uint64_t end) {
    auto first = settle_criterion_scan(context, frame, all.front(), end, false);
    if (!first || *first) return false;
    EvaluationCounters& counters = frame.work();
    const CalculationLimits& limits = context.options.limits;
    for (std::size_t k = 1; k < all.size(); ++k) {
        const IndexedCriterion& tested = all[k];
        // A line without texts charges nothing beyond the reads, whatever the criterion.
        const CellTally texts = tested.index->tally(0, static_cast<std::uint32_t>(end));
        const bool charges = tested.cells.charges != CriterionCells::Charges::None &&
                             (texts.text_bytes != 0 || texts.nonempty_texts != 0);
        RangeCellReader reader(context, tested.line.sheet);
        std::uint64_t reads = 0;
        Charges iterations = 0;
        if (k == 1 && !charges) {
            reads = all.front().cells.count_before(static_cast<std::uint32_t>(end));
        } else {
            for_each_position_meeting(all, k, end, [&](std::uint32_t position) {
                ++reads;
                if (charges)
                    iterations = add(iterations, test_charges(context, tested, reader, position));
            });
        }
        if (reads > cell_room_of(context, frame, Visit::Fetch)) return false;
        counters.fetched_cells += reads;
        if (!iterations || !charge_function_iterations(counters, limits, *iterations)) return false;
    }
    return true;
}

}  // namespace gridmint::calculation::functions
