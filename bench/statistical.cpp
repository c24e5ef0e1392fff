// The statistical families over a column of 400000 numbers: moment folds (STDEV.S, VAR.P,
// CORREL), sorting members (MEDIAN, PERCENTILE.INC), counting (MODE.SNGL, RANK.EQ) and the
// conditional aggregates (MAXIFS, SUMIFS, COUNTIFS), indexed and scanned.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.hpp"

namespace {

namespace bench = gridmint::bench;
namespace wb = gridmint::workbook;

constexpr std::uint32_t rows = 400000;

const wb::WorkbookModel& numbers_column() {
    static const wb::WorkbookModel model =
        bench::one_sheet_workbook([](wb::SheetCellLoader& loader) {
            for (std::uint32_t row = 1; row <= rows; ++row) {
                const double value = static_cast<double>((row * 7919u) % 100003u) * 0.25;
                (void)loader.insert_new_cell(row, 1, bench::number_cell(value), {});
                (void)loader.insert_new_cell(row, 2, bench::number_cell(row), {});
            }
        });
    return model;
}

void evaluate(benchmark::State& state, const std::string& formula) {
    bench::FormulaLoop loop(numbers_column(), 5);
    auto parsed = loop.parse(formula);
    bench::time_scalar(state, loop, parsed.expr, bench::number_result);
    state.SetItemsProcessed(state.iterations() * rows);
}

BENCHMARK_CAPTURE(evaluate, stdev_s, std::string("STDEV.S(A:A)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, var_p, std::string("VAR.P(A:A)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, correl, std::string("CORREL(A:A,B:B)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, median, std::string("MEDIAN(A:A)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, percentile_inc, std::string("PERCENTILE.INC(A:A,0.9)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, mode_sngl, std::string("MODE.SNGL(A:A)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, rank_eq, std::string("RANK.EQ(A1,A:A)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, maxifs, std::string("MAXIFS(A:A,B:B,\">1000\")"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, averagea, std::string("AVERAGEA(A:A)"))->Unit(benchmark::kMillisecond);

// Conditional aggregates of two criteria, answered from the lines' indexes (built by the
// first calls and kept by the loop's context), and the same scanned: each call with a new
// cache, whose first use of a line scans it.
void evaluate_scanned(benchmark::State& state, const std::string& formula) {
    bench::FormulaLoop loop(numbers_column(), 5);
    auto parsed = loop.parse(formula);
    for (auto _ : state) {
        loop.context.lookup_indexes = {};
        benchmark::DoNotOptimize(loop.scalar(parsed.expr));
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

const std::string sumifs_between = "SUMIFS(A1:A300000,B1:B300000,\">=1000\",B1:B300000,\"<1100\")";
const std::string countifs_above = "COUNTIFS(B:B,\">1000\",A:A,\"<5000\")";
BENCHMARK_CAPTURE(evaluate, sumifs_between, sumifs_between)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate_scanned, sumifs_between, sumifs_between)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, countifs_above, countifs_above)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate_scanned, countifs_above, countifs_above)->Unit(benchmark::kMillisecond);

}  // namespace
