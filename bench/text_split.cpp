// The regular-expression functions and TEXTSPLIT over one long text (about 60 kB): the
// pattern compiled once per call, every match found with the JIT program.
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

// Sheet1!A1: 10000 words "w123," in a row.
const wb::WorkbookModel& long_text() {
    static const wb::WorkbookModel model = [] {
        auto name = wb::validate_sheet_name("Sheet1").value();
        wb::Sheet sheet = wb::Sheet::create(wb::SheetId::create(1).value(), std::move(name.name),
                                            std::move(name.folded), wb::SheetVisibility::Visible);
        std::string text;
        for (int i = 0; i < 10000; ++i) text += "w" + std::to_string(i % 1000) + ",";
        {
            wb::SheetCellLoader loader(sheet);
            (void)loader.insert_new_cell(1, 1, wb::CellContent::literal(wb::CellValue::text(text)), {});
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
    context.workbook = &long_text();
    context.dispatcher = &functions::builtin_dispatcher();
    context.options.limits.max_function_iterations = 1000000000;
    context.options.limits.max_text_bytes = 1 << 20;
    auto parsed = parse_formula(formula, context.options.limits, functions::builtin_catalog_services()).value();
    EvaluationCounters counters;
    EvaluationFrame frame;
    frame.counters = &counters;
    frame.row = 1;
    frame.column = 5;
    for (auto _ : state) {
        counters = {};
        auto result = evaluate_formula(context, frame, parsed.expr);
        benchmark::DoNotOptimize(result);
    }
}

BENCHMARK_CAPTURE(evaluate, regexreplace_all, std::string("REGEXREPLACE(A1,\"w(\\d+)\",\"<$1>\")"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, regexextract_all, std::string("REGEXEXTRACT(A1,\"\\d+\",1)"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, textsplit, std::string("TEXTSPLIT(A1,\",\")"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluate, textsplit_caseless, std::string("TEXTSPLIT(A1,\"W1\",,,1)"))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
