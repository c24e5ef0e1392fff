#pragma once

// The cancellable walks the session runs over workbook state: every formula cell of a
// workbook or of a dependency graph, and the formula cells an edit affects (for the edit
// itself, and split into direct and transitive cells for a preview report). Each walk
// gives its whole result or Cancelled, never part of one.
//
// Cells are named by sheet id throughout, so a cell a graph recorded before sheets were
// added, moved or removed still names the same sheet, or no sheet at all (and is then
// left out), never a neighbour that took its position.
//
// Two polling disciplines: the collections ask the check before every item; the impact
// walks, which visit many small items, count them on one CountingPoll shared with the
// graph's dependents lookup and ask the check once every 256 items.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/eval/cell_tile_table.hpp"
#include "calculation/store/calculation_store.hpp"
#include "workbook/address.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::calculation::store {

// The counting discipline: every counted item adds one; at 256 the counter restarts and
// the check is asked, so the first question comes at the 256th item.
class CountingPoll {
public:
    explicit CountingPoll(CancellationCheck check) noexcept : check_(check) {}

    // Counts one item; true when the work must stop.
    bool tick() noexcept {
        if (++counter_ < 256) return false;
        counter_ = 0;
        return check_();
    }

private:
    CancellationCheck check_;
    std::uint32_t counter_ = 0;
};

// What the walks read of a dependency graph, keyed by CellKey:
//   formula_cells()                  every formula cell the graph records (any order);
//   is_formula_cell(cell)            whether the graph records the cell as a formula;
//   direct_dependents(cell, p, out)  replaces `out` with the formulas depending on the
//                                    cell directly (exact cell edges and range edges of
//                                    its sheet), ascending without repeats, counting each
//                                    visited item on p; false when p said stop;
//   dependents_of(formula)           the formulas that depend on a formula cell;
//   area_readers(formula, p, out)    optional: the formulas that depend on a formula cell
//                                    through a rectangle they read, where dependents_of
//                                    leaves those out (same contract as direct_dependents).
template <class G>
concept WalkableDependencyGraph = requires(const G& graph, const CellKey& cell, CountingPoll& poll,
                                           std::vector<CellKey>& out) {
    { graph.formula_cells() } -> std::ranges::input_range;
    { graph.is_formula_cell(cell) } -> std::convertible_to<bool>;
    { graph.direct_dependents(cell, poll, out) } -> std::same_as<bool>;
    { graph.dependents_of(cell) } -> std::ranges::forward_range;
    requires std::convertible_to<std::ranges::range_value_t<decltype(graph.dependents_of(cell))>,
                                 CellKey>;
};

// A graph's dependents_of for a walk that asks for formula after formula: through the
// graph's DependentsLookup, which remembers where the last formula stood, when it has one.
template <WalkableDependencyGraph G>
class WalkedDependents {
    template <class>
    struct LookupOf {
        struct type {};
    };
    template <class H>
    requires requires { typename H::DependentsLookup; }
    struct LookupOf<H> {
        using type = typename H::DependentsLookup;
    };

public:
    explicit WalkedDependents(const G& graph) noexcept : graph_(graph) {}
    auto operator()(const CellKey& formula) {
        if constexpr (requires { typename G::DependentsLookup; })
            return graph_.dependents_of(formula, lookup_);
        else
            return graph_.dependents_of(formula);
    }

private:
    const G& graph_;
    typename LookupOf<G>::type lookup_;
};

// Cells already reached by a walk: a bit per cell in tiles of 8 x 8 cells, so the closure
// over a column of formulas tests and marks neighbours instead of allocating a node each.
class ReachedCells {
public:
    // True when `cell` was not reached before (it is now).
    bool reach(const CellKey& cell) { return cells_.try_emplace(cell).second; }

private:
    struct Hash {
        std::uint64_t operator()(const CellKey& cell) const {
            return eval::mix_cell_position(cell.sheet_id, cell.row, cell.column);
        }
    };
    eval::CellTileTable<CellKey, bool, Hash> cells_;
};

using WalkOutcome = std::expected<CellKeySet, Cancelled>;

struct AffectedCells {
    CellKeySet direct;      // the edited formulas, their direct dependents, spill anchors
    CellKeySet transitive;  // reachable through dependents and not direct
};

// Whether the address of `cell` lies on a sheet.
inline bool in_sheet_bounds(const CellKey& cell) noexcept {
    return cell.row >= 1 && cell.row <= workbook::MAX_ROW && cell.column >= 1 &&
           cell.column <= workbook::MAX_COLUMN;
}

