#include "calculation/eval/orchestration/evaluation_order.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <queue>
#include <stdexcept>

#include "calculation/eval/cell_lists.hpp"
#include "calculation/eval/context.hpp"

namespace gridmint::calculation::eval::orchestration {

namespace {

using Cancelled = workbook::Cancelled;

// A formula's position in the map's key order, and a count of edges: 32 bits, which halves
// the memory the order takes while it is built (the callers hold fewer than 2^32 formulas).
using Position = std::uint32_t;

// Adjacency lists by formula position (the map's key order), packed one after another.
struct Adjacency {
    std::vector<Position> offsets;  // size n + 1
    std::vector<Position> targets;
    std::span<const Position> of(std::size_t i) const {
        return std::span<const Position>(targets).subspan(offsets[i], offsets[i + 1] - offsets[i]);
    }
};

// Strongly connected components over the left-over formulas in two depth-first passes with
// explicit stacks: finish order over precedents, then components over dependents taken in
// reverse finish order. A component is cyclic with two or more members, or one member that
// lists itself.
std::expected<std::vector<bool>, Cancelled> find_cyclic_cells(const std::vector<bool>& left_over,
                                                              const Adjacency& precedents,
                                                              const Adjacency& dependents,
                                                              CancellationCheck check) {
    const std::size_t n = left_over.size();
    std::vector<bool> visited(n, false);
    std::vector<std::size_t> finished;
    std::vector<std::pair<std::size_t, bool>> stack;  // (formula, finish frame)
    for (std::size_t root = 0; root < n; ++root) {
        if (!left_over[root] || visited[root]) continue;
        if (check()) return std::unexpected(Cancelled{});
        stack.push_back({root, false});
        while (!stack.empty()) {
            if (check()) return std::unexpected(Cancelled{});
            auto [cell, finish] = stack.back();
            stack.pop_back();
            if (finish) {
                finished.push_back(cell);
                continue;
            }
            if (visited[cell]) continue;
            visited[cell] = true;
            stack.push_back({cell, true});
            for (std::size_t p : precedents.of(cell)) {
                if (check()) return std::unexpected(Cancelled{});
                if (left_over[p] && !visited[p]) stack.push_back({p, false});
            }
        }
    }
    std::vector<bool> assigned(n, false);
    std::vector<bool> cyclic(n, false);
    std::vector<std::size_t> component;
    std::vector<std::size_t> pending;
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
        if (assigned[*it]) continue;
        component.clear();
        pending.assign(1, *it);
        assigned[*it] = true;
        while (!pending.empty()) {
            if (check()) return std::unexpected(Cancelled{});
            std::size_t cell = pending.back();
            pending.pop_back();
            component.push_back(cell);
            for (std::size_t d : dependents.of(cell)) {
                if (left_over[d] && !assigned[d]) {
                    assigned[d] = true;
                    pending.push_back(d);
                }
            }
        }
        bool is_cycle = component.size() > 1;
        if (!is_cycle) {
            auto own = precedents.of(component[0]);
            is_cycle = std::find(own.begin(), own.end(), component[0]) != own.end();
        }
        if (is_cycle)
            for (std::size_t cell : component) cyclic[cell] = true;
    }
    return cyclic;
}

// The formulas of a precedent map by position in its key order: packed lists answer from
// their own keys; a map of lists through a sorted copy of its keys.
template <class Precedents>
class FormulaIndex {
public:
    explicit FormulaIndex(const Precedents& precedents) {
        std::vector<CellKey> keys;
        keys.reserve(precedents.size());
        for (const auto& [cell, list] : precedents) keys.push_back(cell);
        keys_ = SortedCellKeys<CellKey>(std::move(keys));
    }
    std::optional<std::size_t> find(const CellKey& key, std::size_t guess) const {
        return keys_.find_near(key, guess);
    }
    const CellKey& key(std::size_t position) const { return keys_.keys()[position]; }
    CellSequence keys_in_order() const { return keys_.keys(); }

private:
    SortedCellKeys<CellKey> keys_;
};

template <>
class FormulaIndex<PrecedentLists> {
public:
    explicit FormulaIndex(const PrecedentLists& precedents) : precedents_(precedents) {}
    std::optional<std::size_t> find(const CellKey& key, std::size_t guess) const {
        return precedents_.position_near(key, guess);
    }
    const CellKey& key(std::size_t position) const { return precedents_.key(position); }
    // The lists' keys: the map's shared table where they take it, not a copy.
    CellSequence keys_in_order() const {
        if (const auto& shared = precedents_.shared_key_table())
            return CellSequence(shared, precedents_.size());
        std::vector<CellKey> keys;
        keys.reserve(precedents_.size());
        for (std::size_t i = 0; i < precedents_.size(); ++i) keys.push_back(precedents_.key(i));
        return keys;
    }

private:
    const PrecedentLists& precedents_;
};

// The formulas of a map by sheet and column, each column's in row order, named by their
// positions in the map: which formulas an area holds is a search per column it spans that
// holds formulas. For each column that some area reads, a tree of counts over its formulas
// in row order (an iterative segment tree: node i over nodes 2i and 2i + 1, the formula at
// index k a leaf at m + k for m formulas), counting the ones not placed yet, so that an
// area is a few nodes of the trees of its columns.
class ColumnFormulas {
public:
    template <class Index>
    ColumnFormulas(const Index& formulas, std::size_t n) : where_(n) {
        // Keys ascend by (sheet, row, column): per sheet, sorting (column, position) gives
        // each column's formulas in row order.
        std::vector<std::uint64_t> pairs;
        for (std::size_t first = 0; first < n;) {
            const std::uint64_t sheet = formulas.key(first).sheet;
            std::size_t end = first;
            pairs.clear();
            for (; end < n && formulas.key(end).sheet == sheet; ++end)
                pairs.push_back(std::uint64_t{formulas.key(end).column} << 32 | end);
            std::sort(pairs.begin(), pairs.end());
            for (std::size_t i = 0; i < pairs.size();) {
                Group group{sheet, static_cast<std::uint32_t>(pairs[i] >> 32),
                            static_cast<Position>(rows_.size()), 0, kNoTree};
                for (; i < pairs.size() && (pairs[i] >> 32) == group.column; ++i) {
                    const auto position = static_cast<Position>(pairs[i]);
                    where_[position] = {static_cast<Position>(groups_.size()),
                                        static_cast<Position>(rows_.size() - group.first)};
                    rows_.push_back(formulas.key(position).row);
                    positions_.push_back(position);
                }
                group.size = static_cast<Position>(rows_.size() - group.first);
                groups_.push_back(group);
            }
            first = end;
        }
    }

