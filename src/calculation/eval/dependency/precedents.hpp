#pragma once

// From what formulas read to the formula cells they read: the precedents of every formula
// cell, sorted, without repeats, under the dependency-edge budget. A cell it reads gives
// itself when it holds a formula; a rectangle it reads that holds formula cells stays one
// rectangle (an area precedent), whatever the number of cells it covers; the anchors of
// the spill ranges and legacy arrays that what it reads touches are cells of the list.

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/eval/area_index.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/eval/dependency/references.hpp"

namespace gridmint::calculation::eval::dependency {

enum class PrecedentStatus : std::uint8_t { Complete = 0, EdgeLimitExceeded = 1, Cancelled = 2 };

// A Cell, SpillAnchor or FormulaText record of a formula: the cell it names, and the
// formula by its position in the map walked. The key is held as two 32-bit halves, so that
// a record takes 12 bytes rather than 16: the records of a whole workbook are kept.
struct CellRead {
    CellRead() = default;
    CellRead(const CellKey& read, std::uint32_t by) noexcept
        : halves(std::bit_cast<std::array<std::uint32_t, 2>>(read)), formula(by) {}
    CellKey cell() const noexcept { return std::bit_cast<CellKey>(halves); }

    std::array<std::uint32_t, 2> halves{};
    std::uint32_t formula = 0;
};
static_assert(sizeof(CellRead) == 12);

// The records of the formulas, as the dependency graph indexes them, kept by the
// precedents pass so that the graph need not walk the formulas again. Only the records of
// formulas whose walk evaluated nothing are kept: those do not change with what a run
// calculates or spills, and those formulas reach no INDIRECT or OFFSET (no probe needs to
// walk them). Formulas count by their position in `formulas` (its key order).
struct FormulaReads {
    const FormulaMap* formulas = nullptr;  // the map walked
    std::vector<bool> kept;                // by position; past the end: not kept
    std::vector<CellRead> cells;           // in formula order
    std::vector<AreaDependent> areas;      // an area once per sheet it spans
    std::vector<std::pair<std::uint32_t, workbook::Digest>> tables;  // table layouts read

    bool keeps(const FormulaMap* map, std::size_t position) const {
        return map == formulas && position < kept.size() && kept[position];
    }
};

// Walks of every formula in key order stall on each syntax tree, which lies apart from the
// map: this keeps the root of the tree a few formulas ahead on its way into the cache.
class FormulaPrefetch {
public:
    explicit FormulaPrefetch(const FormulaMap& formulas)
        : ahead_(formulas.begin()), end_(formulas.end()) {
        for (int i = 0; i < kDistance && ahead_ != end_; ++i) step();
    }
    void step() {
        if (ahead_ == end_) return;
        const auto* root = reinterpret_cast<const char*>(&ahead_->second->expr);
        __builtin_prefetch(root);
        __builtin_prefetch(root + sizeof(Expr) - 1);
        ++ahead_;
    }

private:
    static constexpr int kDistance = 8;
    FormulaMap::const_iterator ahead_;
    FormulaMap::const_iterator end_;
};

// Sorts the records of the formula `cell`, at `position` in the map walked (unless `sorted`
// says they come so), drops repeats, and appends them to `reads` as the graph indexes them.
void add_formula_reads(const CellKey& cell, std::uint32_t position, DependencyReferences& records,
                       FormulaReads& reads, bool sorted = false);

struct PrecedentMap {
    PrecedentLists lists;
    AreaPrecedentLists areas;  // beside `lists`, for the same formulas
    PrecedentStatus status = PrecedentStatus::Complete;
    // With EdgeLimitExceeded: the formula whose precedents crossed max_dependency_edges,
    // the first formula the map leaves out (it and those after it in key order).
    std::optional<CellKey> stop;
    std::shared_ptr<FormulaReads> reads;  // of the formulas the map went through
};

// The formula cells of every sheet by column, each column's rows ascending: a rectangle is
// resolved by a search per column it spans that holds formulas, whatever else its rows
// hold. Each column remembers where its last search ended, so a query is not safe to run
// beside another on the same object. Also the ranges of the multi-cell legacy array formulas, whose
// anchors fill the other cells of their ranges.
class FormulaPositions {
public:
    explicit FormulaPositions(const workbook::WorkbookModel& workbook);
    // The same from a context that parsed every formula cell of its workbook (its parsed
    // formulas and parse errors), which is quicker to walk than the workbook's cell sets;
    // from the workbook when the counts do not show that every formula cell is there.
    explicit FormulaPositions(const EvaluationContext& context);

