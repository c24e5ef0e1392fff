#pragma once

// Exact-match indexes of the lines (one column or one row of cells) that lookups search.
// A scan for an exact match costs the cells down to the match, so a calculation with many
// lookups into one table costs lookups x rows; an index of the line answers each lookup
// with a hash probe. The index records, per value class, the first and last positions
// under the two equalities the lookups use:
// - the formula comparison (runtime::compare_values equal), VLOOKUP, HLOOKUP, XLOOKUP,
//   XMATCH, where an exact lookup of a number, a text or a logical leaves out the blank
//   cells;
// - the exact-match criterion of MATCH: a number or a logical matches cells of its own
//   type, a text the non-empty texts equal to it as a pattern without wildcards;
// and what the scans' charges depend on: the error cells, tallies of text bytes, texts and
// blanks (before every 16th position, the cells between counted from their value classes),
// and (built when MATCH first needs it) a radix tree of the line's texts that counts the
// steps of the pattern loop. For the equality criteria of the
// conditional functions (COUNTIF, SUMIF, ...) it also lists, when first asked, the
// positions of each value class, of the blank cells, of the error cells by kind and of
// the texts that read as each number.
//
// Only lines that read the same while the index lives are indexed: formula cells as results
// of this run (dropped when one changes and never kept, lookup_index_results.hpp) or as
// installed results an incremental run keeps; no fill or spill member of the run, no spill
// over a cell, no exhausted dependency-edge limit. A line is indexed on its second lookup (one
// searched once costs its scan), scanned while a formula cell of it has no result, or when
// these fail, the index would exceed the memory bound, or a spill comes to cover it later.
// Once its line is read an index keeps no room for more values: about 4 bytes a cell for
// its value class, 24 a distinct value, and the value's 8-byte slot in a hash table at
// least a third empty (with the texts' scalars and, when made, the criterion groups and the
// step tree beside them).

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/criteria.hpp"
#include "calculation/eval/cell_hash_map.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/runtime/eval_value.hpp"

namespace gridmint::calculation::eval {

// `count` cells of one column (vertical) or one row of a sheet: positions 0 to count - 1
// from `start` (a row of column `fixed`, or a column of row `fixed`).
struct LookupLine {
    std::uint64_t sheet = 0;
    std::uint32_t fixed = 0;
    std::uint32_t start = 0;
    std::uint32_t count = 0;
    bool vertical = true;

    CellKey cell(std::uint32_t position) const {
        return vertical ? CellKey{sheet, start + position, fixed}
                        : CellKey{sheet, fixed, start + position};
    }
    friend bool operator==(const LookupLine&, const LookupLine&) = default;
};

inline constexpr std::uint32_t no_position = UINT32_MAX;

// The first and last position of some cells of a line; both no_position when none.
struct PositionSpan {
    std::uint32_t first = no_position;
    std::uint32_t last = no_position;

    bool empty() const { return first == no_position; }
    void add(std::uint32_t position);
    void merge(const PositionSpan& other);
};

// What a run of positions holds that the scans' charges count.
struct CellTally {
    std::uint64_t text_bytes = 0;      // the byte lengths of its texts
    std::uint64_t nonempty_texts = 0;  // its texts but the empty ones
    std::uint64_t empty_or_blank = 0;  // its empty texts and blank cells
};

class PatternStepTree;

// The cells a criterion matches: two disjoint ascending lists of positions, and what
// testing a cell charges beyond its read. Move-only: `first` may view `owned`.
struct CriterionCells {
    enum class Charges : std::uint8_t {
        None,               // logicals, blanks, error kinds, orderings of numbers, "<>5"
        TextBytes,          // "=5": the length of every text tested
        TextBytesAndSteps,  // a text without wildcards: the length of every non-empty text,
                            // then the pattern loop (the step tree counts it)
        OrderedText,        // an ordering of a text: per non-empty text its length and
                            // `operand_bytes`, as one charge
        WildcardSteps,      // a pattern with wildcards: the length of every non-empty text,
                            // then the pattern loop, `steps` over the whole line
    };
    CriterionCells() = default;
    CriterionCells(CriterionCells&&) noexcept = default;
    CriterionCells& operator=(CriterionCells&&) noexcept = default;
    CriterionCells(const CriterionCells&) = delete;
    CriterionCells& operator=(const CriterionCells&) = delete;

    std::span<const std::uint32_t> first;
    std::span<const std::uint32_t> second;
    Charges charges = Charges::None;
    std::uint64_t operand_bytes = 0;
    std::uint64_t steps = 0;
    // The positions made for this criterion alone (an ordering, a wildcard pattern, "<>"),
    // which `first` then views.
    std::vector<std::uint32_t> owned;

