#pragma once

// The calculation part of a workbook session: the draft, the installed calculation with
// its dependency graph and options, what edits changed since (the dirty formula cells and
// two topology flags), the change feed, the limits and the calculation cursor. The
// interop service keeps it behind the session lock.
//
// Edit batches fill the dirty cells and the flags; the next calculation request reads
// them to choose between a full and an incremental run, and installing a calculation
// empties and clears them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "calculation/cancellation.hpp"
#include "calculation/eval/lookup_indexes.hpp"
#include "calculation/limits.hpp"
#include "calculation/options.hpp"
#include "calculation/pipeline/delta_feed.hpp"
#include "calculation/pipeline/session_error.hpp"
#include "calculation/store/calculation_store.hpp"
#include "calculation/store/cancellable_walks.hpp"
#include "draft/workbook_draft.hpp"
#include "workbook/table_topology.hpp"

namespace gridmint::calculation::pipeline {

using store::Cancelled;

// What the builder of a dependency graph records beside the graph itself, and what the
// recalculation decision compares with the current request and workbook.
struct DependencyGraphRecord {
    std::uint64_t formula_cell_count = 0;  // the sizes of the graph's two formula maps
    // The builder's flag byte: set when the graph's edges do not depend on calculated
    // values (no reference is computed at run time), so value edits can be recalculated
    // on it. While it is clear, an edit that changed cells calculations read forces a
    // full recalculation. Reading it the other way round would make every value edit a
    // full run.
    bool static_topology = false;
    CalculationLimits limits{};                   // the limits the graph was built under
    workbook::TableTopologyMap table_topology{};  // table id to the topology digest it saw
};

// What the session reads of the dependency graph of its installed calculation. The graph
// itself is built by the full calculation pass; DependencyGraphAdapter wraps any graph
// type the cancellable walks accept.
class DependencyGraphView {
public:
    virtual ~DependencyGraphView() = default;

    virtual const DependencyGraphRecord& record() const = 0;
    std::uint64_t formula_cell_count() const { return record().formula_cell_count; }
    bool static_topology() const { return record().static_topology; }

    // How many formula cells the graph records that the workbook still has, asking the
    // check before each.
    virtual std::expected<std::uint64_t, Cancelled> count_formula_cells(
        const workbook::WorkbookModel& workbook, CancellationCheck check) const = 0;
    // The new dirty set of an edit: `pending` with every formula cell `edited` affects.
    virtual store::WalkOutcome affected_cells_for_edit(const workbook::WorkbookModel& workbook,
                                                       const store::CalculationStore* installed,
                                                       std::span<const store::CellKey> edited,
                                                       const store::CellKeySet& pending,
                                                       CancellationCheck check) const = 0;
    // The formula cells `edited` affects, split into direct and transitive (a preview's
    // impact).
    virtual std::expected<store::AffectedCells, Cancelled> affected_cells_for_report(
        const workbook::WorkbookModel& workbook, const store::CalculationStore* installed,
        std::span<const store::CellKey> edited, CancellationCheck check) const = 0;
};

template <store::WalkableDependencyGraph G>
class DependencyGraphAdapter final : public DependencyGraphView {
public:
    DependencyGraphAdapter(std::shared_ptr<const G> graph, DependencyGraphRecord record)
        : graph_(std::move(graph)), record_(std::move(record)) {}

    const DependencyGraphRecord& record() const override { return record_; }
    std::expected<std::uint64_t, Cancelled> count_formula_cells(
        const workbook::WorkbookModel& workbook, CancellationCheck check) const override {
        return store::count_graph_formula_cells(workbook, *graph_, check);
    }
    store::WalkOutcome affected_cells_for_edit(const workbook::WorkbookModel& workbook,
                                               const store::CalculationStore* installed,
                                               std::span<const store::CellKey> edited,
                                               const store::CellKeySet& pending,
                                               CancellationCheck check) const override {
        return store::collect_affected_cells_for_edit(workbook, *graph_, installed, edited, pending,
                                                      check);
    }
    std::expected<store::AffectedCells, Cancelled> affected_cells_for_report(
        const workbook::WorkbookModel& workbook, const store::CalculationStore* installed,
        std::span<const store::CellKey> edited, CancellationCheck check) const override {
        return store::collect_affected_cells_for_report(workbook, *graph_, installed, edited,
                                                        check);
    }
    const G& graph() const { return *graph_; }

private:
    std::shared_ptr<const G> graph_;
    DependencyGraphRecord record_;
};

using SharedDependencyGraph = std::shared_ptr<const DependencyGraphView>;

struct CalculationSession {
    std::optional<CalculationOptions> installed_options;
    draft::WorkbookDraft draft;
    DeltaHistory delta_history;
    SharedDependencyGraph dependency_graph;
    store::SharedCalculationStore installed_calculation;
    // The lookup indexes the installed calculation left, without the lines edits changed
    // since.
    eval::SharedKeptLookupIndexes kept_lookup_indexes;
    // Formula cells changed by edits since the installed calculation.
    store::CellKeySet dirty_cells;
    SessionLimits limits;
    std::uint64_t calculation_cursor = 1;
    // An edit since the installed calculation changed cells that calculations read; it
    // forces a full run only while the graph's static-topology flag is clear.
    bool dynamic_topology_changed = false;
    // Formulas, names, sheets or calculation topology changed since then.
    bool topology_changed = true;

    // The session of a new workbook (one empty sheet "Sheet1").
    static CalculationSession new_empty();
    // The session around a draft read from a package.
    static CalculationSession open(draft::WorkbookDraft draft);

    std::uint64_t revision() const { return draft.revision(); }
};

}  // namespace gridmint::calculation::pipeline
