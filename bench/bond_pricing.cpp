// The coupon walks of the securities family over a bond with 400 quarterly coupons
// (2000-01-15 to 2100-01-15): PRICE and DURATION discount the schedule once, YIELD and
// ODDFYIELD solve for the yield, ACCRINT walks the periods from issue to settlement.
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

const wb::WorkbookModel& empty_book() {
    static const wb::WorkbookModel model = [] {
        auto name = wb::validate_sheet_name("Sheet1").value();
        wb::Sheet sheet = wb::Sheet::create(wb::SheetId::create(1).value(), std::move(name.name), std::move(name.folded),
                                            wb::SheetVisibility::Visible);
        wb::WorkbookContent content;
        content.sheets.push_back(std::move(sheet));
        content.provenance = wb::Provenance{wb::writer_provider(), std::nullopt};
        return wb::build_workbook_snapshot(std::move(content)).value();
    }();
    return model;
}

void evaluate(benchmark::State& state, const std::string& formula) {
    EvaluationContext context;
    context.workbook = &empty_book();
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
}

// 36540 is 2000-01-15, 73065 is 2100-01-15, 36600 is 2000-03-15.
BENCHMARK_CAPTURE(evaluate, price, std::string("PRICE(36600,73065,0.05,0.06,100,4)"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, duration, std::string("DURATION(36600,73065,0.05,0.06,4)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, yield, std::string("YIELD(36600,73065,0.05,85,100,4)"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, oddfyield, std::string("ODDFYIELD(36600,73065,36540,36650,0.05,85,100,4)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, accrint, std::string("ACCRINT(36540,36650,73000,0.05,1000,4)"))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