    std::uint64_t count() const { return first.size() + second.size(); }
    // The cells at positions below `end`.
    std::uint64_t count_before(std::uint32_t end) const;
    // Whether the cell at `position` is one of them.
    bool contains(std::uint32_t position) const;
};

// A node on the path of a text through the pattern step tree, with the scalars the text
// shares with the node's label (`whole`: all of them).
struct PatternPathStep {
    std::uint32_t node = 0;
    std::uint32_t common = 0;
    bool whole = false;
};

// The steps of MATCH's pattern loop for one lookup text over a line's non-empty texts at
// positions [0, end).
class PatternStepsBefore {
public:
    std::uint64_t operator()(std::uint32_t end) const;

private:
    friend class LineIndex;
    const PatternStepTree* tree_ = nullptr;
    std::vector<PatternPathStep> path_;
};

class LineIndex {
public:
    LineIndex();
    ~LineIndex();
    LineIndex(const LineIndex&) = delete;
    LineIndex& operator=(const LineIndex&) = delete;

    // Reads the line's cells as the scans read them. Null when the line is unfit (see
    // above; also a text whose lower-cased form is empty) or the index would hold more
    // than `byte_budget`; unexpected when `check` stopped the build.
    static std::expected<std::unique_ptr<LineIndex>, CalculationErrorKind> build(
        const EvaluationContext& context, CancellationCheck check, const LookupLine& line,
        std::uint64_t byte_budget);

    std::uint32_t size() const { return size_; }

    // The cells equal to `lookup` by the formula comparison; `exact`: without the blank
    // cells when `lookup` is a number, a text or a logical. None when the index cannot
    // tell: a NaN lookup or cell, an error lookup, a text whose lower-cased form is empty.
    std::optional<PositionSpan> equal_cells(const EvalValue& lookup, bool exact) const;
    // The error cells, and the kinds of the first and the last.
    const PositionSpan& error_cells() const { return errors_; }
    CalculationErrorKind first_error() const { return first_error_; }
    CalculationErrorKind last_error() const { return last_error_; }
    // The kind of the first error cell that no function absorbs (a resource limit or
    // Unsupported, from a result an incremental run reads), if any.
    std::optional<CalculationErrorKind> first_fatal_error() const { return first_fatal_error_; }

    // The first cell that MATCH's exact-match criterion of a Number, a Logical or a text
    // without wildcard characters matches; no_position when none does. None for any
    // other lookup value.
    std::optional<std::uint32_t> first_criterion_match(const EvalValue& lookup) const;

    // The cells Criterion::matches answers true for: an "=" criterion from the value
    // classes' lists of positions; an ordering through the sorted views of the line's
    // numbers and texts; a wildcard pattern matched once against each distinct text; "<>"
    // as the cells outside the classes "=" would match. None for a NaN operand and, but for
    // "=", for a line that holds a NaN.
    std::optional<CriterionCells> criterion_cells(const criteria::Criterion& criterion);

    // Positions [begin, end).
    CellTally tally(std::uint32_t begin, std::uint32_t end) const;

    // The steps MATCH's pattern loop takes for the text `lookup` (no wildcard characters)
    // over the line's non-empty texts up to and including `match` (all of them when
    // `match` is no_position); `match` is the text's first cell. The tree behind it is
    // built on the first call; none when `check` stopped that.
    std::optional<std::uint64_t> pattern_steps(const EvalValue& lookup, std::uint32_t match,
                                               CancellationCheck check);

    // The steps of the same loop over the non-empty texts before any position, for scans
    // that stop part-way. None when the step tree's lists of positions would exceed the
    // memory bound (keys of many nested prefixes) or `check` stopped their listing.
    std::optional<PatternStepsBefore> pattern_steps_before(const EvalValue& lookup,
                                                           CancellationCheck check);

    // The same two for a pattern of lower-cased scalars without wildcards, over every
    // non-empty text of the line or over those before any position.
    std::optional<std::uint64_t> pattern_steps_over_all(std::u32string_view pattern,
                                                        CancellationCheck check);
    std::optional<PatternStepsBefore> pattern_steps_before(std::u32string_view pattern,
                                                           CancellationCheck check);

    // The heap the index holds.
    std::uint64_t bytes() const;

private:
    struct Entry;
    struct Tally32 {
        std::uint64_t text_bytes = 0;
        std::uint32_t nonempty_texts = 0;
        std::uint32_t empty_or_blank = 0;
    };
    // The criteria other than "=": made with the line's sorted views (lookup_index.cpp).
    friend struct CriterionClasses;
    struct SortedViews;

