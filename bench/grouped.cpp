// GROUPBY and PIVOTBY over 100000 stored rows: one hashing pass groups the rows, the
// groups are sorted by position and each aggregate reads its group's column once.
//
//   cmake --build build -j3 --target bench_grouped && build/bench/bench_grouped
#include <benchmark/benchmark.h>

#include <limits>
#include <string>

#include "bench_support.hpp"

namespace {

namespace bench = gridmint::bench;
namespace wb = gridmint::workbook;

constexpr std::uint32_t rows = 100000;

// A = scrambled row mod 1000, B = the row number, C = a text of ten kinds, D = row mod 7.
const wb::WorkbookModel& scrambled_columns() {
    static const wb::WorkbookModel model =
        bench::one_sheet_workbook([](wb::SheetCellLoader& loader) {
            for (std::uint32_t row = 1; row <= rows; ++row) {
                const auto key = static_cast<double>((std::uint64_t{row} * 7919) % 100003 % 1000);
                (void)loader.insert_new_cell(row, 1, bench::number_cell(key), {});
                (void)loader.insert_new_cell(row, 2, bench::number_cell(row), {});
                (void)loader.insert_new_cell(
                    row, 3, bench::text_cell("Kind " + std::to_string(row % 10)), {});
                (void)loader.insert_new_cell(row, 4, bench::number_cell(row % 7), {});
            }
        });
    return model;
}

void evaluate(benchmark::State& state, const std::string& formula) {
    bench::FormulaLoop loop(scrambled_columns(), 10);
    loop.context.options.limits.max_function_iterations =
        std::numeric_limits<std::uint64_t>::max() / 2;
    auto parsed = loop.parse(formula);
    bench::time_array(state, loop, parsed.expr, bench::several_values);
    state.SetItemsProcessed(state.iterations() * rows);
}

BENCHMARK_CAPTURE(evaluate, groupby_sum, std::string("GROUPBY(A1:A100000,B1:B100000,SUM)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, groupby_text_keys, std::string("GROUPBY(C1:C100000,B1:B100000,SUM)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, groupby_two_keys_subtotals,
                  std::string("GROUPBY(C1:D100000,B1:B100000,SUM,,2)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, groupby_sorted_by_value,
                  std::string("GROUPBY(C1:D100000,B1:B100000,SUM,,,-3)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, pivotby_sum,
                  std::string("PIVOTBY(C1:C100000,D1:D100000,B1:B100000,SUM)"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
