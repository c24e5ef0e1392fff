// Exact-match VLOOKUP over 100,000 rows, repeated in 10,000 formula cells whose lookup
// values are spread evenly over the table: every cell scans down to its match, so the
// work is about 10,000 x 50,000 cell reads.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/parser.hpp"
#include "workbook/sheet.hpp"
#include "workbook/workbook_model.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::expression;
namespace wb = gridmint::workbook;

constexpr std::uint32_t table_rows = 100000;
constexpr std::uint32_t lookup_cells = 10000;

// A1:A100000 = 1..100000, B = 2 x A; C1:C10000 the lookup values 10, 20, ..., 100000.
const wb::WorkbookModel& lookup_table() {
    static const wb::WorkbookModel model = [] {
        auto name = wb::validate_sheet_name("Sheet1").value();
        wb::Sheet sheet = wb::Sheet::create(wb::SheetId::create(1).value(), std::move(name.name), std::move(name.folded),
                                            wb::SheetVisibility::Visible);
        {
            wb::SheetCellLoader loader(sheet);
            for (std::uint32_t row = 1; row <= table_rows; ++row) {
                (void)loader.insert_new_cell(row, 1, wb::CellContent::literal(wb::CellValue::number(row)), {});
                (void)loader.insert_new_cell(row, 2, wb::CellContent::literal(wb::CellValue::number(2.0 * row)), {});
                if (row <= lookup_cells)
                    (void)loader.insert_new_cell(row, 3, wb::CellContent::literal(wb::CellValue::number(10.0 * row)), {});
            }
            loader.finish();
        }
        wb::WorkbookContent content;
        content.sheets.push_back(std::move(sheet));
        content.provenance = wb::Provenance{wb::writer_provider(), std::nullopt};
        return wb::build_workbook_snapshot(std::move(content)).value();
    }();
    return model;
}

void vlookup_cells(benchmark::State& state, const std::string& table) {
    EvaluationContext context;
    context.workbook = &lookup_table();
    context.dispatcher = &functions::builtin_dispatcher();
    std::vector<ParsedFormula> formulas;
    formulas.reserve(lookup_cells);
    for (std::uint32_t row = 1; row <= lookup_cells; ++row) {
        std::string text = "VLOOKUP(C" + std::to_string(row) + "," + table + ",2,FALSE)";
        formulas.push_back(parse_formula(text, context.options.limits, functions::builtin_catalog_services()).value());
    }
    EvaluationCounters counters;
    EvaluationFrame frame;
    frame.counters = &counters;
    frame.column = 4;
    for (auto _ : state) {
        double checksum = 0;
        for (std::uint32_t row = 1; row <= lookup_cells; ++row) {
            counters = {};
            frame.row = row;
            EvalResult result = evaluate_formula_scalar(context, frame, formulas[row - 1].expr);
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
