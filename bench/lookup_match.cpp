// Exact-match VLOOKUP over 100,000 rows, repeated in 10,000 formula cells whose lookup
// values are spread evenly over the table: every cell scans down to its match, so the
// work is about 10,000 x 50,000 cell reads.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval::expression;
namespace bench = gridmint::bench;
namespace wb = gridmint::workbook;

constexpr std::uint32_t table_rows = 100000;
constexpr std::uint32_t lookup_cells = 10000;

// A1:A100000 = 1..100000, B = 2 x A; C1:C10000 the lookup values 10, 20, ..., 100000.
const wb::WorkbookModel& lookup_table() {
    static const wb::WorkbookModel model = bench::one_sheet_workbook([](wb::SheetCellLoader& loader) {
        for (std::uint32_t row = 1; row <= table_rows; ++row) {
            (void)loader.insert_new_cell(row, 1, bench::number_cell(row), {});
            (void)loader.insert_new_cell(row, 2, bench::number_cell(2.0 * row), {});
            if (row <= lookup_cells) (void)loader.insert_new_cell(row, 3, bench::number_cell(10.0 * row), {});
        }
    });
    return model;
}

void vlookup_cells(benchmark::State& state, const std::string& table) {
    bench::FormulaLoop loop(lookup_table(), 4);
    std::vector<ParsedFormula> formulas;
    formulas.reserve(lookup_cells);
    for (std::uint32_t row = 1; row <= lookup_cells; ++row)
        formulas.push_back(loop.parse("VLOOKUP(C" + std::to_string(row) + "," + table + ",2,FALSE)"));
    for (auto _ : state) {
        double checksum = 0;
        for (std::uint32_t row = 1; row <= lookup_cells; ++row) {
            loop.frame.row = row;
            EvalResult result = loop.scalar(formulas[row - 1].expr);
            checksum += result.value.as_number();
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.SetItemsProcessed(state.iterations() * lookup_cells);
}

BENCHMARK_CAPTURE(vlookup_cells, bounded_table, std::string("$A$1:$B$100000"))
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(vlookup_cells, whole_columns, std::string("A:B"))->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
