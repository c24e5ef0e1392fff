// One call each of the Bessel kernels on their costlier branches, of the complex number
// functions (parse, scaled arithmetic, render) and of CONVERT with a prefixed unit.
#include <benchmark/benchmark.h>

#include <string>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/parser.hpp"
#include "workbook/workbook_model.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::expression;
namespace wb = gridmint::workbook;

const wb::WorkbookModel& empty_book() {
    static const wb::WorkbookModel model = [] {
        auto name = wb::validate_sheet_name("Sheet1").value();
        wb::WorkbookContent content;
        content.sheets.push_back(wb::Sheet::create(wb::SheetId::create(1).value(), std::move(name.name),
                                                   std::move(name.folded), wb::SheetVisibility::Visible));
        content.provenance = wb::Provenance{wb::writer_provider(), std::nullopt};
        return wb::build_workbook_snapshot(std::move(content)).value();
    }();
    return model;
}

void formula_call(benchmark::State& state, const std::string& formula) {
    EvaluationContext context;
    context.workbook = &empty_book();
    context.dispatcher = &functions::builtin_dispatcher();
    auto parsed = parse_formula(formula, context.options.limits, functions::builtin_catalog_services()).value();
    EvaluationCounters counters;
    EvaluationFrame frame;
    frame.counters = &counters;
    frame.row = 1;
    frame.column = 1;
    for (auto _ : state) {
        counters = {};
        EvalResult result = evaluate_formula_scalar(context, frame, parsed.expr);
        benchmark::DoNotOptimize(result);
    }
}

BENCHMARK_CAPTURE(formula_call, besselj_series, std::string("BESSELJ(30,5)"));
BENCHMARK_CAPTURE(formula_call, besselj_backward, std::string("BESSELJ(50,200)"));
BENCHMARK_CAPTURE(formula_call, bessely_series, std::string("BESSELY(20,3)"));
BENCHMARK_CAPTURE(formula_call, besselk_quadrature, std::string("BESSELK(2.5,10)"));
BENCHMARK_CAPTURE(formula_call, besseli_series, std::string("BESSELI(100,2)"));
BENCHMARK_CAPTURE(formula_call, improduct, std::string("IMPRODUCT(\"1.5+2.25i\",\"-3-4i\",\"0.5i\")"));
BENCHMARK_CAPTURE(formula_call, impower_integral, std::string("IMPOWER(\"1.0001+0.5i\",1000)"));
BENCHMARK_CAPTURE(formula_call, convert_prefixed, std::string("CONVERT(12.5,\"km2\",\"uk_acre\")"));

}  // namespace
