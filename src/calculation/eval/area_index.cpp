#include "calculation/eval/area_index.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <stdexcept>
#include <tuple>

namespace gridmint::calculation::eval {

namespace {

std::uint64_t spread_bits(std::uint32_t value) {
    std::uint64_t x = value;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x << 2)) & 0x3333333333333333ull;
    x = (x | (x << 1)) & 0x5555555555555555ull;
    return x;
}

auto field_key(const AreaDependent& item) {
    // A rectangle's dependents by column, then row: the runs a column of formulas makes
    // come side by side.
    return std::tuple(item.sheet, item.first_row, item.last_row, item.first_column,
                      item.last_column, item.whole_column, item.spill, item.dependent.sheet,
                      item.dependent.column, item.dependent.row);
}

// An item's place in the order of (centre code, field_key) as four words compared in turn,
// for items of one sheet whose columns fit 16 bits: the rows, then the columns with the
// two flags, then the dependent as (sheet, column, row), which a cell key's fields (24, 16
// and 24 bits) fill exactly. Equal keys are equal items.
struct PackedKey {
    std::uint64_t code = 0;
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    std::uint64_t dependent = 0;
    std::uint32_t at = 0;
    bool same_item(const PackedKey& other) const noexcept {
        return code == other.code && rows == other.rows && columns == other.columns &&
               dependent == other.dependent;
    }
    bool operator<(const PackedKey& other) const noexcept {
        if (code != other.code) return code < other.code;
        if (rows != other.rows) return rows < other.rows;
        if (columns != other.columns) return columns < other.columns;
        return dependent < other.dependent;
    }
};

// Sorts `codes` (code, position) as the comparison by code and field_key does and drops the
// repeated items, comparing packed keys in place of the fields read through the positions:
// a column of lookups into one table gives a run of items with one rectangle, whose ties
// field_key would break field by field. False (nothing done) when an item is outside what
// the keys hold; the packing then fails on it after the field sort, as before.
bool sort_by_packed_keys(const std::vector<AreaDependent>& items,
                         std::vector<std::pair<std::uint64_t, std::size_t>>& codes) {
    if (items.size() > UINT32_MAX) return false;
    constexpr std::uint32_t column_max = std::numeric_limits<std::uint16_t>::max();
    std::vector<PackedKey> keys;
    keys.reserve(codes.size());
    const std::uint64_t sheet = items.front().sheet;
    for (const auto& [code, at] : codes) {
        const AreaDependent& item = items[at];
        if (item.sheet != sheet || item.first_column > column_max || item.last_column > column_max)
            return false;
        const CellKey& d = item.dependent;
        keys.push_back({code, std::uint64_t{item.first_row} << 32 | item.last_row,
                        std::uint64_t{item.first_column} << 48 |
                            std::uint64_t{item.last_column} << 32 |
                            std::uint64_t{item.whole_column} << 8 | item.spill,
                        std::uint64_t{d.sheet} << 40 | std::uint64_t{d.column} << 24 | d.row,
                        static_cast<std::uint32_t>(at)});
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end(),
                           [](const PackedKey& a, const PackedKey& b) { return a.same_item(b); }),
               keys.end());
    codes.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) codes[i] = {keys[i].code, keys[i].at};
    return true;
}

// The bounds of `bounds`, which is not empty.
AreaIndexBounds enclosing(std::span<const AreaIndexBounds> bounds) {
    AreaIndexBounds b = bounds.front();
    for (const AreaIndexBounds& node : bounds) {
        b.first_row = std::min(b.first_row, node.first_row);
        b.last_row = std::max(b.last_row, node.last_row);
        b.first_column = std::min(b.first_column, node.first_column);
        b.last_column = std::max(b.last_column, node.last_column);
    }
    return b;
}

template <class T>
T narrowed(std::uint64_t value) {
    if (value > std::numeric_limits<T>::max())
        throw std::length_error("area index: a key outside the sheet bounds");
    return static_cast<T>(value);
}

}  // namespace

std::uint64_t area_centre_code(const AreaDependent& item) {
    // The sums fit 33 bits; the centres, halved, fit 32.
    const auto row =
        static_cast<std::uint32_t>((std::uint64_t{item.first_row} + item.last_row) / 2);
    const auto column =
        static_cast<std::uint32_t>((std::uint64_t{item.first_column} + item.last_column) / 2);
    return spread_bits(column) | (spread_bits(row) << 1);
}

