#include "calculation/eval/name_graph/name_graph.hpp"

#include "calculation/eval/dependency/formula_dependencies.hpp"
#include "calculation/eval/dependency/precedents.hpp"
#include "calculation/eval/dependency/references.hpp"
#include "calculation/eval/orchestration/passes.hpp"
#include "workbook/sheet.hpp"

namespace gridmint::calculation::eval::name_graph {

namespace {

using dependency::PrecedentStatus;
using workbook::Cancelled;

// How many names-pass runs a full calculation takes at most. Each run after the first sees
// the spills where the run before placed them; a chain of spills whose sizes feed one
// another settles one link per run, and spills that keep moving each other would never
// settle: after the last run the results stand as they are.
constexpr int kMaxSpillRuns = 6;

// Whether a stored dynamic-array formula lacks a recorded spill range: as the context
// recorded it while parsing, else by a scan of the formula cells.
std::expected<bool, Cancelled> has_unrecorded_dynamic_array(const EvaluationContext& context,
                                                            CancellationCheck check) {
    if (context.unrecorded_dynamic_arrays) return *context.unrecorded_dynamic_arrays;
    for (const workbook::Sheet& sheet : context.workbook->sheets()) {
        for (const auto& [row, column] : sheet.formula_cells()) {
            if (check()) return std::unexpected(Cancelled{});
            const workbook::CellRecord* record = sheet.cell(row, column);
            if (record == nullptr || !record->content.is_formula()) continue;
            const auto* dynamic = std::get_if<workbook::formula_metadata::DynamicArray>(
                &record->content.as_formula().metadata());
            if (dynamic != nullptr && !dynamic->range) return true;
        }
    }
    return false;
}

}  // namespace

std::expected<bool, Cancelled> needs_discovery_run(const EvaluationContext& context,
                                                   CancellationCheck check,
                                                   const dependency::FormulaReads* reads) {
    auto unrecorded = has_unrecorded_dynamic_array(context, check);
    if (!unrecorded || *unrecorded) return unrecorded;
    if (!context.formulas) return false;
    const FormulaMap& formulas = *context.formulas;
    // Asks about the formula at `position` in key order: Go on to the next, or stop.
    enum class Next : std::uint8_t { Go, LeftOut, Unresolved, Cancel };
    auto probe = [&](const CellKey& cell, std::size_t position, const auto& shape_of) {
        if (check()) return Next::Cancel;
        if (context.edge_limit_stop && !(cell < *context.edge_limit_stop)) return Next::LeftOut;
        if (reads != nullptr && reads->keeps(&formulas, position)) return Next::Go;
        const FormulaShape& formula = shape_of();
        EvaluationCounters counters;
        EvaluationFrame frame = dependency::analysis_frame(cell, formula, counters, check);
        dependency::VisitedNames visited;
        dependency::ParameterList parameters;
        const bool unresolved = dependency::probe_unresolved_dynamic_reference(
            context, frame, formula.expr, visited, parameters);
        if (check()) return Next::Cancel;
        return unresolved ? Next::Unresolved : Next::Go;
    };
    Next next = Next::Go;
    if (auto shared = formulas.shared_keys(); shared && formulas.size() == formulas.packed_size()) {
        // Every formula packed: by position, without the map's iterator, and the shape of
        // a formula whose reads were kept is not looked at.
        const std::vector<CellKey>& cells = shared->keys();
        for (std::size_t i = 0; i < formulas.size() && next == Next::Go; ++i)
            next = probe(cells[i], i,
                         [&]() -> const FormulaShape& { return *formulas.packed_shape(i); });
    } else {
        std::size_t position = 0;
        for (const auto& [cell, formula] : formulas) {
            next = probe(cell, position++, [&]() -> const FormulaShape& { return *formula; });
            if (next != Next::Go) break;
        }
    }
    if (next == Next::Cancel) return std::unexpected(Cancelled{});
    return next == Next::Unresolved;
}

std::expected<EvaluationContext, Cancelled> evaluate_name_graph(
    const workbook::WorkbookModel& workbook, const CalculationOptions& options,
    CancellationCheck check, dependency::FormulaSharing sharing) {
    auto built = dependency::build_evaluation_context(workbook, options, check, sharing);
    if (!built) return std::unexpected(Cancelled{});
    EvaluationContext context = std::move(*built);
    if (!dependency::record_defined_name_closures(context, check))
        return std::unexpected(Cancelled{});

    // A map over the limit leaves out the formulas from the one that crossed it; the run
    // evaluates the others.
    auto take_limit = [&](const dependency::PrecedentMap& map) {
        context.edge_limit_exceeded = map.status == PrecedentStatus::EdgeLimitExceeded;
        context.edge_limit_stop = map.stop;
    };
    auto install = [&](dependency::PrecedentMap& map) {
        context.precedents = std::make_shared<const PrecedentLists>(std::move(map.lists));
        context.area_precedents = std::make_shared<const AreaPrecedentLists>(std::move(map.areas));
        context.formula_reads = std::move(map.reads);
    };
    auto first = dependency::resolve_reference_rectangles(context, check);
    if (first.status == PrecedentStatus::Cancelled) return std::unexpected(Cancelled{});
    take_limit(first);
    auto discovery = needs_discovery_run(context, check, first.reads.get());
    if (!discovery) return std::unexpected(Cancelled{});
    dependency::PrecedentMap current = std::move(first);
    if (!orchestration::evaluate_formula_cells_with_names(context, current.lists, &current.areas,
                                                          check))
        return std::unexpected(Cancelled{});
    // A run that placed spills where its precedents did not know them (or produced the
    // values dynamic references read) is followed by one whose precedents see them, each
    // spill starting where the run before left it, until the spills stay put.
    for (int runs = 1; (runs == 1 && *discovery) || !context.spill_changes.empty(); ++runs) {
        if (runs == kMaxSpillRuns) break;
        auto next = dependency::resolve_reference_rectangles(context, check);
        if (next.status == PrecedentStatus::Cancelled) return std::unexpected(Cancelled{});
        take_limit(next);
        current = std::move(next);
        if (!orchestration::evaluate_formula_cells_with_names(context, current.lists,
                                                              &current.areas, check))
            return std::unexpected(Cancelled{});
    }
    install(current);
    return context;
}

}  // namespace gridmint::calculation::eval::name_graph
