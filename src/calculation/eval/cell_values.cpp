#include "calculation/eval/cell_values.hpp"

#include "workbook/sheet.hpp"

namespace gridmint::calculation::eval {

namespace {

const workbook::CellRecord* cell_record(const EvaluationContext& context, const CellKey& key) {
    const auto& sheets = context.workbook->sheets();
    if (key.sheet >= sheets.size()) return nullptr;
    if (key.row < 1 || key.row > 1048576 || key.column < 1 || key.column > 16384) return nullptr;
    return sheets[key.sheet].cell(key.row, key.column);
}

}  // namespace

EvalValue eval_value_of_stored(const workbook::CellValue& value) {
    using K = workbook::CellValue::Kind;
    switch (value.kind()) {
        case K::Blank: return EvalValue::blank();
        case K::Number: return EvalValue::number(value.as_number());
        case K::Text: return EvalValue::text(value.as_text());
        case K::Logical: return EvalValue::logical(value.as_logical());
        case K::Error: return EvalValue::error(stored_error_kind(static_cast<std::uint8_t>(value.as_error())));
    }
    return EvalValue::blank();
}

EvalValue stored_value_to_eval_value(const EvaluationContext& context, const CellKey& key) {
    if (!context.results.empty()) {
        auto found = context.results.find(key);
        if (found != context.results.end()) return found->second;
    }
    if (context.cyclic_cells.contains(key)) return EvalValue::error(CalculationErrorKind::Ref);
    if (context.edge_limit_exceeded)
        return EvalValue::error(resource_limit(CalculationLimitKind::DependencyEdges));
    if (context.blocked_cells.contains(key) || context.parse_errors.contains(key))
        return EvalValue::error(CalculationErrorKind::Unsupported);
    if (key.sheet >= context.workbook->sheets().size()) return EvalValue::error(CalculationErrorKind::Ref);
    const workbook::CellRecord* record = cell_record(context, key);
    if (record == nullptr) return EvalValue::blank();
    if (!record->content->is_formula()) return eval_value_of_stored(record->content->as_literal());
    return EvalValue::error(CalculationErrorKind::Unsupported);
}

std::optional<Decimal> exact_decimal_of_cell(const EvaluationContext& context, const CellKey& key) {
    if (context.options.semantics == ArithmeticSemantics::Ieee754) return std::nullopt;
    if (!context.results.empty() && context.results.contains(key)) {
        auto found = context.exact_decimals.find(key);
        if (found == context.exact_decimals.end()) return std::nullopt;
        return found->second;
    }
    if (context.cyclic_cells.contains(key) || context.edge_limit_exceeded ||
        context.blocked_cells.contains(key) || context.parse_errors.contains(key))
        return std::nullopt;
    const workbook::CellRecord* record = cell_record(context, key);
    if (record == nullptr || record->content->is_formula()) return std::nullopt;
    const workbook::CellValue& value = record->content->as_literal();
    if (value.kind() != workbook::CellValue::Kind::Number) return std::nullopt;
    return decimal_from_f64(value.as_number());
}

CellResult cell_value_with_exact(const EvaluationContext& context, const CellKey& key) {
    bool plain = context.results.empty() && context.cyclic_cells.empty() && !context.edge_limit_exceeded &&
                 context.blocked_cells.empty() && context.parse_errors.empty();
    if (!plain) {
        EvalValue value = stored_value_to_eval_value(context, key);
        std::optional<Decimal> exact = value.is_number() ? exact_decimal_of_cell(context, key) : std::nullopt;
        return {std::move(value), exact};
    }
    if (key.sheet >= context.workbook->sheets().size()) return {EvalValue::error(CalculationErrorKind::Ref), {}};
    const workbook::CellRecord* record = cell_record(context, key);
    if (record == nullptr) return {EvalValue::blank(), {}};
    if (record->content->is_formula()) return {EvalValue::error(CalculationErrorKind::Unsupported), {}};
    const workbook::CellValue& stored = record->content->as_literal();
    if (stored.kind() != workbook::CellValue::Kind::Number) return {eval_value_of_stored(stored), {}};
    std::optional<Decimal> exact;
    if (context.options.semantics == ArithmeticSemantics::ExcelNearZero) exact = decimal_from_f64(stored.as_number());
    return {EvalValue::number(stored.as_number()), exact};
}

CellFetchResult fetch_budgeted_cell_value(const EvaluationContext& context, const EvaluationFrame& frame,
                                          const CellKey& key) {
    if (frame.cancellation()) return CellFetchFailure{CalculationLimitKind::FunctionIterations};
    if (!charge_fetched_cell(frame.work(), context.options.limits))
        return CellFetchFailure{CalculationLimitKind::ArrayCells};
    return stored_value_to_eval_value(context, key);
}

bool is_formula_cell(const EvaluationContext& context, const CellKey& key) {
    const workbook::CellRecord* record = cell_record(context, key);
    return record != nullptr && record->content->is_formula();
}

}  // namespace gridmint::calculation::eval
