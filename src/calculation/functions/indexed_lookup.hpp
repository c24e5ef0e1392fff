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
#include <span>
#include <vector>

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

// The other criteria of a call whose first criteria range `indexed` answers, tested only
// where the first criterion holds, in ascending position, each read and test charged as
// the scan charges it: `visit(position)` sees each position where every criterion holds
// and returns false to stop there. `range_at(k)` and `criterion_at(k)` give pair k of
// `count`. Unexpected: the limit a read or a test met.
template <class RangeAt, class CriterionAt, class Visit>
std::expected<void, CalculationErrorKind> test_other_criteria(
    const EvaluationContext& context, const EvaluationFrame& frame, const IndexedCriterion& indexed,
    std::size_t count, RangeAt range_at, CriterionAt criterion_at, Visit visit) {
    auto matching = matching_context(context, frame);
    std::vector<RangeCellReader> readers;
    readers.reserve(count);
    for (std::size_t k = 1; k < count; ++k) readers.emplace_back(context, range_at(k).sheet);
    std::optional<CalculationErrorKind> failure;
    for_each_matched_position(indexed.cells, [&](std::uint32_t position) {
        for (std::size_t k = 1; k < count; ++k) {
            const CellKey key = value_cell_at(range_at(k), indexed, position);
            auto value = fetch_cell(context, frame, readers[k - 1], key.row, key.column);
            if (!value) {
                failure = value.error();
                return false;
            }
            auto matched = criterion_at(k).matches(matching, *value);
            if (!matched) {
                failure = matched.error();
                return false;
            }
            if (!*matched) return true;
        }
        return visit(position);
    });
    if (failure) return std::unexpected(*failure);
    return {};
}

// Puts back the counters a scan's replacement charged when it gives the call back to the
// scan: the scan then charges them again and stops where a limit stops it.
class CountersKept {
public:
    explicit CountersKept(const EvaluationFrame& frame) : frame_(frame), kept_(frame.work()) {}
    void put_back() const { frame_.work() = kept_; }

private:
    const EvaluationFrame& frame_;
    EvaluationCounters kept_;
};

// The criteria of pairs 0 to `count` - 1 answered by their lines' indexes (indexed_criterion),
// in order up to the first that is not. Unexpected: the build of an index was stopped.
template <class RangeAt, class CriterionAt>
std::expected<std::vector<IndexedCriterion>, CalculationErrorKind> leading_indexed_criteria(
    const EvaluationContext& context, const EvaluationFrame& frame, std::size_t count,
    std::uint64_t rows, std::uint64_t columns, RangeAt range_at, CriterionAt criterion_at) {
    std::vector<IndexedCriterion> indexed;
    indexed.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        auto one = indexed_criterion(context, frame, range_at(k), rows, columns, criterion_at(k));
        if (!one) break;
        if (!*one) return std::unexpected(one->error());
        indexed.push_back(std::move(**one));
    }
    return indexed;
}

// The positions below `end` where every criterion of `all` holds, in ascending order: the
// criterion with the fewest cells is walked and the others' cells looked up.
std::vector<std::uint32_t> positions_meeting_all(std::span<const IndexedCriterion> all,
                                                 std::uint64_t end);

// Charges what the scan's reads and tests of the criteria cells at positions [0, end)
// charge when every criterion of `all` is indexed: criterion 0 at every position,
// criterion k where criteria 0 to k - 1 hold. False when a limit would stop the scan
// part-way: the caller puts the counters back (CountersKept) and scans.
bool settle_criteria_scan(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const IndexedCriterion> all, std::uint64_t end);

// The value cells a search for the first error among them reads, kept for the visit after
// it while they are few: once the value column outgrows the caches, reading a cell again
// costs what the first read did. A call over more cells reads them again rather than hold a
// copy of a long column.
class KeptReads {
public:
    static constexpr std::size_t most = 4096;

    KeptReads(std::uint64_t count, bool with_exact)
        : kept_(count <= most), exact_(kept_ && with_exact) {
        if (kept_) reads_.reserve(static_cast<std::size_t>(count));
    }
    // Whether the visit takes the reads from here; the read the search makes (with the
    // exact decimal the visit wants when it is kept).
    bool kept() const noexcept { return kept_; }
    bool exact() const noexcept { return exact_; }
    void keep(CellResult&& read) {
        if (kept_) reads_.push_back(std::move(read));
    }
    const CellResult& at(std::size_t i) const { return reads_[i]; }

private:
    bool kept_;
    bool exact_;
    std::vector<CellResult> reads_;
};

