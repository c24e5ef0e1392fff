// The cash-flow members of the financial family over a column of 10000 flows (one
// outlay, then returns of about 2% a period) with their dates a week apart: NPV's one pass with its exact
// shadow sum, and the Newton searches of IRR and XIRR, one pass over the flows per step.
//
//   cmake --build build -j3 --target bench_financial_cash_flows && build/bench/bench_financial_cash_flows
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

constexpr std::uint32_t flow_count = 10000;

const wb::WorkbookModel& cash_flows() {
    static const wb::WorkbookModel model = [] {
        auto name = wb::validate_sheet_name("Sheet1").value();
        wb::Sheet sheet = wb::Sheet::create(wb::SheetId::create(1).value(), std::move(name.name), std::move(name.folded),
                                            wb::SheetVisibility::Visible);
        {
            wb::SheetCellLoader loader(sheet);
            for (std::uint32_t row = 1; row <= flow_count; ++row) {
                const double value = row == 1 ? -5000.0 : 100.0 + (row % 7) * 0.25;
                (void)loader.insert_new_cell(row, 1, wb::CellContent::literal(wb::CellValue::number(value)), {});
                (void)loader.insert_new_cell(row, 2, wb::CellContent::literal(wb::CellValue::number(40000.0 + row * 7)),
                                             {});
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

void evaluate(benchmark::State& state, const std::string& formula) {
    EvaluationContext context;
    context.workbook = &cash_flows();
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
        if (!result.value.is_number()) state.SkipWithError("no number");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * flow_count);
}

BENCHMARK_CAPTURE(evaluate, npv_10000, std::string("NPV(0.001,A1:A10000)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, irr_10000, std::string("IRR(A1:A10000,0.03)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, xirr_10000, std::string("XIRR(A1:A10000,B1:B10000)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, xnpv_10000, std::string("XNPV(0.05,A1:A10000,B1:B10000)"))->Unit(benchmark::kMillisecond);

}  // namespace
