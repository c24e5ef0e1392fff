// Evaluating formulas against a million-cell sheet: the scalar path of a typical cell
// formula, and one SUM over a whole million-row range.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::eval;
using namespace gridmint::calculation::eval::expression;
namespace bench = gridmint::bench;
namespace wb = gridmint::workbook;

// SUM folding its arguments cell by cell, as the aggregate family reads them.
class SumDispatcher : public BuiltinDispatcher {
public:
    // The function name is ignored: whatever builtin a formula calls, the numbers in its arguments
    // are summed.
    EvalResult dispatch_builtin(const EvaluationContext& context, const EvaluationFrame& frame,
                                std::string_view, std::span<const Expr> args) const override {
        double total = 0;
        for (const auto& arg : args) {
            auto folded =
                for_each_argument_value(context, frame, arg, [&](const EvalValue& v, const auto&) {
                    // Values that are not numbers add nothing, and returning true keeps the walk
                    // going to the end of the argument.
                    if (v.is_number()) total += v.as_number();
                    return true;
                });
            // A failed walk drops the partial total and returns its error; later arguments are not
            // read.
            if (!folded) return EvalResult::error(folded.error());
        }
        return EvalResult::number(total);
    }
    std::optional<std::expected<ArrayValue, CalculationErrorKind>> dispatch_builtin_array_aware(
        const EvaluationContext&, const EvaluationFrame&, std::string_view,
        std::span<const Expr>) const override {
        // Gives neither an array nor an error, for any function: only the scalar path is served
        // here.
        return std::nullopt;
    }
};

const wb::WorkbookModel& million_cells() {
    // Column A holds 0.5, 1.0 and so on up to 500000, and B1 holds 3. A1*2+B1 therefore gives 4,
    // and the SUM gives 250,000,250,000.
    static const wb::WorkbookModel model =
        bench::one_sheet_workbook([](wb::SheetCellLoader& loader) {
            for (std::uint32_t row = 1; row <= 1000000; ++row)
                (void)loader.insert_new_cell(row, 1, bench::number_cell(row * 0.5), {});
            (void)loader.insert_new_cell(1, 2, bench::number_cell(3), {});
        });
    return model;
}

void evaluate(benchmark::State& state, const std::string& formula, int evaluations) {
    SumDispatcher dispatcher;
    bench::FormulaLoop loop(million_cells(), 5, dispatcher);
    auto parsed = loop.parse(formula);
    for (auto _ : state) {
        // Repeats a cheap formula within one timed iteration. With 1,000,000 evaluations, the
        // milliseconds reported can be read as nanoseconds per evaluation.
        for (int i = 0; i < evaluations; ++i) {
            EvalResult result = loop.scalar(parsed.expr);
            benchmark::DoNotOptimize(result);
        }
    }
    // An item is one evaluation, so the SUM over a million cells counts as a single item.
    state.SetItemsProcessed(state.iterations() * evaluations);
}

// The same formulas through the function library: SUM under the near-zero rule with the
// exact decimals of the cells, COUNT without them.
void evaluate_builtin(benchmark::State& state, const std::string& formula) {
    // No dispatcher is passed, unlike in evaluate, so calls reach the function library instead of
    // SumDispatcher.
    bench::FormulaLoop loop(million_cells(), 5);
    auto parsed = loop.parse(formula);
    for (auto _ : state) {
        EvalResult result = loop.scalar(parsed.expr);
        // An error result would otherwise be reported as a time like any other.
        if (!result.value.is_number()) state.SkipWithError("no number");
        benchmark::DoNotOptimize(result);
    }
}

BENCHMARK_CAPTURE(evaluate, a1_times_2_plus_b1_x1000000, std::string("A1*2+B1"), 1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate, sum_a1_a1000000, std::string("SUM(A1:A1000000)"), 1)
    ->Unit(benchmark::kMillisecond);
// The same formula as the capture above; the gap between the two times is what the library's SUM
// costs beyond plain folding.
BENCHMARK_CAPTURE(evaluate_builtin, sum_a1_a1000000, std::string("SUM(A1:A1000000)"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(evaluate_builtin, count_a1_a1000000, std::string("COUNT(A1:A1000000)"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