    // Calls `visit(group, first, end)` for the index range of the formulas of each column
    // that `area` holds, in column order.
    template <class Visit>
    void each_in(const KeyArea& area, Visit&& visit) const {
        auto group = std::lower_bound(
            groups_.begin(), groups_.end(), std::pair{area.sheet, area.first_column},
            [](const Group& g, const std::pair<std::uint64_t, std::uint32_t>& at) {
                return std::pair{g.sheet, g.column} < at;
            });
        for (; group != groups_.end() && group->sheet == area.sheet &&
               group->column <= area.last_column;
             ++group) {
            auto rows = std::span<const std::uint32_t>(rows_).subspan(group->first, group->size);
            const auto first = std::lower_bound(rows.begin(), rows.end(), area.first_row);
            const auto end = std::upper_bound(first, rows.end(), area.last_row);
            if (first != end)
                visit(static_cast<std::size_t>(group - groups_.begin()),
                      static_cast<Position>(first - rows.begin()),
                      static_cast<Position>(end - rows.begin()));
        }
    }
    // Whether `area` holds a formula at or after `cell` in key order.
    bool holds_from(const KeyArea& area, const CellKey& cell) const {
        if (area.sheet != cell.sheet) return area.sheet > cell.sheet;
        bool found = false;
        if (area.last_row > cell.row) {
            KeyArea below = area;
            below.first_row = std::max<Position>(area.first_row, cell.row + 1);
            each_in(below, [&](std::size_t, Position, Position) { found = true; });
        }
        if (!found && area.first_row <= cell.row && cell.row <= area.last_row &&
            area.last_column >= cell.column) {
            KeyArea row = area;
            row.first_row = row.last_row = cell.row;
            row.first_column = std::max<Position>(area.first_column, cell.column);
            each_in(row, [&](std::size_t, Position, Position) { found = true; });
        }
        return found;
    }

