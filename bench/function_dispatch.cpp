// The function dispatcher over a million-cell column: SUM and COUNT fold the cells as
// they are read, without an intermediate list.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.hpp"

namespace {

namespace bench = gridmint::bench;
namespace wb = gridmint::workbook;

const wb::WorkbookModel& million_cells() {
    static const wb::WorkbookModel model =
        bench::one_sheet_workbook([](wb::SheetCellLoader& loader) {
            for (std::uint32_t row = 1; row <= 1000000; ++row)
                (void)loader.insert_new_cell(row, 1, bench::number_cell(row * 0.5), {});
        });
    return model;
}

void evaluate(benchmark::State& state, const std::string& formula) {
    bench::FormulaLoop loop(million_cells(), 5);
    auto parsed = loop.parse(formula);
    bench::time_scalar(state, loop, parsed.expr);
    state.SetItemsProcessed(state.iterations() * 1000000);
}

BENCHMARK_CAPTURE(evaluate, sum_a1_a1000000, std::string("SUM(A1:A1000000)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, count_a1_a1000000, std::string("COUNT(A1:A1000000)"))
    ->Unit(benchmark::kMillisecond);
// A whole column ends at the last stored row; in a union it is read the same way.
BENCHMARK_CAPTURE(evaluate, count_a_a, std::string("COUNT(A:A)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, count_union_a_a_b_b, std::string("COUNT((A:A,B:B))"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
