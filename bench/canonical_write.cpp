// Writing a workbook without source document to package bytes, without and with the
// reopening check: 1,000,000 numeric cells
// and 1,000,000 text cells (two sheets of 1000 x 1000), with no formulas. Reports the
// output size and the process's peak resident memory beside the time.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "calculation/store/calculation_store.hpp"
#include "workbook/workbook_model.hpp"
#include "xlsx/write/canonical_package.hpp"

namespace {

using namespace gridmint::workbook;
namespace store = gridmint::calculation::store;
namespace write = gridmint::xlsx::write;
using gridmint::calculation::CancellationCheck;

constexpr std::uint32_t ROWS = 1000;
constexpr std::uint32_t COLUMNS = 1000;

Sheet filled_sheet(std::uint32_t id, std::string name, bool text) {
    std::string folded = name;
    Sheet sheet =
        Sheet::create(SheetId::create(id).value(), name, folded, SheetVisibility::Visible);
    SheetCellLoader loader(sheet);
    for (std::uint32_t r = 1; r <= ROWS; ++r) {
        for (std::uint32_t c = 1; c <= COLUMNS; ++c) {
            auto value = text ? CellValue::text("item " + std::to_string(r * COLUMNS + c))
                              : CellValue::number(r * 0.25 + c);
            (void)loader.insert_new_cell(r, c, CellContent::literal(std::move(value)), {});
        }
    }
    loader.finish();
    return sheet;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// With `verify` false the reopening check is replaced by one that accepts, so that the
// writing alone is measured; with it true the whole save runs.
void run_write(benchmark::State& state, bool verify) {
    WorkbookContent content;
    content.sheets.push_back(filled_sheet(1, "numbers", false));
    content.sheets.push_back(filled_sheet(2, "text", true));
    content.provenance = Provenance{writer_provider(), std::nullopt};
    auto model = build_workbook_snapshot(std::move(content)).value();
    auto calculation =
        store::assemble_calculation_store({}, {}, {}, model, {}, CancellationCheck::never())
            .value();
    gridmint::workbook::SheetPresentations presentation;
    double before = peak_rss_mib();
    std::size_t bytes = 0;
    for (auto _ : state) {
        write::CanonicalOutputVerifier accept = [](auto, const auto&) {
            return write::WriteResult<void>();
        };
        auto outcome =
            write::write_canonical_package({model, presentation, 0, *calculation}, {},
                                           verify ? write::CanonicalOutputVerifier() : accept);
        if (!outcome) {
            state.SkipWithError(outcome.error().text().c_str());
            break;
        }
        bytes = outcome->bytes.size();
        benchmark::DoNotOptimize(outcome->bytes.data());
    }
    state.SetItemsProcessed(state.iterations() * 2 * ROWS * COLUMNS);
    state.counters["output_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["model_peak_MiB"] = before;
    state.counters["peak_MiB"] = peak_rss_mib();
}

void BM_CanonicalWriteTwoMillionCells(benchmark::State& state) {
    run_write(state, false);
}
void BM_CanonicalSaveTwoMillionCellsVerified(benchmark::State& state) {
    run_write(state, true);
}

BENCHMARK(BM_CanonicalWriteTwoMillionCells)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CanonicalSaveTwoMillionCellsVerified)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