    // Gives the column of `group` a tree of counts (once); the trees' nodes are numbered
    // one after another over the columns that have one.
    void plant(std::size_t group) {
        Group& g = groups_[group];
        if (g.tree != kNoTree) return;
        if (tree_nodes_ + 2 * std::size_t{g.size} >= UINT32_MAX)
            throw std::length_error("evaluation order: too many formulas in areas");
        g.tree = static_cast<Position>(tree_nodes_);
        tree_nodes_ += 2 * std::size_t{g.size};
    }
    // Each planted tree's counts, every formula not placed yet.
    std::vector<Position> counts() const {
        std::vector<Position> counts(tree_nodes_, 0);
        for (const Group& g : groups_) {
            if (g.tree == kNoTree) continue;
            Position* node = counts.data() + g.tree;
            for (std::size_t i = g.size; i < 2 * std::size_t{g.size}; ++i) node[i] = 1;
            for (std::size_t i = g.size; i-- > 1;) node[i] = node[2 * i] + node[2 * i + 1];
        }
        return counts;
    }
    // Calls `visit(node)` with the tree nodes, as numbered by plant, that together cover the
    // formulas first .. end - 1 of the planted `group`, each once.
    template <class Visit>
    void cover(std::size_t group, Position first, Position end, Visit&& visit) const {
        const Group& g = groups_[group];
        for (std::size_t l = first + std::size_t{g.size}, r = end + std::size_t{g.size}; l < r;
             l >>= 1, r >>= 1) {
            if (l & 1) visit(static_cast<Position>(g.tree + l++));
            if (r & 1) visit(static_cast<Position>(g.tree + --r));
        }
    }
    // Calls `visit(node)` with the nodes from the leaf of `formula` up to its tree's root,
    // when its column has a tree.
    template <class Visit>
    void climb(Position formula, Visit&& visit) const {
        const Group& g = groups_[where_[formula].group];
        if (g.tree == kNoTree) return;
        for (std::size_t i = g.size + std::size_t{where_[formula].index}; i >= 1; i >>= 1)
            visit(static_cast<Position>(g.tree + i));
    }
    // What a tree node stands over: its two children, or (a leaf) the formula it counts.
    struct Below {
        Position first = 0;
        Position second = 0;
        bool leaf = false;
    };
    Below below(Position node) const {
        auto group =
            std::upper_bound(planted().begin(), planted().end(), node,
                             [this](Position at, std::size_t g) { return at < groups_[g].tree; });
        const Group& g = groups_[*(group - 1)];
        const Position local = node - g.tree;
        if (local >= g.size) return {positions_[g.first + local - g.size], 0, true};
        return {static_cast<Position>(g.tree + 2 * local),
                static_cast<Position>(g.tree + 2 * local + 1), false};
    }
    std::size_t tree_nodes() const noexcept { return tree_nodes_; }
    // The planted groups by their first node (called once the planting is done).
    const std::vector<std::size_t>& planted() const {
        if (planted_.empty()) {
            for (std::size_t g = 0; g < groups_.size(); ++g)
                if (groups_[g].tree != kNoTree) planted_.push_back(g);
            std::ranges::sort(planted_, {}, [this](std::size_t g) { return groups_[g].tree; });
        }
        return planted_;
    }

private:
    static constexpr Position kNoTree = UINT32_MAX;
    struct Group {
        std::uint64_t sheet;
        std::uint32_t column;
        Position first;  // in rows_ and positions_
        Position size;
        Position tree;  // its first tree node; kNoTree without a tree
    };
    struct Where {
        Position group = 0;
        Position index = 0;  // in the group's row order
    };
    std::vector<Group> groups_;  // by (sheet, column)
    std::vector<std::uint32_t> rows_;
    std::vector<Position> positions_;
    std::vector<Where> where_;  // by formula position
    std::size_t tree_nodes_ = 0;
    mutable std::vector<std::size_t> planted_;
};

// Packed lists by a number (an area, a tree node, a formula), from (number, item) pairs.
struct PackedLists {
    std::vector<Position> starts;
    std::vector<Position> items;
    PackedLists(std::size_t count, const std::vector<std::pair<Position, Position>>& pairs)
        : starts(count + 1, 0), items(pairs.size()) {
        for (const auto& pair : pairs) ++starts[pair.first + 1];
        for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
        std::vector<Position> fill(starts.begin(), starts.end() - 1);
        for (const auto& pair : pairs) items[fill[pair.first]++] = pair.second;
    }
    std::span<const Position> of(std::size_t i) const {
        return std::span<const Position>(items).subspan(starts[i], starts[i + 1] - starts[i]);
    }
};

// The area precedents of an order by readiness. Each distinct area is a node that waits
// for the tree nodes covering its formulas; a formula waits for its cells and its areas.
// Areas that hold no formula of the map wait for nothing and are left out.
class AreaWaits {
public:
    AreaWaits(const AreaPrecedentLists& lists, std::size_t n, ColumnFormulas& columns,
              CancellationCheck check, bool& cancelled) {
        std::vector<std::pair<KeyArea, Position>> reads;  // (area, formula)
        for (std::size_t f = 0; f < n && f < lists.size(); ++f) {
            if (check()) {
                cancelled = true;
                return;
            }
            for (const KeyArea& area : lists.list(f))
                reads.emplace_back(area, static_cast<Position>(f));
        }
        std::sort(reads.begin(), reads.end());
        std::vector<std::pair<Position, Position>> readers;  // (area, formula)
        std::vector<std::pair<Position, Position>> parts;    // (area, tree node)
        std::vector<Position> area_of_read(reads.size());
        for (std::size_t i = 0; i < reads.size();) {
            if (check()) {
                cancelled = true;
                return;
            }
            const auto area = static_cast<Position>(areas_);
            const std::size_t before = parts.size();
            columns.each_in(reads[i].first, [&](std::size_t group, Position first, Position end) {
                columns.plant(group);
                columns.cover(group, first, end,
                              [&](Position node) { parts.emplace_back(area, node); });
            });
            std::size_t end = i;
            for (; end < reads.size() && reads[end].first == reads[i].first; ++end)
                if (parts.size() > before) readers.emplace_back(area, reads[end].second);
            if (parts.size() > before) ++areas_;
            i = end;
        }
        reads = {};
        readers_ = PackedLists(areas_, readers);
        parts_ = PackedLists(areas_, parts);
        std::vector<std::pair<Position, Position>> by_formula;
        by_formula.reserve(readers.size());
        for (const auto& [area, formula] : readers) by_formula.emplace_back(formula, area);
        areas_of_ = PackedLists(n, by_formula);
        std::vector<std::pair<Position, Position>> waiting;
        waiting.reserve(parts.size());
        for (const auto& [area, node] : parts) waiting.emplace_back(node, area);
        waiters_ = PackedLists(columns.tree_nodes(), waiting);
        pending_.resize(areas_);
        for (std::size_t a = 0; a < areas_; ++a)
            pending_[a] = static_cast<Position>(parts_.of(a).size());
        counts_ = columns.counts();
    }

