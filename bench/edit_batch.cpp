// 10,000 single-cell edits, one batch each, applied and installed on a session over a
// 1,000,000-cell workbook (1000 rows by 1000 columns, every tenth column a formula); and
// the service's edit calls filling a new workbook with numbers, one setter call per cell
// or one batch for all of them, then saving it.
//
//   cmake --build build -j2 --target bench_edit_batch && build/bench/bench_edit_batch
//
// The run reports the mean time per edit over its first and its last 1000 edits: the
// edit path copies the draft, writes one cell and rebuilds the snapshot around it, and
// that must not grow with the edits already made (the edited-cell index and the other
// bookkeeping are shared between drafts, not copied). The incremental recalculation
// after each install is not part of this measurement: it is the calculation pass's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "calculation/pipeline/edit_batch.hpp"
#include "interop/service/edit.hpp"
#include "workbook/sheet.hpp"
#include "workbook/workbook_model.hpp"

namespace {

using namespace gridmint;
using calculation::pipeline::CalculationSession;

constexpr std::uint32_t ROWS = 1000;
constexpr std::uint32_t COLUMNS = 1000;
constexpr int EDITS = 10'000;
constexpr int WINDOW = 1000;

CalculationSession million_cell_session() {
    workbook::Sheet sheet = workbook::Sheet::create(workbook::SheetId::create(1).value(), "Data",
                                                    "data", workbook::SheetVisibility::Visible);
    {
        workbook::SheetCellLoader loader(sheet);
        for (std::uint32_t r = 1; r <= ROWS; ++r)
            for (std::uint32_t c = 1; c <= COLUMNS; ++c) {
                workbook::CellContent content;
                if (c % 10 == 0) {
                    workbook::FormulaCell formula;
                    formula.set_text("A" + std::to_string(r) + "*2");
                    content = workbook::CellContent::formula(std::move(formula));
                } else {
                    content =
                        workbook::CellContent::literal(workbook::CellValue::number(r * 1000.0 + c));
                }
                (void)loader.insert_new_cell(r, c, std::move(content), {});
            }
    }
    workbook::WorkbookContent content;
    content.sheets.push_back(std::move(sheet));
    auto model = workbook::build_workbook_snapshot(std::move(content)).value();
    return CalculationSession::open(draft::WorkbookDraft::from_read(
        std::make_shared<const workbook::WorkbookModel>(std::move(model)), {}, nullptr));
}

void BM_SingleCellEditBatches(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        CalculationSession session = million_cell_session();
        std::mt19937 random(42);
        std::uniform_int_distribution<std::uint32_t> row(1, ROWS), column(1, COLUMNS - 1);
        state.ResumeTiming();

        double first_window = 0, last_window = 0;
        for (int edit = 0; edit < EDITS; ++edit) {
            std::uint32_t c = column(random);
            if (c % 10 == 0) ++c;  // values only: formulas stay where they are
            std::vector<draft::batch::EditOperation> operations;
            operations.push_back(
                draft::batch::op::SetValue{1, row(random), c, workbook::CellValue::number(edit)});
            const auto start = std::chrono::steady_clock::now();
            auto applied = calculation::pipeline::apply_edit_batch_uncancellable(
                session, session.revision(), std::move(operations));
            if (!applied) state.SkipWithError("edit failed");
            auto installed =
                calculation::pipeline::install_edit_outcome(session, std::move(*applied));
            if (!installed) state.SkipWithError("install failed");
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (edit < WINDOW) first_window += seconds;
            if (edit >= EDITS - WINDOW) last_window += seconds;
        }
        state.counters["first_1000_us_per_edit"] = first_window / WINDOW * 1e6;
        state.counters["last_1000_us_per_edit"] = last_window / WINDOW * 1e6;
        state.counters["edited_cells"] = static_cast<double>(session.draft.edited_cells.count());
    }
}

BENCHMARK(BM_SingleCellEditBatches)->Iterations(1)->Unit(benchmark::kMillisecond);

// Cells of ten columns, row by row, as a writer fills a sheet.
std::string fill_address(std::int64_t cell) {
    return std::string(1, static_cast<char>('A' + cell % 10)) + std::to_string(cell / 10 + 1);
}

interop::WritableCellValueDto number_value(std::int64_t cell) {
    return interop::WritableCellValueDto{
        interop::WritableCellValueDto::Number{static_cast<double>(cell) * 0.5}};
}

void BM_SetNumberCalls(benchmark::State& state) {
    const std::int64_t cells = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        interop::service::SessionState session = interop::service::new_session_state();
        state.ResumeTiming();
        for (std::int64_t cell = 0; cell < cells; ++cell)
            if (!interop::service::edit::set_cell_value(session, "Sheet1", fill_address(cell),
                                                        number_value(cell)))
                state.SkipWithError("set_number failed");
    }
    state.SetItemsProcessed(state.iterations() * cells);
}

void BM_ApplyChangesBatch(benchmark::State& state) {
    const std::int64_t cells = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        interop::service::SessionState session = interop::service::new_session_state();
        interop::EditBatchDto batch;
        for (std::int64_t cell = 0; cell < cells; ++cell)
            batch.changes.push_back(interop::service::edit::set_cell_value_change(
                "Sheet1", fill_address(cell), number_value(cell)));
        state.ResumeTiming();
        if (!interop::service::edit::apply_changes(session, session.session.revision(),
                                                   std::move(batch)))
            state.SkipWithError("apply_changes failed");
    }
    state.SetItemsProcessed(state.iterations() * cells);
}

BENCHMARK(BM_SetNumberCalls)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyChangesBatch)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
