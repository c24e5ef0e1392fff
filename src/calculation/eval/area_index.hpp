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

struct AreaIndexNode {
    enum class Kind : std::uint8_t { Leaf, Branch };
    Kind kind = Kind::Leaf;
    AreaIndexBounds bounds;
    std::vector<AreaDependent> items;     // Leaf: up to 16
    std::vector<AreaIndexNode> children;  // Branch: up to 16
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
bool query_area_index(const AreaIndexNode& node, std::uint32_t row, std::uint32_t column,
                      std::set<CellKey>& out, AreaQueryPoll& poll);
// The same counting on the store walks' poll, so one budget covers a whole impact walk.
bool query_area_index(const AreaIndexNode& node, std::uint32_t row, std::uint32_t column,
                      std::set<CellKey>& out, store::CountingPoll& poll);

// Appends to `out` the dependent of every item that is not a spill range and whose
// rectangle holds (row, column): the formulas that read the cell through an area. A
// dependent may come more than once. True when the check stopped the query.
bool query_area_readers(const AreaIndexNode& node, std::uint32_t row, std::uint32_t column,
                        std::vector<CellKey>& out, store::CountingPoll& poll);

// Packs one sheet's items bottom-up: sorted by every field, repeats dropped, ordered by the
// Z-order code of each rectangle's centre (ties keep the field order), cut into leaves of 16
// and branches of 16 until one root is left. Empty input gives none. Cancelled gives none
// with `cancelled` set.
std::optional<AreaIndexNode> pack_area_index(std::vector<AreaDependent> items,
                                             CancellationCheck check, bool& cancelled);

// The Z-order code of the centre of an item: bit i of the centre column at bit 2i, bit i
// of the centre row at bit 2i + 1.
std::uint64_t area_centre_code(const AreaDependent& item);

}  // namespace gridmint::calculation::eval
