// GROUPBY and PIVOTBY over 100000 stored rows: one hashing pass groups the rows, the
// groups are sorted by position and each aggregate reads its group's column once.
//
//   cmake --build build -j3 --target bench_grouped && build/bench/bench_grouped
#include <benchmark/benchmark.h>

#include <limits>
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

// A = scrambled row mod 1000, B = the row number, C = a text of ten kinds, D = row mod 7.
const wb::WorkbookModel& scrambled_columns() {
    static const wb::WorkbookModel model = [] {
        auto name = wb::validate_sheet_name("Sheet1").value();
        wb::Sheet sheet = wb::Sheet::create(wb::SheetId::create(1).value(), std::move(name.name), std::move(name.folded),
                                            wb::SheetVisibility::Visible);
        {
            wb::SheetCellLoader loader(sheet);
            for (std::uint32_t row = 1; row <= rows; ++row) {
                const auto key = static_cast<double>((std::uint64_t{row} * 7919) % 100003 % 1000);
                const std::string kind = "Kind " + std::to_string(row % 10);
                (void)loader.insert_new_cell(row, 1, wb::CellContent::literal(wb::CellValue::number(key)), {});
                (void)loader.insert_new_cell(row, 2, wb::CellContent::literal(wb::CellValue::number(row)), {});
                (void)loader.insert_new_cell(row, 3, wb::CellContent::literal(wb::CellValue::text(kind)), {});
                (void)loader.insert_new_cell(row, 4, wb::CellContent::literal(wb::CellValue::number(row % 7)), {});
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
    const wb::WorkbookModel& model = scrambled_columns();
    EvaluationContext context;
    context.workbook = &model;
    context.dispatcher = &functions::builtin_dispatcher();
    context.options.limits.max_function_iterations = std::numeric_limits<std::uint64_t>::max() / 2;
    auto parsed = parse_formula(formula, context.options.limits, functions::builtin_catalog_services()).value();
    EvaluationCounters counters;
    EvaluationFrame frame;
    frame.counters = &counters;
    frame.row = 1;
    frame.column = 10;
    for (auto _ : state) {
        counters = {};
        auto result = evaluate_formula(context, frame, parsed.expr);
        if (!result || result->values.size() < 2) {
            state.SkipWithError(result ? (result->values[0].is_error() ? error_kind_debug_name(result->values[0].as_error()).c_str() : "one value") : error_kind_debug_name(result.error()).c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

BENCHMARK_CAPTURE(evaluate, groupby_sum, std::string("GROUPBY(A1:A100000,B1:B100000,SUM)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, groupby_text_keys, std::string("GROUPBY(C1:C100000,B1:B100000,SUM)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, groupby_two_keys_subtotals, std::string("GROUPBY(C1:D100000,B1:B100000,SUM,,2)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, groupby_sorted_by_value, std::string("GROUPBY(C1:D100000,B1:B100000,SUM,,,-3)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, pivotby_sum, std::string("PIVOTBY(C1:C100000,D1:D100000,B1:B100000,SUM)"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