// The query under node `node` of level `level`: each node entered, each item tested and each
// dependent of a run past its first is one step, in the order of the tree of nodes this
// packing replaced.
template <class Emit, class Step>
bool query_index(const AreaIndex& index, std::size_t level, std::size_t node, std::uint32_t row,
                 std::uint32_t column, Emit& emit, Step& step) {
    if (step()) return true;
    const AreaIndexBounds& b = index.bounds_[index.level_starts_[level] + node];
    if (row < b.first_row || row > b.last_row || column < b.first_column || column > b.last_column)
        return false;
    const std::size_t first = node * area_index_node_capacity;
    const std::size_t last = first + index.child_count(level, node);
    if (level == 0) {
        for (std::size_t i = first; i < last; ++i) {
            if (step()) return true;
            const AreaIndex::Item& item = index.items_[i];
            if (item.first_column <= column && column <= item.last_column &&
                item.first_row <= row && row <= item.last_row)
                for (std::uint32_t n = 0; n <= item.more_rows; ++n) {
                    if (n != 0 && step()) return true;
                    emit(item, item.dependent(n));
                }
        }
        return false;
    }
    for (std::size_t child = first; child < last; ++child)
        if (query_index(index, level - 1, child, row, column, emit, step)) return true;
    return false;
}

AreaDependent AreaIndex::item(std::size_t i) const {
    const Item& item = items_[i];
    return {item.dependent(),
            sheet_,
            item.first_row,
            item.first_column,
            item.last_row,
            item.last_column,
            static_cast<std::uint8_t>(item.whole_column()),
            static_cast<std::uint8_t>(item.spill())};
}

std::vector<AreaDependent> AreaIndex::pairs() const {
    std::vector<AreaDependent> out;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        AreaDependent pair = item(i);
        for (std::uint32_t n = 0; n <= items_[i].more_rows; ++n) {
            pair.dependent = items_[i].dependent(n);
            out.push_back(pair);
        }
    }
    return out;
}

std::size_t AreaIndex::child_count(std::size_t level, std::size_t node) const noexcept {
    const std::size_t below = level == 0 ? items_.size() : node_count(level - 1);
    return std::min(below - node * area_index_node_capacity, area_index_node_capacity);
}

namespace {

std::size_t root_level(const AreaIndex& index) {
    return index.level_count() - 1;
}

}  // namespace

bool query_area_index(const AreaIndex& index, std::uint32_t row, std::uint32_t column,
                      std::set<CellKey>& out, AreaQueryPoll& poll) {
    auto step = [&] { return poll.step(); };
    auto emit = [&](const auto&, const CellKey& dependent) { out.insert(dependent); };
    return query_index(index, root_level(index), 0, row, column, emit, step);
}

bool query_area_index(const AreaIndex& index, std::uint32_t row, std::uint32_t column,
                      std::set<CellKey>& out, store::CountingPoll& poll) {
    auto step = [&] { return poll.tick(); };
    auto emit = [&](const auto&, const CellKey& dependent) { out.insert(dependent); };
    return query_index(index, root_level(index), 0, row, column, emit, step);
}

bool query_area_readers(const AreaIndex& index, std::uint32_t row, std::uint32_t column,
                        std::vector<CellKey>& out, store::CountingPoll& poll) {
    auto step = [&] { return poll.tick(); };
    auto emit = [&](const auto& item, const CellKey& dependent) {
        if (!item.spill()) out.push_back(dependent);
    };
    return query_index(index, root_level(index), 0, row, column, emit, step);
}

