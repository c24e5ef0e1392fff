// The least-squares family over 100000 observations of three x variables: LINEST with its
// statistics table and TREND at the known points (the QR solve dominates both).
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

constexpr std::uint32_t rows = 100000;

// A = y, B:D = three x variables; y is a linear mix of them plus a deterministic wobble.
const wb::WorkbookModel& observations() {
    static const wb::WorkbookModel model = [] {
        auto name = wb::validate_sheet_name("Sheet1").value();
        wb::Sheet sheet = wb::Sheet::create(wb::SheetId::create(1).value(), std::move(name.name), std::move(name.folded),
                                            wb::SheetVisibility::Visible);
        {
            wb::SheetCellLoader loader(sheet);
            for (std::uint32_t row = 1; row <= rows; ++row) {
                const double a = row * 0.001;
                const double b = static_cast<double>((row * 7919u) % 1009u);
                const double c = static_cast<double>((row * 104729u) % 997u) * 0.5;
                const double y = 3.0 + 2.0 * a - 0.5 * b + 0.25 * c + static_cast<double>(row % 7) * 0.01;
                (void)loader.insert_new_cell(row, 1, wb::CellContent::literal(wb::CellValue::number(y)), {});
                (void)loader.insert_new_cell(row, 2, wb::CellContent::literal(wb::CellValue::number(a)), {});
                (void)loader.insert_new_cell(row, 3, wb::CellContent::literal(wb::CellValue::number(b)), {});
                (void)loader.insert_new_cell(row, 4, wb::CellContent::literal(wb::CellValue::number(c)), {});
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
    context.workbook = &observations();
    context.dispatcher = &functions::builtin_dispatcher();
    context.options.limits.max_array_cells = 100'000'000;
    context.options.limits.max_function_iterations = 1'000'000'000;
    auto parsed = parse_formula(formula, context.options.limits, functions::builtin_catalog_services()).value();
    EvaluationCounters counters;
    EvaluationFrame frame;
    frame.counters = &counters;
    frame.row = 1;
    frame.column = 8;
    for (auto _ : state) {
        counters = {};
        auto result = evaluate_formula(context, frame, parsed.expr);
        if (!result || !result->values.front().is_number()) state.SkipWithError("no number");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

BENCHMARK_CAPTURE(evaluate, linest_stats, std::string("LINEST(A1:A100000,B1:D100000,TRUE,TRUE)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, trend, std::string("TREND(A1:A100000,B1:D100000)"))->Unit(benchmark::kMillisecond);

}  // namespace
