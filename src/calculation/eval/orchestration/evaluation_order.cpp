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
    std::vector<CellKey> keys_in_order() const { return keys_.keys(); }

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
    std::vector<CellKey> keys_in_order() const {
        std::vector<CellKey> keys;
        keys.reserve(precedents_.size());
        for (std::size_t i = 0; i < precedents_.size(); ++i) keys.push_back(precedents_.key(i));
        return keys;
    }

private:
    const PrecedentLists& precedents_;
};

}  // namespace

template <class Precedents>
std::expected<EvaluationOrder, Cancelled> order_formulas_for_evaluation(
    const Precedents& precedent_map, CancellationCheck check, OrderWalk walk_mode) {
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
    std::vector<Position> seeds;
    for (std::size_t i = 0; i < n; ++i) {
        if (check()) return std::unexpected(Cancelled{});
        if (remaining[i] == 0) seeds.push_back(static_cast<Position>(i));
    }
    std::priority_queue<Position, std::vector<Position>, std::greater<>> ready;
    std::size_t next_seed = 0;
    result.order.reserve(n);
    while (next_seed < seeds.size() || !ready.empty()) {
        Position cell;
        if (ready.empty() || (next_seed < seeds.size() && seeds[next_seed] < ready.top())) {
            cell = seeds[next_seed++];
        } else {
            cell = ready.top();
            ready.pop();
        }
        if (check()) return std::unexpected(Cancelled{});
        result.order.push_back(formulas.key(cell));
        for (Position d : dependents.of(cell)) {
            if (check()) return std::unexpected(Cancelled{});
            if (--remaining[d] == 0) ready.push(d);
        }
    }
    auto hand_over_dependents = [&] {
        if (every_precedent_ascending)
            result.dependents =
                PositionDependents{std::move(dependents.offsets), std::move(dependents.targets)};
    };
    if (result.order.size() == n) {
        hand_over_dependents();
        return result;
    }

    std::vector<bool> left_over(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        if (check()) return std::unexpected(Cancelled{});
        left_over[i] = remaining[i] > 0;
    }
    auto cyclic = find_cyclic_cells(left_over, precedents, dependents, check);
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

template std::expected<EvaluationOrder, Cancelled> order_formulas_for_evaluation(
    const PrecedentLists&, CancellationCheck, OrderWalk);
template std::expected<EvaluationOrder, Cancelled> order_formulas_for_evaluation(
    const TargetPrecedents&, CancellationCheck, OrderWalk);

}  // namespace gridmint::calculation::eval::orchestration
