#pragma once

// Small pieces that the kernels share: the fatal-error test, the matching budget of a
// call, the budgeted read of one cell, the criteria test of one cell position, argument
// positions left empty and literal ones, the array result of the array-aware entries, the
// cancellation poll and work charges, number and text arguments, the cell charge of a
// built array, the truncation of counts and powers of ten.

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/criteria.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// What the array-aware entries answer: none when they leave the call to the eager path.
using ArrayAwareResult = std::optional<std::expected<ArrayValue, CalculationErrorKind>>;

// The error value of a kind, as the kernels return it.
inline EvalValue error(CalculationErrorKind kind) {
    return EvalValue::error(kind);
}

// Resource limits and "#UNSUPPORTED!": no function absorbs them.
constexpr bool is_fatal_error(CalculationErrorKind kind) noexcept {
    return is_resource_limit(kind) || kind == CalculationErrorKind::Unsupported;
}

constexpr CalculationErrorKind iteration_limit_error =
    resource_limit(CalculationLimitKind::FunctionIterations);
constexpr CalculationErrorKind array_cells_error = resource_limit(CalculationLimitKind::ArrayCells);
constexpr CalculationErrorKind text_bytes_error = resource_limit(CalculationLimitKind::TextBytes);

inline criteria::MatchingContext matching_context(const EvaluationContext& context,
                                                  const EvaluationFrame& frame) {
    return {frame.work(), frame.cancellation, context.options.limits,
            context.workbook->date_system()};
}

// A budgeted fetch as a value or the resource-limit error it met.
inline std::expected<EvalValue, CalculationErrorKind> fetched_value(CellFetchResult fetched) {
    if (auto* failure = std::get_if<CellFetchFailure>(&fetched))
        return std::unexpected(resource_limit(failure->kind));
    return std::get<EvalValue>(std::move(fetched));
}

// One cell under the cancellation check and the fetched-cell budget.
inline std::expected<EvalValue, CalculationErrorKind> fetch_cell(const EvaluationContext& context,
                                                                 const EvaluationFrame& frame,
                                                                 const CellKey& key) {
    return fetched_value(fetch_budgeted_cell_value(context, frame, key));
}

// The same read through a range reader, for scans along one sheet: the same polls,
// charges and answers, without a lookup from the root of the cell store per cell.
inline std::expected<EvalValue, CalculationErrorKind> fetch_cell(const EvaluationContext& context,
                                                                 const EvaluationFrame& frame,
                                                                 RangeCellReader& reader,
                                                                 std::uint32_t row,
                                                                 std::uint32_t column) {
    return fetched_value(fetch_budgeted_cell_value(context, frame, reader, row, column));
}

// A criteria range and its criterion, as the conditional functions pair them.
struct CriteriaPair {
    runtime::SheetArea range;
    criteria::Criterion criterion;
};

// The cell `r` rows and `c` columns from the area's top-left cell.
inline CellKey offset_cell(const runtime::SheetArea& area, std::uint64_t r, std::uint64_t c) {
    return {area.sheet, static_cast<std::uint32_t>(area.range.start_row + r),
            static_cast<std::uint32_t>(area.range.start_column + c)};
}

// Whether the cell at (r, c) of every pair's range meets the pair's criterion; the pairs
// are read in order and the first one that fails ends the test.
inline std::expected<bool, CalculationErrorKind> criteria_match_at(
    const EvaluationContext& context, const EvaluationFrame& frame,
    criteria::MatchingContext& matching, std::span<const CriteriaPair> pairs, std::uint64_t r,
    std::uint64_t c) {
    for (const CriteriaPair& pair : pairs) {
        GRIDMINT_TRY_BIND(value, fetch_cell(context, frame, offset_cell(pair.range, r, c)));
        GRIDMINT_TRY_BIND(matched, pair.criterion.matches(matching, *value));
        if (!*matched) return false;
    }
    return true;
}

// True when position `i` was not written or was written empty.
inline bool argument_absent(std::span<const Expr> args, std::size_t i) {
    return i >= args.size() || args[i].is<expr::Omitted>();
}

// A literal or an empty argument: a node whose value its form alone gives.
inline bool is_plain_literal(const Expr& n) {
    switch (n.kind()) {
        case ExprKind::NumberLiteral:
        case ExprKind::TextLiteral:
        case ExprKind::LogicalLiteral:
        case ExprKind::ErrorLiteral:
        case ExprKind::Omitted:
            return true;
        default:
            return false;
    }
}