// Whether `cell` still names a cell of `workbook`: its sheet exists and the address is
// in bounds.
bool cell_in_workbook(const workbook::WorkbookModel& workbook, const CellKey& cell);

// cell_in_workbook for cells that come sheet by sheet: the sheet of the last cell is
// remembered. Borrows the workbook.
class CellsInWorkbook {
public:
    explicit CellsInWorkbook(const workbook::WorkbookModel& workbook) noexcept
        : workbook_(workbook) {}
    bool contains(const CellKey& cell) {
        if (cell.sheet_id != sheet_id_ || !known_) {
            sheet_id_ = cell.sheet_id;
            known_ = true;
            sheet_found_ = workbook_.sheet_by_id(cell.sheet_id) != nullptr;
        }
        return sheet_found_ && in_sheet_bounds(cell);
    }

private:
    const workbook::WorkbookModel& workbook_;
    std::uint32_t sheet_id_ = 0;
    bool known_ = false;
    bool sheet_found_ = false;
};

// Whether the workbook holds a formula at `cell`.
bool workbook_holds_formula(const workbook::WorkbookModel& workbook, const CellKey& cell);

// Every formula cell of every sheet; asks the check before each formula cell.
WalkOutcome collect_formula_cells(const workbook::WorkbookModel& workbook, CancellationCheck check);

// Every formula cell the graph records that still names a cell of the workbook; asks the
// check before each recorded cell.
template <WalkableDependencyGraph G>
WalkOutcome collect_graph_formula_cells(const workbook::WorkbookModel& workbook, const G& graph,
                                        CancellationCheck check) {
    std::vector<CellKey> cells;
    for (const CellKey& cell : graph.formula_cells()) {
        if (check()) return std::unexpected(Cancelled{});
        if (cell_in_workbook(workbook, cell)) cells.push_back(cell);
    }
    return CellKeySet::from_unsorted(std::move(cells));
}

// How many formula cells the graph records that still name a cell of the workbook; asks
// the check before each recorded cell.
template <WalkableDependencyGraph G>
std::expected<std::uint64_t, Cancelled> count_graph_formula_cells(
    const workbook::WorkbookModel& workbook, const G& graph, CancellationCheck check) {
    std::uint64_t count = 0;
    for (const CellKey& cell : graph.formula_cells()) {
        if (check()) return std::unexpected(Cancelled{});
        if (cell_in_workbook(workbook, cell)) ++count;
    }
    return count;
}

// How many formula cells the workbook's sheets hold.
std::uint64_t count_formula_cells(const workbook::WorkbookModel& workbook);

