#pragma once

// Small pieces that the family evaluators share: the fatal-error test, the matching
// budget of a call, the budgeted read of one cell, argument positions left empty, and the
// array result of the array-aware entries.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "calculation/criteria.hpp"
#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/eval/expression/eval_result.hpp"
#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// What the array-aware entries answer: none when they leave the call to the eager path.
using ArrayAwareResult = std::optional<std::expected<eval::expression::ArrayValue, CalculationErrorKind>>;

// Resource limits and "#UNSUPPORTED!": no function absorbs them.
constexpr bool is_fatal_error(CalculationErrorKind kind) noexcept {
    return is_resource_limit(kind) || kind == CalculationErrorKind::Unsupported;
}

constexpr CalculationErrorKind iteration_limit_error = resource_limit(CalculationLimitKind::FunctionIterations);
constexpr CalculationErrorKind array_cells_error = resource_limit(CalculationLimitKind::ArrayCells);
constexpr CalculationErrorKind text_bytes_error = resource_limit(CalculationLimitKind::TextBytes);

inline criteria::MatchingContext matching_context(const eval::EvaluationContext& context,
                                                  const eval::EvaluationFrame& frame) {
    return {frame.work(), frame.cancellation, context.options.limits};
}

// One cell under the cancellation check and the fetched-cell budget.
inline std::expected<EvalValue, CalculationErrorKind> fetch_cell(const eval::EvaluationContext& context,
                                                                 const eval::EvaluationFrame& frame,
                                                                 const eval::CellKey& key) {
    CellFetchResult fetched = eval::fetch_budgeted_cell_value(context, frame, key);
    if (auto* failure = std::get_if<CellFetchFailure>(&fetched)) return std::unexpected(resource_limit(failure->kind));
    return std::get<EvalValue>(std::move(fetched));
}

// True when position `i` was not written or was written empty.
inline bool argument_absent(std::span<const Expr> args, std::size_t i) {
    return i >= args.size() || args[i].is<expr::Omitted>();
}

// rows x columns values (row-major) as an array result without exact decimals.
inline eval::expression::ArrayValue array_without_decimals(std::vector<EvalValue> values, std::uint32_t rows,
                                                           std::uint32_t columns) {
    eval::expression::ArrayValue array;
    array.rows = rows;
    array.columns = columns;
    array.exacts.resize(values.size());
    array.values = std::move(values);
    return array;
}

// One iteration step of a search: the cancellation check, then the function-iteration
// counter tested against its limit and raised by one.
inline std::optional<CalculationErrorKind> charge_iteration(const eval::EvaluationContext& context,
                                                            const eval::EvaluationFrame& frame) {
    if (frame.cancellation()) return iteration_limit_error;
    auto& counters = frame.work();
    if (counters.function_iterations >= context.options.limits.max_function_iterations) return iteration_limit_error;
    ++counters.function_iterations;
    return std::nullopt;
}

// The element at (r, c) of an operand of a broadcast result: a single row or column is
// repeated, a position outside the operand reads as "#N/A".
inline const EvalValue& broadcast_element(const eval::expression::ArgumentValues& operand, std::uint32_t r,
                                          std::uint32_t c) {
    static const EvalValue not_available = EvalValue::error(CalculationErrorKind::NA);
    const std::uint32_t row = operand.rows == 1 ? 0 : r;
    const std::uint32_t column = operand.columns == 1 ? 0 : c;
    if (row >= operand.rows || column >= operand.columns) return not_available;
    return operand.values[std::size_t{row} * operand.columns + column];
}

}  // namespace gridmint::calculation::functions
