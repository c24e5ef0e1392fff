// A million formula cells: chains (=A(n-1)+1), SUM over 100-cell windows and INDEX
// lookups. Measures the evaluation stage of a full calculation step by step (parsing into
// the context, precedents, the ordered evaluation run), the dependency graph build and its
// memory, and the R-tree point query for one edited cell.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "calculation/eval/dependency/dependency_graph.hpp"
#include "calculation/eval/dependency/formula_dependencies.hpp"
#include "calculation/eval/dependency/precedents.hpp"
#include "calculation/eval/name_graph/name_graph.hpp"
#include "calculation/eval/orchestration/evaluation_order.hpp"
#include "calculation/eval/orchestration/passes.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
namespace wb = gridmint::workbook;

constexpr std::uint32_t kRows = 333334;  // three formula columns: 1,000,000 formulas in all

// The text goes in without a leading equals sign, as in "A1+1".
wb::CellContent formula(std::string text) {
    wb::FormulaCell cell;
    cell.set_text(std::move(text));
    return wb::CellContent::formula(std::move(cell));
}

const wb::WorkbookModel& workbook() {
    static const wb::WorkbookModel model =
        gridmint::bench::one_sheet_workbook([](wb::SheetCellLoader& loader) {
            // The last 100 rows hold numbers in column D only. The window of B333333 reaches down
            // to D333432, so each SUM still covers 100 filled cells.
            for (std::uint32_t row = 1; row <= kRows + 100; ++row) {
                const std::string r = std::to_string(row);
                // Column A is one unbroken chain: A1 reads D1, A2 reads A1, and so on to A333334.
                // No two of its cells can be evaluated out of order, which makes it the deepest
                // case for the ordering.
                if (row <= kRows) {
                    (void)loader.insert_new_cell(
                        row, 1, formula(row == 1 ? "D1+1" : "A" + std::to_string(row - 1) + "+1"),
                        {});
                    // Columns B and C stop one row earlier than A: 333,334 + 333,333 + 333,333
                    // gives exactly 1,000,000 formulas. Row 5, for example, gets SUM(D5:D104) and
                    // INDEX(D$1:D$1000,17)+A5.
                    if (row < kRows) {
                        (void)loader.insert_new_cell(
                            row, 2, formula("SUM(D" + r + ":D" + std::to_string(row + 99) + ")"),
                            {});
                        (void)loader.insert_new_cell(row, 3, formula("INDEX(D$1:D$1000,17)+A" + r),
                                                     {});
                    }
                }
                (void)loader.insert_new_cell(row, 4, gridmint::bench::number_cell(row % 97), {});
            }
        });
    return model;
}

// The parsed but not yet evaluated context, built once on first use. It is handed out by mutable
// reference, and ordered_evaluation_run works on this same object, so changes made there are seen
// by later callers.
EvaluationContext& analysed() {
    static EvaluationContext context = [] {
        auto built =
            dependency::build_evaluation_context(workbook(), {}, CancellationCheck::never())
                .value();
        // Works on the context in place, before it is stored, so precedents() never resolves
        // references from a context without this step.
        dependency::record_defined_name_closures(built, CancellationCheck::never());
        return built;
    }();
    return context;
}

const dependency::PrecedentMap& precedents() {
    static const dependency::PrecedentMap map =
        dependency::resolve_reference_rectangles(analysed(), CancellationCheck::never());
    return map;
}

// A separate context from analysed(): it goes from the workbook through the whole evaluation
// stage, and the graph is built from it.
const EvaluationContext& evaluated() {
    static const EvaluationContext context =
        name_graph::evaluate_name_graph(workbook(), {}, CancellationCheck::never()).value();
    return context;
}

const dependency::DependencyGraph& graph() {
    static const dependency::DependencyGraph built =
        dependency::build_dependency_graph(evaluated(), CancellationCheck::never()).value();
    return built;
}

