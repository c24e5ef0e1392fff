/*
 * Converts evaluation results to the forms the store keeps. A scalar is dispatched on its kind:
 * numbers go through normalize_calculated_number, which also serves callers holding a plain
 * double, and errors go through a table that folds calculation kinds onto cell error literals.
 * Separately, it builds unavailable results and moves a run's formula entries into one shared
 * read-only vector.
 */
#include "calculation/store/storable_result.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "calculation/limits.hpp"

namespace gridmint::calculation::store {

using workbook::CellValue;
using workbook::ErrorValue;

UnavailableResult UnavailableResult::create(UnavailableReason reason,
                                            std::optional<std::string> detail) {
    if (detail) detail->shrink_to_fit();
    return UnavailableResult(reason, std::move(detail));
}

namespace {

// Indexed by kind - 12 for the ordinary kinds Div0 .. Unsupported; the last row is the
// one every resource-limit kind (0 .. 11) takes.
constexpr std::array<ErrorValue, 11> stored_errors = {
    ErrorValue::Div0, ErrorValue::NA,    ErrorValue::Name,  ErrorValue::Null,
    ErrorValue::Num,  ErrorValue::Ref,   ErrorValue::Value, ErrorValue::Spill,
    ErrorValue::Calc, ErrorValue::Value, ErrorValue::Value,
};

ErrorValue stored_error(CalculationErrorKind kind) {
    // Kind 13 takes row 1, NA; kind 3 is a resource limit and takes row 10, Value. A further
    // ordinary kind needs its row before the last one, and the index 10 moves with it.
    auto byte = static_cast<std::size_t>(kind);
    return stored_errors[byte >= 12 ? byte - 12 : 10];
}

}  // namespace

CellValue normalize_calculated_value(EvalValue value) {
    switch (value.kind()) {
        case EvalValueKind::Blank:
            return CellValue::blank();
        case EvalValueKind::Number:
            return normalize_calculated_number(value.as_number());
        case EvalValueKind::Text:
            return CellValue::text(std::move(value).as_text());
        case EvalValueKind::Logical:
            return CellValue::logical(value.as_logical());
        case EvalValueKind::Error:
            return CellValue::error(stored_error(value.as_error()));
    }
    return CellValue::blank();
}

CellValue normalize_calculated_number(double number) {
    if (number == 0.0) number = 0.0;  // -0 compares equal and is stored as +0
    // NaN is unequal to zero, so it passes the line above unchanged and is caught here with the
    // infinities.
    if (!std::isfinite(number)) return CellValue::error(ErrorValue::Num);
    return CellValue::number(number);
}

std::string dependency_edge_limit_name() {
    return std::string(limit_option_key(CalculationLimitKind::DependencyEdges));
}

SharedFormulaEntries share_formula_entries(std::vector<FormulaEntry> entries) {
    std::size_t without = 0;
    // An absent cause list is counted; a present but empty one is not.
    for (const FormulaEntry& entry : entries)
        if (!entry.causes) ++without;
    // Read before the move below, after which the vector's size can no longer be relied on.
    std::size_t count = entries.size();
    // Moving the vector hands its buffer over; no entry is copied.
    auto shared = std::make_shared<const std::vector<FormulaEntry>>(std::move(entries));
    return {std::move(shared), count, without};
}

}  // namespace gridmint::calculation::store
