// The sorting, grouping and shaping members of the array family over 100000 stored
// values: SORT and SORTBY sort positions and copy each line once; UNIQUE hashes each line
// once; TOCOL and VSTACK move values without per-cell work beyond the copy.
//
//   cmake --build build -j3 --target bench_modern_array && build/bench/bench_modern_array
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

// A1:A100000 scrambled whole numbers below 100003, B the row number, C = A mod 1000.
const wb::WorkbookModel& scrambled_columns() {
    static const wb::WorkbookModel model = [] {
        auto name = wb::validate_sheet_name("Sheet1").value();
        wb::Sheet sheet = wb::Sheet::create(wb::SheetId::create(1).value(), std::move(name.name), std::move(name.folded),
                                            wb::SheetVisibility::Visible);
        {
            wb::SheetCellLoader loader(sheet);
            for (std::uint32_t row = 1; row <= rows; ++row) {
                const auto scrambled = static_cast<double>((std::uint64_t{row} * 7919) % 100003);
                (void)loader.insert_new_cell(row, 1, wb::CellContent::literal(wb::CellValue::number(scrambled)), {});
                (void)loader.insert_new_cell(row, 2, wb::CellContent::literal(wb::CellValue::number(row)), {});
                (void)loader.insert_new_cell(row, 3,
                                             wb::CellContent::literal(wb::CellValue::number(
                                                 static_cast<double>((std::uint64_t{row} * 7919) % 100003 % 1000))),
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

BENCHMARK_CAPTURE(evaluate, read_only, std::string("A1:A100000"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, read_two_columns, std::string("A1:B100000"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, take_two_columns, std::string("TAKE(A1:B100000,100000)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, sort, std::string("SORT(A1:A100000)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, sort_rows_by_col, std::string("SORT(A1:C100000,1,-1)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, sortby, std::string("SORTBY(B1:B100000,A1:A100000,-1)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, sortby_two_keys, std::string("SORTBY(B1:B100000,C1:C100000,1,A1:A100000,-1)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, unique, std::string("UNIQUE(C1:C100000)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, unique_all_distinct, std::string("UNIQUE(A1:A100000)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, filter, std::string("FILTER(A1:B100000,A1:A100000>50000)"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, tocol_wraprows, std::string("TOCOL(WRAPROWS(A1:A100000,100))"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, vstack, std::string("VSTACK(A1:B100000,A1:B100000)"))->Unit(benchmark::kMillisecond);

}  // namespace
