// Evaluating formulas against a million-cell sheet: the scalar path of a typical cell
// formula, and one SUM over a whole million-row range.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/parser.hpp"
#include "workbook/sheet.hpp"
#include "workbook/workbook_model.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::expression;
namespace wb = gridmint::workbook;

// SUM folding its arguments cell by cell, as the aggregate family reads them.
class SumDispatcher : public BuiltinDispatcher {
public:
    EvalResult dispatch_builtin(const EvaluationContext& context, const EvaluationFrame& frame, std::string_view,
                                std::span<const Expr> args) const override {
        double total = 0;
        for (const auto& arg : args) {
            auto folded = for_each_argument_value(context, frame, arg, [&](const EvalValue& v, const auto&) {
                if (v.is_number()) total += v.as_number();
                return true;
            });
            if (!folded) return EvalResult::error(folded.error());
        }
        return EvalResult::number(total);
    }
    std::optional<std::expected<ArrayValue, CalculationErrorKind>> dispatch_builtin_array_aware(
        const EvaluationContext&, const EvaluationFrame&, std::string_view, std::span<const Expr>) const override {
        return std::nullopt;
    }
};

const wb::WorkbookModel& million_cells() {
    static const wb::WorkbookModel model = [] {
        auto name = wb::validate_sheet_name("Sheet1").value();
        wb::Sheet sheet = wb::Sheet::create(wb::SheetId::create(1).value(), std::move(name.name), std::move(name.folded),
                                            wb::SheetVisibility::Visible);
        {
            wb::SheetCellLoader loader(sheet);
            for (std::uint32_t row = 1; row <= 1000000; ++row)
                (void)loader.insert_new_cell(row, 1, wb::CellContent::literal(wb::CellValue::number(row * 0.5)), {});
            (void)loader.insert_new_cell(1, 2, wb::CellContent::literal(wb::CellValue::number(3)), {});
            loader.finish();
        }
        wb::WorkbookContent content;
        content.sheets.push_back(std::move(sheet));
        content.provenance = wb::Provenance{wb::writer_provider(), std::nullopt};
        return wb::build_workbook_snapshot(std::move(content)).value();
    }();
    return model;
}

void evaluate(benchmark::State& state, const std::string& formula, int evaluations) {
    SumDispatcher dispatcher;
    EvaluationContext context;
    context.workbook = &million_cells();
    context.dispatcher = &dispatcher;
    auto parsed = parse_formula(formula, context.options.limits, functions::builtin_catalog_services()).value();
    EvaluationCounters counters;
    EvaluationFrame frame;
    frame.counters = &counters;
    frame.row = 1;
    frame.column = 5;
    for (auto _ : state) {
        for (int i = 0; i < evaluations; ++i) {
            counters = {};
            EvalResult result = evaluate_formula_scalar(context, frame, parsed.expr);
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetItemsProcessed(state.iterations() * evaluations);
}

BENCHMARK_CAPTURE(evaluate, a1_times_2_plus_b1_x1000000, std::string("A1*2+B1"), 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, sum_a1_a1000000, std::string("SUM(A1:A1000000)"), 1)->Unit(benchmark::kMillisecond);

}  // namespace
