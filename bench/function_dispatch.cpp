// The function dispatcher over a million-cell column: SUM and COUNT fold the cells as
// they are read, without an intermediate list.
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

const wb::WorkbookModel& million_cells() {
    static const wb::WorkbookModel model = [] {
        auto name = wb::validate_sheet_name("Sheet1").value();
        wb::Sheet sheet = wb::Sheet::create(wb::SheetId::create(1).value(), std::move(name.name), std::move(name.folded),
                                            wb::SheetVisibility::Visible);
        {
            wb::SheetCellLoader loader(sheet);
            for (std::uint32_t row = 1; row <= 1000000; ++row)
                (void)loader.insert_new_cell(row, 1, wb::CellContent::literal(wb::CellValue::number(row * 0.5)), {});
            loader.finish();
        }
        wb::WorkbookContent content;
        content.sheets.push_back(std::move(sheet));
        content.provenance = wb::Provenance{wb::writer_provider(), std::nullopt};
        return wb::build_workbook_snapshot(std::move(content)).value();
    }();
    return model;
}

void evaluate(benchmark::State& state, const std::string& formula) {
    EvaluationContext context;
    context.workbook = &million_cells();
    context.dispatcher = &functions::builtin_dispatcher();
    auto parsed = parse_formula(formula, context.options.limits, functions::builtin_catalog_services()).value();
    EvaluationCounters counters;
    EvaluationFrame frame;
    frame.counters = &counters;
    frame.row = 1;
    frame.column = 5;
    for (auto _ : state) {
        counters = {};
        EvalResult result = evaluate_formula_scalar(context, frame, parsed.expr);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * 1000000);
}

BENCHMARK_CAPTURE(evaluate, sum_a1_a1000000, std::string("SUM(A1:A1000000)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, count_a1_a1000000, std::string("COUNT(A1:A1000000)"))->Unit(benchmark::kMillisecond);
// A whole column ends at the last stored row; in a union it is read the same way.
BENCHMARK_CAPTURE(evaluate, count_a_a, std::string("COUNT(A:A)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, count_union_a_a_b_b, std::string("COUNT((A:A,B:B))"))->Unit(benchmark::kMillisecond);

}  // namespace
