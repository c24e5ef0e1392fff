// The least-squares family over 100000 observations of three x variables: LINEST with its
// statistics table and TREND at the known points (the QR solve dominates both).
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.hpp"

namespace {

namespace bench = gridmint::bench;
namespace wb = gridmint::workbook;

constexpr std::uint32_t rows = 100000;

// A = y, B:D = three x variables; y is a linear mix of them plus a deterministic wobble.
const wb::WorkbookModel& observations() {
    static const wb::WorkbookModel model =
        bench::one_sheet_workbook([](wb::SheetCellLoader& loader) {
            for (std::uint32_t row = 1; row <= rows; ++row) {
                const double a = row * 0.001;
                const double b = static_cast<double>((row * 7919u) % 1009u);
                const double c = static_cast<double>((row * 104729u) % 997u) * 0.5;
                const double y =
                    3.0 + 2.0 * a - 0.5 * b + 0.25 * c + static_cast<double>(row % 7) * 0.01;
                (void)loader.insert_new_cell(row, 1, bench::number_cell(y), {});
                (void)loader.insert_new_cell(row, 2, bench::number_cell(a), {});
                (void)loader.insert_new_cell(row, 3, bench::number_cell(b), {});
                (void)loader.insert_new_cell(row, 4, bench::number_cell(c), {});
            }
        });
    return model;
}

void evaluate(benchmark::State& state, const std::string& formula) {
    bench::FormulaLoop loop(observations(), 8);
    loop.context.options.limits.max_array_cells = 100'000'000;
    loop.context.options.limits.max_function_iterations = 1'000'000'000;
    auto parsed = loop.parse(formula);
    bench::time_array(state, loop, parsed.expr, bench::first_value_number);
    state.SetItemsProcessed(state.iterations() * rows);
}

BENCHMARK_CAPTURE(evaluate, linest_stats, std::string("LINEST(A1:A100000,B1:D100000,TRUE,TRUE)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, trend, std::string("TREND(A1:A100000,B1:D100000)"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