std::optional<AreaIndex> pack_area_index(std::vector<AreaDependent> items, CancellationCheck check,
                                         bool& cancelled) {
    cancelled = false;
    if (items.empty()) return std::nullopt;
    auto stop = [&] {
        cancelled = check();
        return cancelled;
    };
    // One sort by the Z-order code of the centre, ties by every field: the order of a sort
    // by every field followed by a stable sort by code. Equal items end up side by side
    // (all fields equal means the same code) and are dropped there.
    if (stop()) return std::nullopt;
    std::vector<std::pair<std::uint64_t, std::size_t>> codes;
    codes.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        codes.emplace_back(area_centre_code(items[i]), i);
    if (stop()) return std::nullopt;
    // Items that come with their codes strictly ascending (a column of formulas each
    // reading a range of its own row, say) are in that order already, and none repeats.
    const bool ascending =
        std::adjacent_find(codes.begin(), codes.end(), [](const auto& a, const auto& b) {
            return a.first >= b.first;
        }) == codes.end();
    if (!ascending && !sort_by_packed_keys(items, codes)) {
        std::sort(codes.begin(), codes.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return field_key(items[a.second]) < field_key(items[b.second]);
        });
        if (stop()) return std::nullopt;
        codes.erase(std::unique(codes.begin(), codes.end(),
                                [&](const auto& a, const auto& b) {
                                    return items[a.second] == items[b.second];
                                }),
                    codes.end());
    }
    if (stop()) return std::nullopt;

    AreaIndex index;
    index.sheet_ = items[codes.front().second].sheet;
    index.items_.reserve(codes.size());
    const AreaDependent* last = nullptr;  // the first pair of the last item's run
    for (const auto& [code, at] : codes) {
        if (stop()) return std::nullopt;
        const AreaDependent& item = items[at];
        if (item.sheet != index.sheet_)
            throw std::length_error("area index: items of more than one sheet");
        // The next row of the run of the item before, reading the same rectangle: its run
        // grows by one.
        if (last != nullptr && last->first_row == item.first_row &&
            last->last_row == item.last_row && last->first_column == item.first_column &&
            last->last_column == item.last_column && last->whole_column == item.whole_column &&
            last->spill == item.spill && last->dependent.sheet == item.dependent.sheet &&
            last->dependent.column == item.dependent.column) {
            AreaIndex::Item& run = index.items_.back();
            if (run.more_rows < UINT16_MAX &&
                std::uint64_t{last->dependent.row} + run.more_rows + 1 == item.dependent.row) {
                ++run.more_rows;
                continue;
            }
        }
        const std::uint32_t flags = (item.whole_column != 0 ? AreaIndex::whole_column_flag : 0) |
                                    (item.spill != 0 ? AreaIndex::spill_flag : 0);
        if (item.dependent.row > AreaIndex::row_bits)
            throw std::length_error("area index: a key outside the sheet bounds");
        index.items_.push_back(
            {item.first_row, item.last_row, narrowed<std::uint32_t>(item.dependent.sheet),
             item.dependent.row | flags, narrowed<std::uint16_t>(item.first_column),
             narrowed<std::uint16_t>(item.last_column),
             narrowed<std::uint16_t>(item.dependent.column), 0});
        last = &item;
    }
    if (index.items_.size() < index.items_.capacity() / 2) index.items_.shrink_to_fit();
    // The leaves' bounds, then each level's from the one below, until one root is left.
    const std::size_t leaves =
        (index.items_.size() + area_index_node_capacity - 1) / area_index_node_capacity;
    std::size_t nodes = leaves;
    std::size_t all = leaves;
    while (nodes > 1) {
        nodes = (nodes + area_index_node_capacity - 1) / area_index_node_capacity;
        all += nodes;
    }
    index.bounds_.reserve(all);
    index.level_starts_.push_back(0);
    for (std::size_t leaf = 0; leaf < leaves; ++leaf) {
        if (stop()) return std::nullopt;
        const std::size_t first = leaf * area_index_node_capacity;
        const std::size_t end = std::min(index.items_.size(), first + area_index_node_capacity);
        AreaIndexBounds b{index.items_[first].first_row, index.items_[first].last_row,
                          index.items_[first].first_column, index.items_[first].last_column};
        for (std::size_t i = first; i < end; ++i) {
            const AreaIndex::Item& item = index.items_[i];
            b.first_row = std::min(b.first_row, item.first_row);
            b.last_row = std::max(b.last_row, item.last_row);
            b.first_column = std::min<std::uint32_t>(b.first_column, item.first_column);
            b.last_column = std::max<std::uint32_t>(b.last_column, item.last_column);
        }
        index.bounds_.push_back(b);
    }
    index.level_starts_.push_back(static_cast<std::uint32_t>(index.bounds_.size()));
    while (index.node_count(index.level_count() - 1) > 1) {
        const std::size_t below = index.level_starts_[index.level_count() - 1];
        const std::size_t count = index.node_count(index.level_count() - 1);
        for (std::size_t first = 0; first < count; first += area_index_node_capacity) {
            if (stop()) return std::nullopt;
            const std::size_t size = std::min(count - first, area_index_node_capacity);
            index.bounds_.push_back(enclosing(
                std::span<const AreaIndexBounds>(index.bounds_).subspan(below + first, size)));
        }
        index.level_starts_.push_back(static_cast<std::uint32_t>(index.bounds_.size()));
    }
    return index;
}

}  // namespace gridmint::calculation::eval
