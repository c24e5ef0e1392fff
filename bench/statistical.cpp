// The statistical families over a column of 400000 numbers: moment folds (STDEV.S, VAR.P,
// CORREL), sorting members (MEDIAN, PERCENTILE.INC), counting (MODE.SNGL, RANK.EQ) and the
// cell-by-cell scan of MAXIFS.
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

constexpr std::uint32_t rows = 400000;

const wb::WorkbookModel& numbers_column() {
    static const wb::WorkbookModel model = [] {
        auto name = wb::validate_sheet_name("Sheet1").value();
        wb::Sheet sheet = wb::Sheet::create(wb::SheetId::create(1).value(), std::move(name.name), std::move(name.folded),
                                            wb::SheetVisibility::Visible);
        {
            wb::SheetCellLoader loader(sheet);
            for (std::uint32_t row = 1; row <= rows; ++row) {
                const double value = static_cast<double>((row * 7919u) % 100003u) * 0.25;
                (void)loader.insert_new_cell(row, 1, wb::CellContent::literal(wb::CellValue::number(value)), {});
                (void)loader.insert_new_cell(row, 2, wb::CellContent::literal(wb::CellValue::number(row)), {});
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
    context.workbook = &numbers_column();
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
    state.SetItemsProcessed(state.iterations() * rows);
}

BENCHMARK_CAPTURE(evaluate, stdev_s, std::string("STDEV.S(A:A)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, var_p, std::string("VAR.P(A:A)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, correl, std::string("CORREL(A:A,B:B)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, median, std::string("MEDIAN(A:A)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, percentile_inc, std::string("PERCENTILE.INC(A:A,0.9)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, mode_sngl, std::string("MODE.SNGL(A:A)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, rank_eq, std::string("RANK.EQ(A1,A:A)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, maxifs, std::string("MAXIFS(A:A,B:B,\">1000\")"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, averagea, std::string("AVERAGEA(A:A)"))->Unit(benchmark::kMillisecond);

}  // namespace
