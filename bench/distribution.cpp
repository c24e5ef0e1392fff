// Distribution members whose cost is in their iterations: the quantile solver over the
// double-double continued fraction (T.INV, F.INV, BETA.INV, GAMMA.INV), the Stirling and
// asymptotic forms of huge beta parameters, the inverse normal and the binomial search.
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
        wb::WorkbookContent content;
        content.sheets.push_back(wb::Sheet::create(wb::SheetId::create(1).value(), std::move(name.name),
                                                   std::move(name.folded), wb::SheetVisibility::Visible));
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
    std::uint64_t iterations = 0;
    for (auto _ : state) {
        counters = {};
        EvalResult result = evaluate_formula_scalar(context, frame, parsed.expr);
        if (!result.value.is_number()) state.SkipWithError("no number");
        iterations = counters.function_iterations;
        benchmark::DoNotOptimize(result);
    }
    state.counters["function_iterations"] = static_cast<double>(iterations);
}

BENCHMARK_CAPTURE(evaluate, norm_s_inv, std::string("NORM.S.INV(0.001)"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, t_dist, std::string("T.DIST(1.3,12,TRUE)"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, t_inv, std::string("T.INV(0.975,12)"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, f_inv, std::string("F.INV(0.95,4,12)"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, beta_inv, std::string("BETA.INV(0.2,2,5)"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, gamma_inv, std::string("GAMMA.INV(0.3,2,3)"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, beta_dist_stirling, std::string("BETA.DIST(0.4,5000,7000,TRUE)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, beta_dist_asymptotic, std::string("BETA.DIST(0.5001,2000000,2000000,TRUE)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, binom_inv, std::string("BINOM.INV(100000,0.3,0.7)"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, hypgeom_cumulative, std::string("HYPGEOM.DIST(400,1000,5000,12000,TRUE)"))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
