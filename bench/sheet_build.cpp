// Building a 1,000,000-cell sheet the way the package reader does (cells in row-major
// order through the bulk-building loader, and for comparison one insert per cell), and
// fingerprinting the workbook cold and after a one-cell edit.

#include <benchmark/benchmark.h>

#include "workbook/fingerprint.hpp"
#include "workbook/sheet.hpp"
#include "workbook/workbook_model.hpp"

namespace {

using namespace gridmint::workbook;
using gridmint::calculation::CancellationCheck;

// Measures two ways of filling a sheet of 1000 by 1000 cells, then the fingerprint of a workbook
// holding such a sheet. The same generated contents go in through the loader or through direct
// inserts, so the two build times can be compared. For fingerprinting, the loaded sheet is moved
// into a workbook snapshot, which is either built anew each round or carried from one edit to the
// next.
constexpr std::uint32_t ROWS = 1000;
constexpr std::uint32_t COLUMNS = 1000;

Sheet empty_sheet() {
    return Sheet::create(SheetId::create(1).value(), "Data", "data", SheetVisibility::Visible);
}

// Every tenth column holds text that repeats along its row, the others a number unique in the
// sheet: row 7 gives 7003 in column 3 and "r7" in column 10.
CellContent value_at(std::uint32_t row, std::uint32_t column) {
    if (column % 10 == 0) return CellContent::literal(CellValue::text("r" + std::to_string(row)));
    return CellContent::literal(CellValue::number(row * 1000.0 + column));
}

Sheet loaded_sheet() {
    Sheet sheet = empty_sheet();
    SheetCellLoader loader(sheet);
    for (std::uint32_t r = 1; r <= ROWS; ++r)
        for (std::uint32_t c = 1; c <= COLUMNS; ++c)
            (void)loader.insert_new_cell(r, c, value_at(r, c), {});
    // Finishes the load after the last insert and before the sheet is handed out.
    loader.finish();
    return sheet;
}

WorkbookModel model_of(Sheet sheet) {
    WorkbookContent content;
    content.sheets.push_back(std::move(sheet));
    return build_workbook_snapshot(std::move(content)).value();
}

void BM_BuildSheetBulk(benchmark::State& state) {
    for (auto _ : state) {
        Sheet sheet = loaded_sheet();
        benchmark::DoNotOptimize(sheet.cell_count());
    }
    state.SetItemsProcessed(state.iterations() * ROWS * COLUMNS);
}

// Inserts the same cells in the same order as the bulk variant, only without the loader.
void BM_BuildSheetCellByCell(benchmark::State& state) {
    for (auto _ : state) {
        Sheet sheet = empty_sheet();
        for (std::uint32_t r = 1; r <= ROWS; ++r)
            for (std::uint32_t c = 1; c <= COLUMNS; ++c)
                (void)sheet.insert_new_cell(r, c, value_at(r, c), {});
        benchmark::DoNotOptimize(sheet.cell_count());
    }
    state.SetItemsProcessed(state.iterations() * ROWS * COLUMNS);
}

void BM_FingerprintCold(benchmark::State& state) {
    const Sheet sheet = loaded_sheet();
    for (auto _ : state) {
        state.PauseTiming();
        // A sheet of its own each round: shared nodes would bring their cached digests.
        WorkbookModel model = model_of(loaded_sheet());
        state.ResumeTiming();
        benchmark::DoNotOptimize(init_semantic_fingerprint(model));
    }
}

void BM_FingerprintAfterOneCellEdit(benchmark::State& state) {
    WorkbookModel model = model_of(loaded_sheet());
    (void)init_semantic_fingerprint(model);
    // Counts up so that every round writes a value the cell did not hold before; the first edit
    // replaces the text "r500".
    double value = 0;
    for (auto _ : state) {
        // The edit engine's path: copy the draft, change one cell, rebuild, fingerprint.
        WorkbookContent draft;
        draft.sheets = model.sheets();
        draft.sheets[0].set_cell(500, 500, CellContent::literal(CellValue::number(++value)), {});
        WorkbookModel edited =
            rebuild_workbook_snapshot(std::move(draft), &model, {1}, CancellationCheck::never())
                .value();
        benchmark::DoNotOptimize(init_semantic_fingerprint(edited));
        // The edited model becomes the base of the next round, already fingerprinted. This must
        // come last, since the rebuild reads the previous model through a pointer.
        model = std::move(edited);
    }
}

}  // namespace

// Fixed iteration counts bound the total run time, as one round handles a million cells and paused
// setup still takes real time.
BENCHMARK(BM_BuildSheetBulk)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BuildSheetCellByCell)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FingerprintCold)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FingerprintAfterOneCellEdit)->Unit(benchmark::kMicrosecond)->Iterations(200);
