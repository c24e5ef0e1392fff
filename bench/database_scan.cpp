// DSUM and DCOUNT over a database of 100,000 records (Name / Price / Qty) with criteria
// on one and two fields: the cost of the record scan and the criterion tests per record.
#include <benchmark/benchmark.h>

#include <string>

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

constexpr std::uint32_t records = 100000;

wb::CellContent text(std::string value) { return wb::CellContent::literal(wb::CellValue::text(std::move(value))); }
wb::CellContent number(double value) { return wb::CellContent::literal(wb::CellValue::number(value)); }

// A1:C100001 the database; E1:E2 Price ">50000"; F1:G2 Name "item1*", Qty "<5".
const wb::WorkbookModel& database() {
    static const wb::WorkbookModel model = [] {
        auto name = wb::validate_sheet_name("Sheet1").value();
        wb::Sheet sheet = wb::Sheet::create(wb::SheetId::create(1).value(), std::move(name.name),
                                            std::move(name.folded), wb::SheetVisibility::Visible);
        {
            wb::SheetCellLoader loader(sheet);
            (void)loader.insert_new_cell(1, 1, text("Name"), {});
            (void)loader.insert_new_cell(1, 2, text("Price"), {});
            (void)loader.insert_new_cell(1, 3, text("Qty"), {});
            (void)loader.insert_new_cell(1, 5, text("Price"), {});
            (void)loader.insert_new_cell(1, 6, text("Name"), {});
            (void)loader.insert_new_cell(1, 7, text("Qty"), {});
            (void)loader.insert_new_cell(2, 5, text(">50000"), {});
            (void)loader.insert_new_cell(2, 6, text("item1"), {});
            (void)loader.insert_new_cell(2, 7, text("<5"), {});
            for (std::uint32_t row = 2; row <= records + 1; ++row) {
                (void)loader.insert_new_cell(row, 1, text("item" + std::to_string(row)), {});
                (void)loader.insert_new_cell(row, 2, number(row), {});
                (void)loader.insert_new_cell(row, 3, number(row % 10), {});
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

void database_call(benchmark::State& state, const std::string& formula) {
    EvaluationContext context;
    context.workbook = &database();
    context.dispatcher = &functions::builtin_dispatcher();
    context.options.limits.max_function_iterations = 100000000;
    auto parsed = parse_formula(formula, context.options.limits, functions::builtin_catalog_services()).value();
    EvaluationCounters counters;
    EvaluationFrame frame;
    frame.counters = &counters;
    frame.row = 1;
    frame.column = 10;
    for (auto _ : state) {
        counters = {};
        EvalResult result = evaluate_formula_scalar(context, frame, parsed.expr);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * records);
}

BENCHMARK_CAPTURE(database_call, number_criterion, std::string("DSUM(A1:C100001,\"Price\",E1:E2)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(database_call, text_and_number_criteria, std::string("DCOUNT(A1:C100001,,F1:G2)"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
