// The sorting, grouping and shaping members of the array family over 100000 stored
// values: SORT and SORTBY sort positions and copy each line once; UNIQUE hashes each line
// once; TOCOL and VSTACK move values without per-cell work beyond the copy.
//
//   cmake --build build -j3 --target bench_modern_array && build/bench/bench_modern_array
#include <benchmark/benchmark.h>

#include <limits>
#include <string>

#include "bench_support.hpp"

namespace {

namespace bench = gridmint::bench;
namespace wb = gridmint::workbook;

constexpr std::uint32_t rows = 100000;

// A1:A100000 scrambled whole numbers below 100003, B the row number, C = A mod 1000.
const wb::WorkbookModel& scrambled_columns() {
    static const wb::WorkbookModel model =
        bench::one_sheet_workbook([](wb::SheetCellLoader& loader) {
            for (std::uint32_t row = 1; row <= rows; ++row) {
                const auto scrambled = static_cast<double>((std::uint64_t{row} * 7919) % 100003);
                (void)loader.insert_new_cell(row, 1, bench::number_cell(scrambled), {});
                (void)loader.insert_new_cell(row, 2, bench::number_cell(row), {});
                (void)loader.insert_new_cell(row, 3,
                                             bench::number_cell(static_cast<double>(
                                                 (std::uint64_t{row} * 7919) % 100003 % 1000)),
                                             {});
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

BENCHMARK_CAPTURE(evaluate, read_only, std::string("A1:A100000"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, read_two_columns, std::string("A1:B100000"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, take_two_columns, std::string("TAKE(A1:B100000,100000)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, sort, std::string("SORT(A1:A100000)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, sort_rows_by_col, std::string("SORT(A1:C100000,1,-1)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, sortby, std::string("SORTBY(B1:B100000,A1:A100000,-1)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, sortby_two_keys,
                  std::string("SORTBY(B1:B100000,C1:C100000,1,A1:A100000,-1)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, unique, std::string("UNIQUE(C1:C100000)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, unique_all_distinct, std::string("UNIQUE(A1:A100000)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, filter, std::string("FILTER(A1:B100000,A1:A100000>50000)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, tocol_wraprows, std::string("TOCOL(WRAPROWS(A1:A100000,100))"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, vstack, std::string("VSTACK(A1:B100000,A1:B100000)"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