void parse_into_context(benchmark::State& state) {
    // Builds the shared workbook before the loop, so that loading its cells is not timed. The
    // other benchmarks call their inputs first for the same reason.
    workbook();
    for (auto _ : state) {
        auto context =
            dependency::build_evaluation_context(workbook(), {}, CancellationCheck::never());
        benchmark::DoNotOptimize(context);
    }
    // The shared context may be built here for the first time; after the loop, that costs the
    // measurement nothing.
    state.counters["formulas"] = static_cast<double>(analysed().formulas->size());
}

void resolve_precedents(benchmark::State& state) {
    analysed();
    for (auto _ : state) {
        auto map = dependency::resolve_reference_rectangles(analysed(), CancellationCheck::never());
        benchmark::DoNotOptimize(map);
    }
    // Sums the list lengths of both maps, so one entry in an area list counts as one edge however
    // many cells the area covers.
    std::uint64_t edges = 0;
    for (const auto& [cell, list] : precedents().lists) edges += list.size();
    for (const auto& [cell, list] : precedents().areas) edges += list.size();
    state.counters["edges"] = static_cast<double>(edges);
}

void evaluation_order(benchmark::State& state) {
    precedents();
    for (auto _ : state) {
        auto order = orchestration::order_formulas_for_evaluation(
            precedents().lists, &precedents().areas, CancellationCheck::never());
        benchmark::DoNotOptimize(order);
    }
}

// Evaluates into the shared context, and its results stay there. A further pass would start from a
// context that has already been evaluated, so the single iteration set at registration matters.
void ordered_evaluation_run(benchmark::State& state) {
    precedents();
    for (auto _ : state) {
        bool finished = orchestration::evaluate_formula_cells_with_names(
            analysed(), precedents().lists, &precedents().areas, CancellationCheck::never());
        benchmark::DoNotOptimize(finished);
    }
    state.counters["results"] = static_cast<double>(analysed().results.size());
}

// Calls evaluate_name_graph directly instead of evaluated(), whose stored context would leave
// nothing to measure after the first call.
void full_evaluation_stage(benchmark::State& state) {
    workbook();
    for (auto _ : state) {
        auto context = name_graph::evaluate_name_graph(workbook(), {}, CancellationCheck::never());
        benchmark::DoNotOptimize(context);
    }
}

void build_graph(benchmark::State& state) {
    evaluated();
    for (auto _ : state) {
        auto built = dependency::build_dependency_graph(evaluated(), CancellationCheck::never());
        benchmark::DoNotOptimize(built);
    }
    // Measured on the shared graph(), since the graphs made in the loop are destroyed at the end
    // of their pass.
    state.counters["graph_MiB"] =
        static_cast<double>(dependency::dependency_graph_bytes(graph())) / (1024.0 * 1024.0);
    state.counters["area_items_sheet1"] = static_cast<double>(graph().area_index.at(0).size());
}

void area_point_query(benchmark::State& state) {
    // Reaching for the index here builds the graph, and everything it depends on, before timing
    // starts. The reference stays valid because the graph is static.
    const AreaIndex& root = graph().area_index.at(0);
    std::uint32_t row = 1;
    std::set<CellKey> out;
    for (auto _ : state) {
        // Emptied on each pass; otherwise the set would gather the dependents of all rows queried
        // so far, and inserting would grow slower.
        out.clear();
        AreaQueryPoll poll{CancellationCheck::never()};
        bool stopped = query_area_index(root, row, 4, out, poll);
        benchmark::DoNotOptimize(stopped);
        // Jumps through column D so that successive queries land far apart: 1, 7920, 15839 and on
        // to 332599, then 340518, which is past the last window, then 15103. After the first query
        // the row is never below 7919, so D1:D1000, the range named by column C, is hit only once
        // per run.
        row = row % kRows + 7919;
    }
    // Dependents of the last row queried, not a total or a mean.
    state.counters["dependents"] = static_cast<double>(out.size());
}

BENCHMARK(parse_into_context)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(resolve_precedents)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(evaluation_order)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ordered_evaluation_run)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(full_evaluation_stage)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(build_graph)->Unit(benchmark::kMillisecond)->Iterations(1);
// A single query is short, so the number of iterations is left to the library, unlike the fixed
// counts above.
BENCHMARK(area_point_query)->Unit(benchmark::kMicrosecond);

}  // namespace
