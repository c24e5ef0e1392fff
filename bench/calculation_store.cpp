// Benchmarks of the calculation store over a million direct formula results.
//
//   cmake --build build -j3 --target bench_calculation_store && build/bench/bench_calculation_store
//
// Assembly is measured from ready result maps (the evaluation pass builds them); the
// incremental build patches ten re-evaluated formulas into the installed store, which
// must cost a small multiple of those ten cells, not of the million.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "calculation/cancellation.hpp"
#include "calculation/store/calculation_store.hpp"
#include "workbook/workbook_model.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::store;
using gridmint::workbook::CellValue;
using gridmint::workbook::WorkbookModel;

// 50,000 rows by 20 columns give the million results. PatchTenFormulas picks its keys inside this
// grid, so shrinking either bound means checking its row step too.
constexpr std::uint32_t rows = 50'000;
constexpr std::uint32_t columns = 20;

const std::shared_ptr<const WorkbookModel>& workbook() {
    static const auto model = std::make_shared<const WorkbookModel>(WorkbookModel::new_default());
    return model;
}

// The three inputs of one assembly, kept together so that each can be moved out separately.
// million_results leaves `decimals` empty.
struct ResultMaps {
    CellMap<CalculatedResult> results;
    CellMap<CalculatedCell> cells;
    CellMap<Decimal> decimals;
};

// Keys come out row by row with columns ascending, which is what makes the end of the map a
// fitting hint. Values differ between cells because the column stays below 100: row 3, column 7
// gives 307.
ResultMaps million_results() {
    ResultMaps maps;
    for (std::uint32_t row = 1; row <= rows; ++row)
        for (std::uint32_t column = 1; column <= columns; ++column) {
            CellKey key{1, row, column};
            double value = row * 100.0 + column;
            maps.results.emplace_hint(maps.results.end(), key, CellValue::number(value));
            maps.cells.emplace_hint(maps.cells.end(), key,
                                    CalculatedCell::direct(CellValue::number(value)));
        }
    return maps;
}

// Assembled on the first call and kept for the whole run, so the returned reference stays valid
// across benchmarks.
const CalculationStore& installed() {
    static const SharedCalculationStore store = [] {
        ResultMaps maps = million_results();
        return assemble_calculation_store(std::move(maps.results), std::move(maps.cells),
                                          std::move(maps.decimals), *workbook(), {},
                                          CancellationCheck::never())
            .value();
    }();
    return *store;
}

void AssembleMillionFormulas(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Assembly moves the maps away, so every iteration needs a new set, built while the clock
        // is paused.
        ResultMaps maps = million_results();
        state.ResumeTiming();
        auto store = assemble_calculation_store(std::move(maps.results), std::move(maps.cells),
                                                std::move(maps.decimals), *workbook(), {},
                                                CancellationCheck::never());
        benchmark::DoNotOptimize(store);
        state.PauseTiming();
        store = {};  // the release is not part of the build
        state.ResumeTiming();
    }
}
BENCHMARK(AssembleMillionFormulas)->Unit(benchmark::kMillisecond);

void PatchTenFormulas(benchmark::State& state) {
    // Fetched before the loop to keep the million-cell assembly out of the timing. Each iteration
    // patches this same store, not the result of the one before. Filling the update and releasing
    // the patched store are timed as well.
    const CalculationStore& previous = installed();
    double generation = 0;
    for (auto _ : state) {
        CalculationStoreUpdate update;
        update.workbook = workbook();
        generation += 1;
        for (std::uint32_t i = 0; i < 10; ++i) {
            // Spreads the ten keys over the grid, from row 1, column 1 to row 44,992 (1 + 9 *
            // 4999), column 10. All exist in the installed store, so the patch replaces results
            // and adds none.
            CellKey key{1, 1 + i * 4999, 1 + i};
            update.replaced_anchors.insert(key);
            update.formula_result_updates.emplace(key, CellValue::number(generation));
            update.cell_updates.emplace(key, CalculatedCell::direct(CellValue::number(generation)));
        }
        auto store =
            build_calculation_store(previous, std::move(update), CancellationCheck::never());
        benchmark::DoNotOptimize(store);
    }
}
BENCHMARK(PatchTenFormulas)->Unit(benchmark::kMicrosecond);

}  // namespace