// The conditional aggregates' scan over criteria ranges of one column or row with their
// value range: the value cells where every criterion holds, read in order up to the first
// error cell among them, which is the answer. `visit` sees the others. The
// first range's index answers where its criterion holds; further criteria are tested at
// those positions only (test_other_criteria). None means "scan" (and `visit` has seen
// nothing); an error value is the answer; otherwise the answer is what `visit` made.
// `visit(read, key)` gets the cell as RangeCellReader reads it, with its exact decimal when
// `with_exact`: the one read a sum needs, where the value and then the decimal were looked
// up apart.
template <class Visit>
std::optional<std::optional<EvalValue>> indexed_conditional_values(
    const EvaluationContext& context, const EvaluationFrame& frame,
    std::span<const CriteriaPair> pairs, const runtime::SheetArea& values, std::uint64_t rows,
    std::uint64_t columns, bool with_exact, Visit visit) {
    if (pairs.empty()) return std::nullopt;
    auto leading = leading_indexed_criteria(
        context, frame, pairs.size(), rows, columns,
        [&](std::size_t k) -> const runtime::SheetArea& { return pairs[k].range; },
        [&](std::size_t k) -> const criteria::Criterion& { return pairs[k].criterion; });
    if (!leading) return std::optional<EvalValue>(EvalValue::error(leading.error()));
    if (leading->empty()) return std::nullopt;
    RangeCellReader reader(context, values.sheet);
    if (pairs.size() > 1 && leading->size() == pairs.size()) {
        // Every criterion indexed: the cells where all hold, then the value cells read there
        // up to the first error among them; the scan's charges settled at once.
        const IndexedCriterion& first = leading->front();
        std::vector<std::uint32_t> matched = positions_meeting_all(*leading, first.line.count);
        std::uint64_t end = first.line.count;
        std::optional<EvalValue> error;
        std::size_t reads = matched.size();
        KeptReads kept_reads(matched.size(), with_exact);
        for (std::size_t i = 0; i < matched.size(); ++i) {
            const CellKey key = value_cell_at(values, first, matched[i]);
            CellResult read = reader.read(key.row, key.column, kept_reads.exact());
            if (!read.value.is_error()) {
                kept_reads.keep(std::move(read));
                continue;
            }
            error = std::move(read.value);
            end = std::uint64_t{matched[i]} + 1;
            reads = i + 1;
            break;
        }
        const CountersKept kept(frame);
        EvaluationCounters& counters = frame.work();
        const std::uint64_t cell_limit = context.options.limits.max_array_cells;
        if (!settle_criteria_scan(context, frame, *leading, end) ||
            counters.fetched_cells > cell_limit || reads > cell_limit - counters.fetched_cells) {
            kept.put_back();
            return std::nullopt;
        }
        counters.fetched_cells += reads;
        if (error) return error;
        for (std::size_t i = 0; i < matched.size(); ++i) {
            const CellKey key = value_cell_at(values, first, matched[i]);
            if (kept_reads.kept())
                visit(kept_reads.at(i), key);
            else
                visit(reader.read(key.row, key.column, with_exact), key);
        }
        return std::optional<EvalValue>();
    }
    std::optional<std::expected<IndexedCriterion, CalculationErrorKind>> indexed(
        std::move(leading->front()));
    // The scan stops at the first error among the matched value cells: find it, settle
    // the charges up to it, then visit.
    std::uint64_t end = (*indexed)->line.count;
    std::optional<EvalValue> error;
    if (pairs.size() == 1) {
        KeptReads kept_reads((*indexed)->cells.count(), with_exact);
        for_each_matched_position((*indexed)->cells, [&](std::uint32_t position) {
            const CellKey key = value_cell_at(values, **indexed, position);
            CellResult read = reader.read(key.row, key.column, kept_reads.exact());
            if (!read.value.is_error()) {
                kept_reads.keep(std::move(read));
                return true;
            }
            error = std::move(read.value);
            end = std::uint64_t{position} + 1;
            return false;
        });
        auto settled = settle_criterion_scan(context, frame, **indexed, end, true);
        if (!settled) return std::nullopt;
        if (*settled) return std::optional<EvalValue>(EvalValue::error(**settled));
        if (error) return error;
        std::size_t i = 0;
        for_each_matched_position((*indexed)->cells, [&](std::uint32_t position) {
            const CellKey key = value_cell_at(values, **indexed, position);
            if (kept_reads.kept())
                visit(kept_reads.at(i++), key);
            else
                visit(reader.read(key.row, key.column, with_exact), key);
            return true;
        });
        return std::optional<EvalValue>();
    }
    // Several criteria: the others tested and the value cells read where the first holds,
    // charged one by one, then the first range's reads and tests up to the stop. A limit
    // met on the way gives the call back to the scan.
    const CountersKept kept(frame);
    std::vector<std::uint32_t> matched;
    bool refused = false;
    auto tested = test_other_criteria(
        context, frame, **indexed, pairs.size(),
        [&](std::size_t k) -> const runtime::SheetArea& { return pairs[k].range; },
        [&](std::size_t k) -> const criteria::Criterion& { return pairs[k].criterion; },
        [&](std::uint32_t position) {
            const CellKey key = value_cell_at(values, **indexed, position);
            auto value = fetch_cell(context, frame, reader, key.row, key.column);
            if (!value) {
                refused = true;
                return false;
            }
            if (value->is_error()) {
                error = std::move(*value);
                end = std::uint64_t{position} + 1;
                return false;
            }
            matched.push_back(position);
            return true;
        });
    std::optional<std::optional<CalculationErrorKind>> settled;
    if (tested && !refused) settled = settle_criterion_scan(context, frame, **indexed, end, false);
    if (!settled || *settled) {
        kept.put_back();
        return std::nullopt;
    }
    if (error) return error;
    for (const std::uint32_t position : matched) {
        const CellKey key = value_cell_at(values, **indexed, position);
        visit(reader.read(key.row, key.column, with_exact), key);
    }
    return std::optional<EvalValue>();
}

}  // namespace gridmint::calculation::functions
