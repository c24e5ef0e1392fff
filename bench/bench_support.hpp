// Shared pieces of the formula benchmarks: a one-sheet workbook whose cells a bench fills
// through the sheet loader, and the context, counters and frame that evaluate one parsed
// formula in the benchmark loop.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/catalog_services.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/parser.hpp"
#include "calculation/pipeline/calculation_run.hpp"
#include "calculation/pipeline/recalculation_decision.hpp"
#include "workbook/sheet.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::bench {

namespace wb = gridmint::workbook;

inline wb::CellContent number_cell(double value) {
    return wb::CellContent::literal(wb::CellValue::number(value));
}
inline wb::CellContent text_cell(std::string value) {
    return wb::CellContent::literal(wb::CellValue::text(std::move(value)));
}

// A workbook of one visible sheet "Sheet1"; fill(loader) stores its cells.
template <class Fill>
wb::WorkbookModel one_sheet_workbook(Fill&& fill) {
    auto name = wb::validate_sheet_name("Sheet1").value();
    wb::Sheet sheet = wb::Sheet::create(wb::SheetId::create(1).value(), std::move(name.name),
                                        std::move(name.folded), wb::SheetVisibility::Visible);
    {
        wb::SheetCellLoader loader(sheet);
        fill(loader);
        loader.finish();
    }
    wb::WorkbookContent content;
    content.sheets.push_back(std::move(sheet));
    content.provenance = wb::Provenance{wb::writer_provider(), std::nullopt};
    return wb::build_workbook_snapshot(std::move(content)).value();
}

// One sheet without cells, built once.
inline const wb::WorkbookModel& empty_workbook() {
    static const wb::WorkbookModel model = one_sheet_workbook([](wb::SheetCellLoader&) {});
    return model;
}

// The context, counters and frame of formulas evaluated at (row 1, column) of a workbook.
// Set limits on `context.options` before `parse`: the parser reads them.
struct FormulaLoop {
    calculation::eval::EvaluationContext context;
    calculation::EvaluationCounters counters;
    calculation::eval::EvaluationFrame frame;

    FormulaLoop(const wb::WorkbookModel& model, std::uint32_t column,
                const calculation::eval::expression::BuiltinDispatcher& dispatcher =
                    calculation::functions::builtin_dispatcher()) {
        context.workbook = &model;
        context.dispatcher = &dispatcher;
        frame.counters = &counters;
        frame.row = 1;
        frame.column = column;
    }
    FormulaLoop(const FormulaLoop&) = delete;
    FormulaLoop& operator=(const FormulaLoop&) = delete;

    calculation::ParsedFormula parse(const std::string& formula) const {
        return calculation::parse_formula(formula, context.options.limits,
                                          calculation::functions::builtin_catalog_services())
            .value();
    }
    calculation::eval::expression::EvalResult scalar(const calculation::Expr& expr) {
        counters = {};
        return calculation::eval::expression::evaluate_formula_scalar(context, frame, expr);
    }
    auto array(const calculation::Expr& expr) {
        counters = {};
        return calculation::eval::expression::evaluate_formula(context, frame, expr);
    }
};

// One calculation request of the session in auto mode, recorded as its delta; none (and
// the benchmark skipped with the failure) when a step fails.
inline std::optional<calculation::pipeline::CalculationDelta> calculate_session(
    calculation::pipeline::CalculationSession& session, benchmark::State& state) {
    auto token = calculation::CancellationToken::create();
    auto request = calculation::pipeline::choose_recalculation_mode(
        session, calculation::pipeline::RecalculationMode::Auto, {}, token);
    if (!request) {
        state.SkipWithError(request.error().text().c_str());
        return std::nullopt;
    }
    auto outcome = calculation::pipeline::run_calculation_request(std::move(*request));
    if (!outcome) {
        state.SkipWithError(outcome.error().text().c_str());
        return std::nullopt;
    }
    auto delta = calculation::pipeline::record_calculation_delta(session, std::move(*outcome));
    if (!delta) {
        state.SkipWithError(delta.error().text().c_str());
        return std::nullopt;
    }
    return std::move(*delta);
}

// Result checks: the reason a result is unfit, or nothing.
inline constexpr auto any_result = [](const auto&) -> std::optional<std::string> {
    return std::nullopt;
};

inline constexpr auto number_result =
    [](const calculation::eval::expression::EvalResult& result) -> std::optional<std::string> {
    if (!result.value.is_number()) return "no number";
    return std::nullopt;
};

inline constexpr auto first_value_number = [](const auto& result) -> std::optional<std::string> {
    if (!result || !result->values.front().is_number()) return "no number";
    return std::nullopt;
};

// An array of at least two values; otherwise the error kind met, or "one value".
inline constexpr auto several_values = [](const auto& result) -> std::optional<std::string> {
    if (!result) return calculation::error_kind_debug_name(result.error());
    if (result->values.size() >= 2) return std::nullopt;
    if (result->values[0].is_error())
        return calculation::error_kind_debug_name(result->values[0].as_error());
    return "one value";
};

// The benchmark loop over one formula, through the scalar or the array path; stops at
// the first result that `check` finds unfit.
template <class Check = decltype(any_result)>
void time_scalar(benchmark::State& state, FormulaLoop& loop, const calculation::Expr& expr,
                 Check check = any_result) {
    for (auto _ : state) {
        calculation::eval::expression::EvalResult result = loop.scalar(expr);
        if (auto unfit = check(result)) {
            state.SkipWithError(unfit->c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}

template <class Check = decltype(any_result)>
void time_array(benchmark::State& state, FormulaLoop& loop, const calculation::Expr& expr,
                Check check = any_result) {
    for (auto _ : state) {
        auto result = loop.array(expr);
        if (auto unfit = check(result)) {
            state.SkipWithError(unfit->c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}

}  // namespace gridmint::bench
