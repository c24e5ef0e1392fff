// The engine-side half of the results that cross into Python: a page of read_range over
// a sheet of 1,000,000 numbers, and the calculation report of a delta of 100,000 changed
// formula cells, both converted into the contract's records (the Python layout of these
// records is measured from Python, through the module).
//
//   cmake --build build -j3 --target bench_result_records && build/bench/bench_result_records

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "bench_support.hpp"
#include "interop/convert.hpp"
#include "interop/service/query.hpp"
#include "interop/service/session_state.hpp"

namespace {

using namespace gridmint;
namespace pipeline = calculation::pipeline;
namespace store = calculation::store;

constexpr std::uint32_t ROWS = 100'000;
constexpr std::uint32_t COLUMNS = 10;

const interop::service::SessionState& numbers_session() {
    static const interop::service::SessionState numbers = [] {
        interop::service::SessionState state = interop::service::new_session_state();
        state.session.draft.workbook = std::make_shared<const workbook::WorkbookModel>(
            bench::one_sheet_workbook([](workbook::SheetCellLoader& loader) {
                for (std::uint32_t row = 1; row <= ROWS; ++row)
                    for (std::uint32_t column = 1; column <= COLUMNS; ++column)
                        (void)loader.insert_new_cell(row, column,
                                                     bench::number_cell(row + column * 0.5), {});
            }));
        return state;
    }();
    return numbers;
}

// Pages of 10,000 cells (the largest page) walked across the sheet.
void ReadRangePage(benchmark::State& bench_state) {
    const auto& state = numbers_session();
    std::uint64_t offset = 0;
    for (auto _ : bench_state) {
        auto page = interop::service::query::read_range(
            state, {"Sheet1", "A1", "J100000", offset,
                    static_cast<std::uint32_t>(interop::service::MAX_READ_PAGE)});
        benchmark::DoNotOptimize(page);
        offset = page->next_offset.value_or(0);
    }
    bench_state.SetItemsProcessed(bench_state.iterations() * interop::service::MAX_READ_PAGE);
}
BENCHMARK(ReadRangePage)->Unit(benchmark::kMillisecond);

void CalculationReport(benchmark::State& bench_state) {
    const workbook::WorkbookModel& model = *numbers_session().session.draft.workbook;
    pipeline::CalculationDelta delta;
    delta.changed_cells.reserve(ROWS);
    for (std::uint32_t row = 1; row <= ROWS; ++row)
        delta.changed_cells.push_back(
            {{1, row, 11}, store::CalculatedCell::direct(workbook::CellValue::number(row * 2.0))});
    for (auto _ : bench_state)
        benchmark::DoNotOptimize(interop::calculation_report_to_dto(model, delta));
    bench_state.SetItemsProcessed(bench_state.iterations() * ROWS);
}
BENCHMARK(CalculationReport)->Unit(benchmark::kMillisecond);

}  // namespace
