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
#include "calculation/options.hpp"
#include "calculation/pipeline/delta_feed.hpp"
#include "calculation/pipeline/session_error.hpp"
#include "calculation/store/calculation_store.hpp"
#include "calculation/store/cancellable_walks.hpp"
#include "draft/workbook_draft.hpp"

namespace gridmint::calculation::pipeline {

// What the session reads of the dependency graph of its installed calculation. The graph
// itself is built by the full calculation pass; DependencyGraphAdapter wraps any graph
// type the cancellable walks accept.
class DependencyGraphView {
public:
    virtual ~DependencyGraphView() = default;

    // The number of formula cells the graph records.
    virtual std::uint64_t formula_cell_count() const = 0;
    // The builder's dynamic flag: while it is clear, an edit that changed cells that
    // calculations read forces a full recalculation.
    virtual bool dynamic() const = 0;
    // The new dirty set of an edit: `pending` with every formula cell `edited` affects.
    virtual store::WalkOutcome affected_cells_for_edit(const workbook::WorkbookModel& workbook,
                                                       const store::CalculationStore* installed,
                                                       std::span<const store::CellKey> edited,
                                                       const store::CellKeySet& pending,
                                                       CancellationCheck check) const = 0;
};

template <store::WalkableDependencyGraph G>
class DependencyGraphAdapter final : public DependencyGraphView {
public:
    DependencyGraphAdapter(std::shared_ptr<const G> graph, std::uint64_t formula_cells, bool dynamic)
        : graph_(std::move(graph)), formula_cells_(formula_cells), dynamic_(dynamic) {}

    std::uint64_t formula_cell_count() const override { return formula_cells_; }
    bool dynamic() const override { return dynamic_; }
    store::WalkOutcome affected_cells_for_edit(const workbook::WorkbookModel& workbook,
                                               const store::CalculationStore* installed,
                                               std::span<const store::CellKey> edited,
                                               const store::CellKeySet& pending,
                                               CancellationCheck check) const override {
        return store::collect_affected_cells_for_edit(workbook, *graph_, installed, edited, pending, check);
    }
    const G& graph() const { return *graph_; }

private:
    std::shared_ptr<const G> graph_;
    std::uint64_t formula_cells_;
    bool dynamic_;
};

using SharedDependencyGraph = std::shared_ptr<const DependencyGraphView>;

struct CalculationSession {
    std::optional<CalculationOptions> installed_options;
    draft::WorkbookDraft draft;
    DeltaHistory delta_history;
    SharedDependencyGraph dependency_graph;
    store::SharedCalculationStore installed_calculation;
    // Formula cells changed by edits since the installed calculation.
    store::CellKeySet dirty_cells;
    SessionLimits limits;
    std::uint64_t calculation_cursor = 1;
    // An edit since the installed calculation changed cells that calculations read.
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