    bool contains(std::uint64_t sheet, std::uint32_t row, std::uint32_t column) const;
    bool has_legacy_arrays() const { return !legacy_arrays_.empty(); }
    // Whether `range` on `sheet` holds a formula cell.
    bool any_in(std::uint64_t sheet, const runtime::CellRange& range) const;
    // Appends the anchor of the legacy array range holding the cell, if any and not the
    // formula `reader` itself (an anchor reads its own range as it stands before the fill).
    void append_legacy_array_anchor(std::uint64_t sheet, std::uint32_t row, std::uint32_t column,
                                    const CellKey& reader, std::vector<CellKey>& keys) const;
    // Appends the anchors, other than `reader`, of the legacy array ranges that `range`
    // on `sheet` touches; `found` is scratch.
    void append_legacy_array_anchors(std::uint64_t sheet, const runtime::CellRange& range,
                                     const CellKey& reader, std::vector<CellKey>& keys,
                                     std::vector<std::size_t>& found) const;

private:
    struct Column {
        std::uint32_t column;
        std::vector<std::uint32_t> rows;
        // Where the last search of the column ended: formulas read the rows of the formulas
        // around them, which come row by row, so the next search mostly ends there or one on.
        mutable std::size_t hint = 0;
        // Whether the rows are one unbroken run (a filled-down column): a row's place is
        // then its distance from the first, and no search is made.
        bool dense = false;
    };
    struct Sheet {
        std::vector<Column> columns;  // ascending
        // By column number up to the widest column held: the position in `columns` of the
        // first column at or after it, so that no search finds where a column stands.
        std::vector<std::uint32_t> first_from;
        std::size_t first_column_from(std::uint32_t column) const {
            return column < first_from.size() ? first_from[column] : columns.size();
        }
    };
    // The position of the first row of `column` at or after `row` (a lower bound).
    static std::size_t first_row_from(const Column& column, std::uint32_t row);
    // Fills one sheet from its cells: `each(visit)` calls visit(column, row) for every cell
    // of the sheet, the same cells in the same order each time it is called.
    template <class Each>
    void add_sheet(std::size_t sheet, const Each& each);
    void add_legacy_arrays(const workbook::WorkbookModel& workbook);
    std::vector<Sheet> sheets_;              // by sheet index
    std::vector<SpillRange> legacy_arrays_;  // the anchor and the range it fills
    SpillIndex legacy_array_index_;
};

// Appends the precedents of the records of the formula `reader` to `keys` and `areas`
// (unsorted, repeats kept): a cell gives itself when it holds a formula and the anchors of
// the first spill range and of the legacy array range holding it; a larger area gives
// itself on each sheet where it holds formula cells, and the anchors of every spill range
// and legacy array range it touches. True when the check stopped it.
bool resolve_precedent_keys(const EvaluationContext& context, const FormulaPositions& positions,
                            const CellKey& reader, const DependencyReferences& records,
                            std::vector<CellKey>& keys, std::vector<KeyArea>& areas,
                            CancellationCheck check);

// The precedents of one formula: collects its records and resolves them, both lists
// sorted and without repeats. True when cancelled.
bool precedents_of_formula(const EvaluationContext& context, const FormulaPositions& positions,
                           const CellKey& cell, const FormulaShape& formula,
                           std::vector<CellKey>& keys, std::vector<KeyArea>& areas,
                           CancellationCheck check);

// The edges the precedents of one formula count against max_dependency_edges: a cell or
// an anchor each, an area precedent one whatever it covers.
inline std::uint64_t precedent_edges(std::span<const CellKey> keys,
                                     std::span<const KeyArea> areas) {
    return keys.size() + areas.size();
}

// The map for every formula cell of the context in key order; cells in the two
// defined-name sets get empty lists (and keep no reads). With EdgeLimitExceeded the map
// ends before the cell whose precedents crossed max_dependency_edges (`stop`); with
// Cancelled it is empty.
PrecedentMap resolve_reference_rectangles(const EvaluationContext& context,
                                          CancellationCheck check);

// The frame the dependency walks start the formula of `cell` with; the second form for a
// tree parsed for `cell`.
EvaluationFrame analysis_frame(const CellKey& cell, const FormulaShape& formula,
                               EvaluationCounters& counters, CancellationCheck check);
EvaluationFrame analysis_frame(const CellKey& cell, EvaluationCounters& counters,
                               CancellationCheck check);

}  // namespace gridmint::calculation::eval::dependency
