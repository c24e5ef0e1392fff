#pragma once

// The packed R-tree of the rectangles formulas read on one sheet (and of the spill ranges,
// owned by their anchors), and its point query: which dependents read a given cell.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/store/cancellable_walks.hpp"

namespace gridmint::calculation::eval {

struct AreaDependent {
    CellKey dependent;  // the formula, or the anchor of a spill range
    std::uint64_t sheet = 0;
    std::uint32_t first_row = 0;
    std::uint32_t first_column = 0;
    std::uint32_t last_row = 0;
    std::uint32_t last_column = 0;
    std::uint8_t whole_column = 0;
    // 1 for a spill range, owned by its anchor (a change inside it concerns the anchor);
    // 0 for a rectangle the dependent reads.
    std::uint8_t spill = 0;
    friend bool operator==(const AreaDependent&, const AreaDependent&) = default;
};

struct AreaIndexBounds {  // rows first, unlike an item's rectangle
    std::uint32_t first_row = 0;
    std::uint32_t last_row = 0;
    std::uint32_t first_column = 0;
    std::uint32_t last_column = 0;
    friend bool operator==(const AreaIndexBounds&, const AreaIndexBounds&) = default;
};

inline constexpr std::size_t area_index_node_capacity = 16;

// The packed R-tree of one sheet's items. The items lie in leaf order, each in 24 bytes (a
// column fits 16 bits, a sheet's place 32), where the rectangle, its dependent's key and
// the sheet took 48; the tree above them is implicit: leaf j holds items 16j to 16j + 15,
// and node j of a level holds nodes 16j to 16j + 15 of the level below, so only each node's
// bounds are stored, level by level (leaves first, the root last). An index of a million
// rectangles took a node with two vectors per 16 of them beside its items.
//
// One item stands for a run of dependents down a column that read the same rectangle (a
// filled-down column of lookups into one table, each naming the table by absolute
// reference): 10,000 such formulas are one item, not 10,000.
class AreaIndex {
public:
    AreaIndex() = default;

    // The rectangles' sheet.
    std::uint64_t sheet() const noexcept { return sheet_; }
    // The items, each a rectangle with a run of dependents.
    std::size_t size() const noexcept { return items_.size(); }
    // The i-th item in leaf order, with the first dependent of its run.
    AreaDependent item(std::size_t i) const;
    // The dependents of the i-th item's run: its dependent and the cells below it.
    std::uint32_t dependent_rows(std::size_t i) const noexcept {
        return std::uint32_t{items_[i].more_rows} + 1;
    }
    // Every (rectangle, dependent) pair the index holds, in leaf order, runs spelt out.
    std::vector<AreaDependent> pairs() const;
    // The levels (1: the root is the only leaf) and the nodes of each, leaves at level 0.
    std::size_t level_count() const noexcept { return level_starts_.size() - 1; }
    std::size_t node_count(std::size_t level) const noexcept {
        return level_starts_[level + 1] - level_starts_[level];
    }
    // The items of a leaf (level 0) or the nodes of the level below under a branch.
    std::size_t child_count(std::size_t level, std::size_t node) const noexcept;
    std::uint64_t bytes() const noexcept {
        return items_.capacity() * sizeof(Item) + bounds_.capacity() * sizeof(AreaIndexBounds) +
               level_starts_.capacity() * sizeof(std::uint32_t);
    }

private:
    friend std::optional<AreaIndex> pack_area_index(std::vector<AreaDependent>, CancellationCheck,
                                                    bool&);
    template <class Emit, class Step>
    friend bool query_index(const AreaIndex&, std::size_t, std::size_t, std::uint32_t,
                            std::uint32_t, Emit&, Step&);

    // A row fits 21 bits: the top two of dependent_row hold the flags.
    static constexpr std::uint32_t whole_column_flag = 1u << 30;
    static constexpr std::uint32_t spill_flag = 1u << 31;
    static constexpr std::uint32_t row_bits = whole_column_flag - 1;

    struct Item {
        std::uint32_t first_row = 0;
        std::uint32_t last_row = 0;
        std::uint32_t dependent_sheet = 0;
        std::uint32_t dependent_row = 0;  // with whole_column_flag and spill_flag
        std::uint16_t first_column = 0;
        std::uint16_t last_column = 0;
        std::uint16_t dependent_column = 0;
        // The dependents below the first in its column that read the same rectangle.
        std::uint16_t more_rows = 0;
        bool spill() const noexcept { return (dependent_row & spill_flag) != 0; }
        bool whole_column() const noexcept { return (dependent_row & whole_column_flag) != 0; }
        // The n-th dependent of the run.
        CellKey dependent(std::uint32_t n = 0) const noexcept {
            return {dependent_sheet, (dependent_row & row_bits) + n, dependent_column};
        }
    };
    static_assert(sizeof(Item) == 24);

    std::uint64_t sheet_ = 0;
    std::vector<Item> items_;
    std::vector<AreaIndexBounds> bounds_;      // every level's nodes, leaves first
    std::vector<std::uint32_t> level_starts_;  // where each level begins in bounds_, then the end
};

// The step counter of queries that share one cancellation check: the check is asked at
// every 256th step (nodes entered plus items tested), counted across the queries.
struct AreaQueryPoll {
    CancellationCheck check;
    std::uint32_t steps = 0;

    bool step() {
        if (++steps < 256) return false;
        steps = 0;
        return check();
    }
};

// Inserts into `out` the dependent of every item whose rectangle holds (row, column).
// True when the check stopped the query (out then holds what was found so far).
bool query_area_index(const AreaIndex& index, std::uint32_t row, std::uint32_t column,
                      std::set<CellKey>& out, AreaQueryPoll& poll);
// The same counting on the store walks' poll, so one budget covers a whole impact walk.
bool query_area_index(const AreaIndex& index, std::uint32_t row, std::uint32_t column,
                      std::set<CellKey>& out, store::CountingPoll& poll);

// Appends to `out` the dependent of every item that is not a spill range and whose
// rectangle holds (row, column): the formulas that read the cell through an area. A
// dependent may come more than once. True when the check stopped the query.
bool query_area_readers(const AreaIndex& index, std::uint32_t row, std::uint32_t column,
                        std::vector<CellKey>& out, store::CountingPoll& poll);

// Packs one sheet's items bottom-up: sorted by every field (a dependent by sheet, column,
// row), repeats dropped, ordered by the Z-order code of each rectangle's centre (ties keep
// the field order), the dependents of one rectangle in consecutive rows of a column joined
// into runs, cut into leaves of 16 and branches of 16 until one root is left. Empty input gives
// none. Cancelled gives none with `cancelled` set. The items must lie on one sheet, their columns
// and their dependents' columns within a sheet's (else std::length_error).
std::optional<AreaIndex> pack_area_index(std::vector<AreaDependent> items, CancellationCheck check,
                                         bool& cancelled);

// The Z-order code of the centre of an item: bit i of the centre column at bit 2i, bit i
// of the centre row at bit 2i + 1.
std::uint64_t area_centre_code(const AreaDependent& item);

}  // namespace gridmint::calculation::eval
