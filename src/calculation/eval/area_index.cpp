#include "calculation/eval/area_index.hpp"

#include <algorithm>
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
    return std::tuple(item.sheet, item.first_row, item.last_row, item.first_column,
                      item.last_column, item.whole_column, item.spill, item.dependent.sheet,
                      item.dependent.row, item.dependent.column);
}

AreaIndexBounds bounds_of_items(const std::vector<AreaDependent>& items) {
    AreaIndexBounds b{items[0].first_row, items[0].last_row, items[0].first_column,
                      items[0].last_column};
    for (const auto& item : items) {
        b.first_row = std::min(b.first_row, item.first_row);
        b.last_row = std::max(b.last_row, item.last_row);
        b.first_column = std::min(b.first_column, item.first_column);
        b.last_column = std::max(b.last_column, item.last_column);
    }
    return b;
}

AreaIndexBounds bounds_of_nodes(const std::vector<AreaIndexNode>& nodes) {
    AreaIndexBounds b = nodes[0].bounds;
    for (const auto& node : nodes) {
        b.first_row = std::min(b.first_row, node.bounds.first_row);
        b.last_row = std::max(b.last_row, node.bounds.last_row);
        b.first_column = std::min(b.first_column, node.bounds.first_column);
        b.last_column = std::max(b.last_column, node.bounds.last_column);
    }
    return b;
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

namespace {

template <class Emit, class Step>
bool query(const AreaIndexNode& node, std::uint32_t row, std::uint32_t column, Emit& emit,
           Step& step) {
    if (step()) return true;
    const AreaIndexBounds& b = node.bounds;
    if (row < b.first_row || row > b.last_row || column < b.first_column || column > b.last_column)
        return false;
    if (node.kind == AreaIndexNode::Kind::Leaf) {
        for (const AreaDependent& item : node.items) {
            if (step()) return true;
            if (item.first_column <= column && column <= item.last_column &&
                item.first_row <= row && row <= item.last_row)
                emit(item);
        }
        return false;
    }
    for (const AreaIndexNode& child : node.children)
        if (query(child, row, column, emit, step)) return true;
    return false;
}

}  // namespace

bool query_area_index(const AreaIndexNode& node, std::uint32_t row, std::uint32_t column,
                      std::set<CellKey>& out, AreaQueryPoll& poll) {
    auto step = [&] { return poll.step(); };
    auto emit = [&](const AreaDependent& item) { out.insert(item.dependent); };
    return query(node, row, column, emit, step);
}

bool query_area_index(const AreaIndexNode& node, std::uint32_t row, std::uint32_t column,
                      std::set<CellKey>& out, store::CountingPoll& poll) {
    auto step = [&] { return poll.tick(); };
    auto emit = [&](const AreaDependent& item) { out.insert(item.dependent); };
    return query(node, row, column, emit, step);
}

bool query_area_readers(const AreaIndexNode& node, std::uint32_t row, std::uint32_t column,
                        std::vector<CellKey>& out, store::CountingPoll& poll) {
    auto step = [&] { return poll.tick(); };
    auto emit = [&](const AreaDependent& item) {
        if (item.spill == 0) out.push_back(item.dependent);
    };
    return query(node, row, column, emit, step);
}

std::optional<AreaIndexNode> pack_area_index(std::vector<AreaDependent> items,
                                             CancellationCheck check, bool& cancelled) {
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
    if (!ascending)
        std::sort(codes.begin(), codes.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return field_key(items[a.second]) < field_key(items[b.second]);
        });
    if (stop()) return std::nullopt;
    if (!ascending)
        codes.erase(std::unique(codes.begin(), codes.end(),
                                [&](const auto& a, const auto& b) {
                                    return items[a.second] == items[b.second];
                                }),
                    codes.end());
    if (stop()) return std::nullopt;

    std::vector<AreaIndexNode> level;
    level.reserve(items.size() / area_index_node_capacity + 1);
    for (std::size_t start = 0; start < codes.size(); start += area_index_node_capacity) {
        if (stop()) return std::nullopt;
        AreaIndexNode leaf;
        const std::size_t end = std::min(codes.size(), start + area_index_node_capacity);
        leaf.items.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) leaf.items.push_back(items[codes[i].second]);
        leaf.bounds = bounds_of_items(leaf.items);
        level.push_back(std::move(leaf));
    }
    while (level.size() > 1) {
        std::vector<AreaIndexNode> next;
        next.reserve(level.size() / area_index_node_capacity + 1);
        for (std::size_t start = 0; start < level.size(); start += area_index_node_capacity) {
            if (stop()) return std::nullopt;
            AreaIndexNode branch;
            branch.kind = AreaIndexNode::Kind::Branch;
            const std::size_t end = std::min(level.size(), start + area_index_node_capacity);
            branch.children.assign(
                std::make_move_iterator(level.begin() + static_cast<std::ptrdiff_t>(start)),
                std::make_move_iterator(level.begin() + static_cast<std::ptrdiff_t>(end)));
            branch.bounds = bounds_of_nodes(branch.children);
            next.push_back(std::move(branch));
        }
        level = std::move(next);
    }
    return std::move(level.front());
}

}  // namespace gridmint::calculation::eval