    std::uint32_t find_number(double number) const;
    std::uint32_t find_text(std::u32string_view folded) const;
    std::uint32_t find_logical(bool logical) const;
    std::uint32_t find_or_add(std::uint64_t hash, const Entry& key, std::u32string_view folded);
    std::size_t slot_of(std::uint64_t hash, const Entry& key, std::u32string_view folded) const;
    std::uint64_t hash_of(const Entry& entry) const;
    void reserve_slots(std::size_t entries);
    // Puts every entry into `size` slots.
    void rehash(std::size_t size);
    // Fits the slots and the entries to the entries held once the line is read.
    void fit_to_entries();
    // The entry of the non-empty text at `position`; no_entry when it holds none.
    std::uint32_t nonempty_text_entry(std::uint32_t position) const;
    // Adds to `tally` what the cells at positions [begin, end) hold.
    void add_cells(Tally32& tally, std::uint32_t begin, std::uint32_t end) const;
    // The tally of positions [0, end).
    Tally32 tally_before(std::uint32_t end) const;
    std::uint32_t find_hashed(std::uint64_t hash, const Entry& key,
                              std::u32string_view folded) const;
    bool build_pattern_steps(CancellationCheck check);
    // Builds the step tree unless it is there; the lock held.
    bool ensure_pattern_steps(CancellationCheck check);
    std::uint64_t max_listed_positions() const;
    void group_positions();
    std::span<const std::uint32_t> group(std::uint32_t g) const;
    std::span<const std::uint32_t> number_texts(std::uint32_t entry) const;

    std::uint32_t size_ = 0;
    std::vector<Entry> entries_;
    std::vector<std::uint64_t> slots_ =
        std::vector<std::uint64_t>(16);  // the entries by hash; 0 empty
    std::u32string folded_texts_;        // the text entries' scalars
    // The tallies of the positions before every tally_block-th one: block_tallies_[k] holds
    // positions [0, k * tally_block). Those between are tallied from their cells' groups.
    static constexpr std::uint32_t tally_block = 16;
    std::vector<Tally32> block_tallies_;
    // Per position the byte length of its text (0 for any other cell), where a text's
    // length is not its entry's (a text not all ASCII); empty when every length is.
    std::vector<std::uint32_t> text_bytes_at_;
    // Per position the group of cells a criterion matches together: the entry of its
    // number, text or logical, blank_group, an error group by kind; no_entry for a NaN.
    std::vector<std::uint32_t> group_at_;
    // The texts that read as a number: (its number's entry, position), in position order;
    // split, sorted by entry, into the two vectors below once the groups are made.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> number_texts_;
    // The positions of each group (made when a criterion first asks): group g at
    // group_positions_[group_begin_[g], group_begin_[g + 1]); number_texts_ sorted by entry.
    std::vector<std::uint32_t> group_begin_;
    std::vector<std::uint32_t> group_positions_;
    std::vector<std::uint32_t> number_text_entries_;
    std::vector<std::uint32_t> number_text_positions_;
    PositionSpan blanks_;
    PositionSpan errors_;
    CalculationErrorKind first_error_ = CalculationErrorKind::NA;
    CalculationErrorKind last_error_ = CalculationErrorKind::NA;
    std::optional<CalculationErrorKind> first_fatal_error_;
    bool holds_nan_ = false;
    std::uint64_t nonempty_texts_ = 0;
    std::uint64_t text_entries_ = 0;
    std::unique_ptr<PatternStepTree> steps_;
    // Made with the step tree, by entry: where the tree ends a text entry, and the steps
    // of MATCH's pattern loop up to the entry's first cell.
    std::vector<std::uint32_t> tree_node_;
    std::vector<std::uint64_t> pattern_steps_;
    // The number and text entries in order, made when an ordering first asks.
    std::unique_ptr<SortedViews> sorted_;
    // Guards what is made on first use: the criterion groups, the step tree, the sorted
    // views.
    std::mutex lazy_;
};

// The index of `line` for a lookup of this calculation, built on its second lookup; null
// while the line is to be scanned. Unexpected (the FunctionIterations resource limit)
// when `check` stopped the build.
std::expected<LineIndex*, CalculationErrorKind> lookup_line_index(const EvaluationContext& context,
                                                                  CancellationCheck check,
                                                                  const LookupLine& line);

// The lines a calculation kept indexes of, each with its index, in no particular order.
std::vector<std::pair<LookupLine, const LineIndex*>> kept_lines(
    const SharedKeptLookupIndexes& kept);

}  // namespace gridmint::calculation::eval