    std::size_t areas() const noexcept { return areas_; }
    // The areas a formula waits for.
    std::span<const Position> areas_of(std::size_t formula) const { return areas_of_.of(formula); }
    std::span<const Position> readers(std::size_t area) const { return readers_.of(area); }
    std::span<const Position> parts(std::size_t area) const { return parts_.of(area); }
    // Tree nodes not counted down to zero, and areas still waiting.
    bool node_open(Position node) const { return counts_[node] > 0; }
    bool area_open(Position area) const { return pending_[area] > 0; }

    // Counts the placed formula out of the trees of its column; calls `ready(formula)` for
    // each reader of an area whose last formula it was (once per read). False when the
    // check stopped it.
    template <class Ready>
    bool place(const ColumnFormulas& columns, Position formula, CancellationCheck check,
               Ready&& ready) {
        bool stopped = false;
        columns.climb(formula, [&](Position node) {
            if (stopped || --counts_[node] > 0) return;
            for (Position area : waiters_.of(node)) {
                if (--pending_[area] > 0) continue;
                for (Position reader : readers_.of(area)) {
                    if (check()) {
                        stopped = true;
                        return;
                    }
                    ready(reader);
                }
            }
        });
        return !stopped;
    }

private:
    std::size_t areas_ = 0;
    PackedLists readers_{0, {}};
    PackedLists parts_{0, {}};
    PackedLists areas_of_{0, {}};
    PackedLists waiters_{0, {}};
    std::vector<Position> pending_;  // by area: covering nodes not counted down yet
    std::vector<Position> counts_;   // by tree node: formulas not placed yet
};

// Strongly connected components over the left-over formulas, their areas and the tree
// nodes between (an area reads its covering nodes, a node its children, a leaf its
// formula), by Tarjan's walk with an explicit stack. A formula is on a cycle when its
// component holds another member, or when it lists itself among its cells.
std::expected<std::vector<bool>, Cancelled> find_cyclic_cells_through_areas(
    const std::vector<bool>& left_over, const Adjacency& precedents, const AreaWaits& waits,
    const ColumnFormulas& columns, CancellationCheck check) {
    const std::size_t n = left_over.size();
    const std::size_t areas = waits.areas();
    const std::size_t total = n + areas + columns.tree_nodes();
    auto open = [&](std::size_t v) {
        if (v < n) return static_cast<bool>(left_over[v]);
        if (v < n + areas) return waits.area_open(static_cast<Position>(v - n));
        return waits.node_open(static_cast<Position>(v - n - areas));
    };
    // The k-th vertex a vertex reads, or none past the last.
    auto edge = [&](std::size_t v, std::size_t k) -> std::optional<std::size_t> {
        if (v < n) {
            const auto cells = precedents.of(v);
            if (k < cells.size()) return cells[k];
            const auto own = waits.areas_of(v);
            if (k - cells.size() < own.size()) return n + own[k - cells.size()];
            return std::nullopt;
        }
        if (v < n + areas) {
            const auto parts = waits.parts(static_cast<Position>(v - n));
            if (k < parts.size()) return n + areas + parts[k];
            return std::nullopt;
        }
        const ColumnFormulas::Below below = columns.below(static_cast<Position>(v - n - areas));
        if (below.leaf) return k == 0 ? std::optional<std::size_t>(below.first) : std::nullopt;
        if (k > 1) return std::nullopt;
        return n + areas + (k == 0 ? below.first : below.second);
    };
    constexpr std::size_t kUnvisited = SIZE_MAX;
    std::vector<std::size_t> index(total, kUnvisited);
    std::vector<std::size_t> low(total, 0);
    std::vector<bool> on_stack(total, false);
    std::vector<std::size_t> component_size(total, 0);
    std::vector<std::size_t> component(total, kUnvisited);
    std::vector<std::size_t> members;                        // Tarjan's stack
    std::vector<std::pair<std::size_t, std::size_t>> calls;  // (vertex, next edge)
    std::size_t next_index = 0;
    for (std::size_t root = 0; root < n; ++root) {
        if (!left_over[root] || index[root] != kUnvisited) continue;
        if (check()) return std::unexpected(Cancelled{});
        calls.push_back({root, 0});
        index[root] = low[root] = next_index++;
        members.push_back(root);
        on_stack[root] = true;
        while (!calls.empty()) {
            if (check()) return std::unexpected(Cancelled{});
            auto& [v, k] = calls.back();
            const auto w = edge(v, k);
            if (w) {
                ++k;
                if (!open(*w)) continue;
                if (index[*w] == kUnvisited) {
                    index[*w] = low[*w] = next_index++;
                    members.push_back(*w);
                    on_stack[*w] = true;
                    calls.push_back({*w, 0});
                } else if (on_stack[*w]) {
                    low[v] = std::min(low[v], index[*w]);
                }
                continue;
            }
            const std::size_t done = v;
            calls.pop_back();
            if (!calls.empty())
                low[calls.back().first] = std::min(low[calls.back().first], low[done]);
            if (low[done] != index[done]) continue;
            std::size_t size = 0;
            for (auto at = members.end(); at != members.begin() && *(at - 1) != done;) --at, ++size;
            ++size;
            for (std::size_t i = 0; i < size; ++i) {
                const std::size_t member = members.back();
                members.pop_back();
                on_stack[member] = false;
                component[member] = done;
            }
            component_size[done] = size;
        }
    }
    std::vector<bool> cyclic(n, false);
    for (std::size_t f = 0; f < n; ++f) {
        if (!left_over[f]) continue;
        if (check()) return std::unexpected(Cancelled{});
        if (component_size[component[f]] > 1) {
            cyclic[f] = true;
            continue;
        }
        const auto own = precedents.of(f);
        cyclic[f] = std::find(own.begin(), own.end(), f) != own.end();
    }
    return cyclic;
}

}  // namespace

