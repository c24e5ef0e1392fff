// The cash-flow members of the financial family over a column of 10000 flows (one
// outlay, then returns of about 2% a period) with their dates a week apart: NPV's one pass with its
// exact shadow sum, and the Newton searches of IRR and XIRR, one pass over the flows per step.
//
//   cmake --build build -j3 --target bench_financial_cash_flows &&
//   build/bench/bench_financial_cash_flows
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.hpp"

namespace {

namespace bench = gridmint::bench;
namespace wb = gridmint::workbook;

constexpr std::uint32_t flow_count = 10000;

const wb::WorkbookModel& cash_flows() {
    static const wb::WorkbookModel model =
        bench::one_sheet_workbook([](wb::SheetCellLoader& loader) {
            for (std::uint32_t row = 1; row <= flow_count; ++row) {
                const double value = row == 1 ? -5000.0 : 100.0 + (row % 7) * 0.25;
                (void)loader.insert_new_cell(row, 1, bench::number_cell(value), {});
                (void)loader.insert_new_cell(row, 2, bench::number_cell(40000.0 + row * 7), {});
            }
        });
    return model;
}

void evaluate(benchmark::State& state, const std::string& formula) {
    bench::FormulaLoop loop(cash_flows(), 5);
    auto parsed = loop.parse(formula);
    bench::time_scalar(state, loop, parsed.expr, bench::number_result);
    state.SetItemsProcessed(state.iterations() * flow_count);
}

BENCHMARK_CAPTURE(evaluate, npv_10000, std::string("NPV(0.001,A1:A10000)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, irr_10000, std::string("IRR(A1:A10000,0.03)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, xirr_10000, std::string("XIRR(A1:A10000,B1:B10000)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, xnpv_10000, std::string("XNPV(0.05,A1:A10000,B1:B10000)"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
