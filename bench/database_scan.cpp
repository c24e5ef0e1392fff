// DSUM and DCOUNT over a database of 100,000 records (Name / Price / Qty) with criteria
// on one and two fields: the cost of the record scan and the criterion tests per record.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.hpp"

namespace {

namespace bench = gridmint::bench;
namespace wb = gridmint::workbook;

// Records fill rows 2 to 100001, below the header row. The range A1:C100001 in the formulas spells
// this out by hand, so a new count must be changed there too.
constexpr std::uint32_t records = 100000;

// A1:C100001 the database; E1:E2 Price ">50000"; F1:G2 Name "item1*", Qty "<5".
const wb::WorkbookModel& database() {
    // Built on the first call and then shared by both benchmarks.
    static const wb::WorkbookModel model =
        bench::one_sheet_workbook([](wb::SheetCellLoader& loader) {
            using bench::number_cell;
            using bench::text_cell;
            (void)loader.insert_new_cell(1, 1, text_cell("Name"), {});
            (void)loader.insert_new_cell(1, 2, text_cell("Price"), {});
            (void)loader.insert_new_cell(1, 3, text_cell("Qty"), {});
            (void)loader.insert_new_cell(1, 5, text_cell("Price"), {});
            (void)loader.insert_new_cell(1, 6, text_cell("Name"), {});
            (void)loader.insert_new_cell(1, 7, text_cell("Qty"), {});
            (void)loader.insert_new_cell(2, 5, text_cell(">50000"), {});
            (void)loader.insert_new_cell(2, 6, text_cell("item1"), {});
            (void)loader.insert_new_cell(2, 7, text_cell("<5"), {});
            // Price equals the row number, so ">50000" holds for rows 50001 to 100001, which is
            // 50,001 records. Qty is the last digit of the row, so "<5" holds for half of them.
            for (std::uint32_t row = 2; row <= records + 1; ++row) {
                (void)loader.insert_new_cell(row, 1, text_cell("item" + std::to_string(row)), {});
                (void)loader.insert_new_cell(row, 2, number_cell(row), {});
                (void)loader.insert_new_cell(row, 3, number_cell(row % 10), {});
            }
        });
    return model;
}

void database_call(benchmark::State& state, const std::string& formula) {
    bench::FormulaLoop loop(database(), 10);
    // Set before the evaluation starts; the limit comes to 1000 iterations per record.
    loop.context.options.limits.max_function_iterations = 100000000;
    auto parsed = loop.parse(formula);
    bench::time_scalar(state, loop, parsed.expr);
    // Counts records rather than calls, so the reported rate is records scanned per second.
    state.SetItemsProcessed(state.iterations() * records);
}

BENCHMARK_CAPTURE(database_call, number_criterion, std::string("DSUM(A1:C100001,\"Price\",E1:E2)"))
    ->Unit(benchmark::kMillisecond);
// The empty second argument names no field, so DCOUNT counts matching records. Criteria in one row
// must both hold.
BENCHMARK_CAPTURE(database_call, text_and_number_criteria, std::string("DCOUNT(A1:C100001,,F1:G2)"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