namespace {

template <class Precedents>
std::expected<EvaluationOrder, Cancelled> order_with_areas(const Precedents& precedent_map,
                                                           const AreaPrecedentLists* areas,
                                                           CancellationCheck check,
                                                           OrderWalk walk_mode) {
    const std::size_t n = precedent_map.size();
    if (n >= UINT32_MAX) throw std::length_error("evaluation order: too many formulas");
    const FormulaIndex<Precedents> formulas(precedent_map);

    // Precedents by position.
    Adjacency precedents;
    precedents.offsets.reserve(n + 1);
    precedents.offsets.push_back(0);
    std::vector<Position> dependent_counts(n + 1, 0);
    std::size_t f = 0;
    NearbyPositions nearby;
    bool every_precedent_ascending = true;  // a formula, and after the one before it in its list
    bool in_key_order = true;               // every formula's precedents lie before it in key order
    for (const auto& [cell, list] : precedent_map) {
        if (check()) return std::unexpected(Cancelled{});
        std::size_t j = 0;
        CellKey previous{};
        for (const CellKey& precedent : list) {
            if (check()) return std::unexpected(Cancelled{});
            if (j > 0 && !(previous < precedent)) every_precedent_ascending = false;
            previous = precedent;
            if (auto p = formulas.find(precedent, nearby.guess(cell.column, j, f))) {
                nearby.found(cell.column, j, f, *p);
                if (precedents.targets.size() >= UINT32_MAX - 1)
                    throw std::length_error("evaluation order: too many precedents");
                precedents.targets.push_back(static_cast<Position>(*p));
                ++dependent_counts[*p + 1];
                if (*p >= f) in_key_order = false;
            } else {
                every_precedent_ascending = false;
            }
            ++j;
        }
        precedents.offsets.push_back(static_cast<Position>(precedents.targets.size()));
        ++f;
    }
    // Area precedents: the key order still holds where every formula of the map that an
    // area holds comes before its reader, which most areas show by where they lie.
    const bool with_areas = areas != nullptr && areas->any();
    std::optional<ColumnFormulas> columns;
    if (with_areas) {
        for (std::size_t i = 0; i < n && i < areas->size() && in_key_order; ++i) {
            if (check()) return std::unexpected(Cancelled{});
            const CellKey& reader = formulas.key(i);
            for (const KeyArea& area : areas->list(i)) {
                if (area.sheet < reader.sheet ||
                    (area.sheet == reader.sheet &&
                     (area.last_row < reader.row ||
                      (area.last_row == reader.row && area.last_column < reader.column))))
                    continue;
                if (!columns) columns.emplace(formulas, n);
                if (columns->holds_from(area, reader)) {
                    in_key_order = false;
                    break;
                }
            }
        }
    }
    // Dependents by position: only the walk by readiness and the graph, which takes them
    // over where every list ascends, need them.
    const bool walk = !in_key_order || walk_mode == OrderWalk::AlwaysByReadiness;
    Adjacency dependents;
    if (walk || every_precedent_ascending) {
        dependents.offsets.resize(n + 1, 0);
        for (std::size_t i = 0; i < n; ++i)
            dependents.offsets[i + 1] = dependents.offsets[i] + dependent_counts[i + 1];
        dependents.targets.resize(precedents.targets.size());
        std::vector<Position> fill(dependents.offsets.begin(), dependents.offsets.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            for (Position p : precedents.of(i))
                dependents.targets[fill[p]++] = static_cast<Position>(i);
    }
    dependent_counts = {};

    EvaluationOrder result;
    if (!walk) {
        // Every formula comes after its precedents in key order, so the walk below would
        // take the formulas in key order: each is ready once those before it are taken, and
        // is the smallest ready one. Its polls are kept as they are, one per formula while
        // it gathers the ready ones, one per formula taken and one per dependent visited.
        for (std::size_t poll = 2 * n + precedents.targets.size(); poll > 0; --poll)
            if (check()) return std::unexpected(Cancelled{});
        result.order = formulas.keys_in_order();
        result.in_key_order = true;
        if (every_precedent_ascending)
            result.dependents =
                PositionDependents{std::move(dependents.offsets), std::move(dependents.targets)};
        return result;
    }

    // The counts of unprocessed precedents. Each formula is ready once, so taking the
    // smallest ready position each time gives the order an ordered set of keys would. The
    // formulas ready from the start are already in position order and are taken from their
    // list; only those made ready on the way go through a min-heap.
    std::vector<Position> remaining(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        remaining[i] = precedents.offsets[i + 1] - precedents.offsets[i];
    // A formula also waits once for each of its areas that holds formulas of the map.
    std::optional<AreaWaits> waits;
    if (with_areas) {
        if (!columns) columns.emplace(formulas, n);
        bool cancelled = false;
        waits.emplace(*areas, n, *columns, check, cancelled);
        if (cancelled) return std::unexpected(Cancelled{});
        for (std::size_t i = 0; i < n; ++i)
            remaining[i] += static_cast<Position>(waits->areas_of(i).size());
    }
    std::vector<Position> seeds;
    for (std::size_t i = 0; i < n; ++i) {
        if (check()) return std::unexpected(Cancelled{});
        if (remaining[i] == 0) seeds.push_back(static_cast<Position>(i));
    }
    std::priority_queue<Position, std::vector<Position>, std::greater<>> ready;
    std::size_t next_seed = 0;
    std::vector<CellKey> order;
    order.reserve(n);
    while (next_seed < seeds.size() || !ready.empty()) {
        Position cell;
        if (ready.empty() || (next_seed < seeds.size() && seeds[next_seed] < ready.top())) {
            cell = seeds[next_seed++];
        } else {
            cell = ready.top();
            ready.pop();
        }
        if (check()) return std::unexpected(Cancelled{});
        order.push_back(formulas.key(cell));
        for (Position d : dependents.of(cell)) {
            if (check()) return std::unexpected(Cancelled{});
            if (--remaining[d] == 0) ready.push(d);
        }
        if (waits && !waits->place(*columns, cell, check, [&](Position d) {
                if (--remaining[d] == 0) ready.push(d);
            }))
            return std::unexpected(Cancelled{});
    }
    auto hand_over_dependents = [&] {
        if (every_precedent_ascending)
            result.dependents =
                PositionDependents{std::move(dependents.offsets), std::move(dependents.targets)};
    };
    const bool every_formula_placed = order.size() == n;
    result.order = std::move(order);
    if (every_formula_placed) {
        hand_over_dependents();
        return result;
    }

    std::vector<bool> left_over(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        if (check()) return std::unexpected(Cancelled{});
        left_over[i] = remaining[i] > 0;
    }
    auto cyclic =
        waits ? find_cyclic_cells_through_areas(left_over, precedents, *waits, *columns, check)
              : find_cyclic_cells(left_over, precedents, dependents, check);
    if (!cyclic) return std::unexpected(Cancelled{});
    for (std::size_t i = 0; i < n; ++i) {
        if (!left_over[i]) continue;
        if (check()) return std::unexpected(Cancelled{});
        if ((*cyclic)[i])
            result.cyclic.insert(result.cyclic.end(), formulas.key(i));
        else
            result.blocked.insert(result.blocked.end(), formulas.key(i));
    }
    hand_over_dependents();
    return result;
}

}  // namespace

template <class Precedents>
std::expected<EvaluationOrder, Cancelled> order_formulas_for_evaluation(
    const Precedents& precedents, CancellationCheck check, OrderWalk walk) {
    return order_with_areas(precedents, nullptr, check, walk);
}

std::expected<EvaluationOrder, Cancelled> order_formulas_for_evaluation(
    const PrecedentLists& precedents, const AreaPrecedentLists* areas, CancellationCheck check,
    OrderWalk walk) {
    return order_with_areas(precedents, areas, check, walk);
}

template std::expected<EvaluationOrder, Cancelled> order_formulas_for_evaluation(
    const PrecedentLists&, CancellationCheck, OrderWalk);
template std::expected<EvaluationOrder, Cancelled> order_formulas_for_evaluation(
    const TargetPrecedents&, CancellationCheck, OrderWalk);

}  // namespace gridmint::calculation::eval::orchestration