// The formula cells that editing `edited` affects, in `workbook` as it is after the edit:
// the edited cells that hold a formula now or held one in the graph, the anchors of
// dynamic spills the edited cells lie in (per `previous`), their direct dependents, and
// everything reachable from those through the graph's dependents. Cells on sheets the
// workbook no longer has are left out. Asks the check at entry, then counts.
template <WalkableDependencyGraph G>
std::expected<AffectedCells, Cancelled> collect_affected_cells_for_report(
    const workbook::WorkbookModel& workbook, const G& graph, const CalculationStore* previous,
    std::span<const CellKey> edited, CancellationCheck check) {
    if (check()) return std::unexpected(Cancelled{});
    CountingPoll poll(check);

    std::vector<CellKey> positions;
    positions.reserve(edited.size());
    for (const CellKey& cell : edited) {
        if (poll.tick()) return std::unexpected(Cancelled{});
        if (workbook.sheet_by_id(cell.sheet_id) != nullptr) positions.push_back(cell);
    }

    // The direct cells are gathered in visiting order and sorted once.
    std::vector<CellKey> direct;
    if (previous != nullptr) {
        for (const CellKey& cell : edited) {
            if (poll.tick()) return std::unexpected(Cancelled{});
            if (!cell_in_workbook(workbook, cell)) continue;
            const std::optional<tiles::CellView> shown = calculation_store_find(*previous, cell);
            // Writing into a spill changes what its anchor spills; a legacy array's range
            // is fixed by its formula and is not affected this way.
            const ArrayPlacement* placement = shown ? shown->placement() : nullptr;
            if (placement != nullptr && shown->origin() == CellOrigin::DynamicSpill &&
                workbook.sheet_by_id(placement->anchor.sheet_id) != nullptr)
                direct.push_back(placement->anchor);
        }
        // An edit where a refused spill would go may have freed its room.
        if (previous->blocked_spills) {
            for (const CellKey& cell : edited) {
                for (const BlockedSpill& blocked : *previous->blocked_spills) {
                    if (poll.tick()) return std::unexpected(Cancelled{});
                    const CellRect& r = blocked.wanted;
                    if (blocked.anchor.sheet_id == cell.sheet_id && r.start_row <= cell.row &&
                        cell.row <= r.end_row && r.start_column <= cell.column &&
                        cell.column <= r.end_column &&
                        workbook.sheet_by_id(blocked.anchor.sheet_id) != nullptr)
                        direct.push_back(blocked.anchor);
                }
            }
        }
    }

    std::vector<CellKey> dependents;
    for (const CellKey& cell : positions) {
        if (!graph.direct_dependents(cell, poll, dependents)) return std::unexpected(Cancelled{});
        for (const CellKey& dependent : dependents) {
            if (poll.tick()) return std::unexpected(Cancelled{});
            direct.push_back(dependent);
        }
        // An edited formula is affected itself, and so is a cell that has just become a
        // formula, which the graph built before the edit does not know.
        if (graph.is_formula_cell(cell) || workbook_holds_formula(workbook, cell))
            direct.push_back(cell);
    }
    // One edited cell's dependents come ascending: often the whole list is in order.
    if (!std::ranges::is_sorted(direct)) std::ranges::sort(direct);
    direct.erase(std::unique(direct.begin(), direct.end()), direct.end());

    // Every cell reachable from a direct one, in the order the walk reaches them, then
    // ascending.
    ReachedCells reached;
    WalkedDependents dependents_of(graph);
    std::vector<CellKey> reachable;
    std::vector<CellKey> stack(direct.begin(), direct.end());
    std::vector<CellKey> area_readers;
    while (!stack.empty()) {
        CellKey top = stack.back();
        stack.pop_back();
        auto reach = [&](const CellKey& dependent) {
            if (reached.reach(dependent)) {
                reachable.push_back(dependent);
                stack.push_back(dependent);
            }
        };
        for (const CellKey dependent : dependents_of(top)) {
            if (poll.tick()) return std::unexpected(Cancelled{});
            reach(dependent);
        }
        if constexpr (requires { graph.area_readers(top, poll, area_readers); }) {
            if (!graph.area_readers(top, poll, area_readers)) return std::unexpected(Cancelled{});
            for (const CellKey& dependent : area_readers) {
                if (poll.tick()) return std::unexpected(Cancelled{});
                reach(dependent);
            }
        }
    }
    if (!std::ranges::is_sorted(reachable)) std::ranges::sort(reachable);

    CellsInWorkbook in_workbook(workbook);
    std::vector<CellKey> kept_direct;
    kept_direct.reserve(direct.size());
    for (const CellKey& cell : direct) {
        if (poll.tick()) return std::unexpected(Cancelled{});
        if (in_workbook.contains(cell)) kept_direct.push_back(cell);
    }
    std::vector<CellKey> transitive;
    for (const CellKey& cell : reachable) {
        if (poll.tick()) return std::unexpected(Cancelled{});
        if (in_workbook.contains(cell) && !std::ranges::binary_search(kept_direct, cell))
            transitive.push_back(cell);
    }
    AffectedCells affected;
    affected.direct = CellKeySet::from_sorted(std::move(kept_direct));
    affected.transitive = CellKeySet::from_sorted(std::move(transitive));
    return affected;
}

// The new dirty set of an edit: `pending` together with every cell the edit affects.
// The pending cells are copied with a direct poll each.
template <WalkableDependencyGraph G>
WalkOutcome collect_affected_cells_for_edit(const workbook::WorkbookModel& workbook, const G& graph,
                                            const CalculationStore* previous,
                                            std::span<const CellKey> edited,
                                            const CellKeySet& pending, CancellationCheck check) {
    auto affected = collect_affected_cells_for_report(workbook, graph, previous, edited, check);
    if (!affected) return std::unexpected(Cancelled{});
    std::vector<CellKey> cells;
    cells.reserve(pending.size());
    for (const CellKey& cell : pending) {
        if (check()) return std::unexpected(Cancelled{});
        cells.push_back(cell);
    }
    CellKeySet dirty = CellKeySet::from_sorted(std::move(cells));
    dirty.merge(std::move(affected->direct));
    dirty.merge(std::move(affected->transitive));
    return dirty;
}

}  // namespace gridmint::calculation::store