// rows x columns values (row-major) as an array result without exact decimals.
inline ArrayValue array_without_decimals(std::vector<EvalValue> values, std::uint32_t rows,
                                         std::uint32_t columns) {
    ArrayValue array;
    array.rows = rows;
    array.columns = columns;
    array.exacts.resize(values.size());
    array.values = std::move(values);
    return array;
}

// The cancellation check alone, for loops that charge their work separately.
inline std::optional<CalculationErrorKind> poll_cancellation(const EvaluationFrame& frame) {
    if (frame.cancellation()) return iteration_limit_error;
    return std::nullopt;
}

// `units` of work charged to the function-iteration counter at once.
inline std::optional<CalculationErrorKind> charge_work(const EvaluationContext& context,
                                                       const EvaluationFrame& frame,
                                                       std::uint64_t units) {
    if (!charge_function_iterations(frame.work(), context.options.limits, units))
        return iteration_limit_error;
    return std::nullopt;
}

// One iteration step of a search: the cancellation check, then the function-iteration
// counter tested against its limit and raised by one.
inline std::optional<CalculationErrorKind> charge_iteration(const EvaluationContext& context,
                                                            const EvaluationFrame& frame) {
    if (frame.cancellation()) return iteration_limit_error;
    auto& counters = frame.work();
    if (counters.function_iterations >= context.options.limits.max_function_iterations)
        return iteration_limit_error;
    ++counters.function_iterations;
    return std::nullopt;
}

// 10^k by repeated squaring.
inline double power_of_ten(std::uint32_t k) {
    double result = 1.0, base = 10.0;
    for (; k != 0; k >>= 1) {
        if (k & 1) result *= base;
        base *= base;
    }
    return result;
}

// The element at (r, c) of an operand of a broadcast result: a single row or column is
// repeated, a position outside the operand reads as "#N/A".
inline const EvalValue& broadcast_element(const ArgumentValues& operand, std::uint32_t r,
                                          std::uint32_t c) {
    static const EvalValue not_available = EvalValue::error(CalculationErrorKind::NA);
    const std::uint32_t row = operand.rows == 1 ? 0 : r;
    const std::uint32_t column = operand.columns == 1 ? 0 : c;
    if (row >= operand.rows || column >= operand.columns) return not_available;
    return operand.values[std::size_t{row} * operand.columns + column];
}

inline std::expected<double, CalculationErrorKind> number_argument(const EvaluationContext& context,
                                                                   const EvaluationFrame& frame,
                                                                   const Expr& node) {
    GRIDMINT_TRY_BIND(number, evaluate_number(context, frame, node));
    return number->value;
}

// The argument evaluated as a scalar and coerced to text; an error value passes.
inline std::expected<std::string, CalculationErrorKind> text_argument(
    const EvaluationContext& context, const EvaluationFrame& frame, const Expr& node) {
    return runtime::coerce_to_text(evaluate_scalar(context, frame, node).value);
}

// The cell charge of an array of `cells` values a function is about to build: above
// max_array_cells gives that limit's error; otherwise, when `count_iterations`, the cells
// are added to the function-iteration counter (a total above max_function_iterations, or
// an overflow, gives that limit's error and leaves the counter unchanged).
inline std::optional<CalculationErrorKind> charge_cells(const EvaluationContext& context,
                                                        const EvaluationFrame& frame,
                                                        std::uint64_t cells,
                                                        bool count_iterations = true) {
    if (cells > context.options.limits.max_array_cells) return array_cells_error;
    if (count_iterations &&
        !charge_function_iterations(frame.work(), context.options.limits, cells))
        return iteration_limit_error;
    return std::nullopt;
}

// x truncated toward zero to a 32-bit integer, saturating at its bounds; NaN gives 0.
inline std::int32_t truncate_to_i32(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return 2147483647;
    if (x <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(x);
}

// The node kernel (or array form) of a row whose kernel takes the row's mode as its last
// argument.
template <auto kernel, auto mode>
auto with_mode(const EvaluationContext& context, const EvaluationFrame& frame,
               std::span<const Expr> args) {
    return kernel(context, frame, args, mode);
}

}  // namespace gridmint::calculation::functions
