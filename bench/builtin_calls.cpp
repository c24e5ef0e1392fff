// Single built-in calls over a filled-down column: each formula is evaluated once per row
// of a million-row column, its A1 moved down with the row as a copied formula's is, so
// that the call's own cost (finding the built-in, reading its arguments, the kernel)
// dominates rather than a large argument.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench_support.hpp"

namespace {

namespace bench = gridmint::bench;
namespace wb = gridmint::workbook;

constexpr std::uint32_t rows = 1000000;

const wb::WorkbookModel& column_of_numbers() {
    static const wb::WorkbookModel model =
        bench::one_sheet_workbook([](wb::SheetCellLoader& loader) {
            for (std::uint32_t row = 1; row <= rows; ++row)
                (void)loader.insert_new_cell(row, 1, bench::number_cell(row * 0.37 + 0.5), {});
        });
    return model;
}

void evaluate_down_the_column(benchmark::State& state, const std::string& formula) {
    bench::FormulaLoop loop(column_of_numbers(), 2);
    auto parsed = loop.parse(formula);
    for (auto _ : state) {
        for (std::uint32_t row = 1; row <= rows; ++row) {
            loop.frame.row = row;
            loop.frame.shift.rows = static_cast<std::int32_t>(row - 1);
            auto result = loop.scalar(parsed.expr);
            if (!result.value.is_number()) {
                state.SkipWithError("no number");
                return;
            }
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

BENCHMARK_CAPTURE(evaluate_down_the_column, abs, std::string("ABS(A1)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate_down_the_column, sqrt, std::string("SQRT(A1)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate_down_the_column, mod, std::string("MOD(A1,7)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate_down_the_column, round, std::string("ROUND(A1*1.1,2)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate_down_the_column, nested, std::string("SQRT(ABS(A1))+ROUND(A1,1)"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
