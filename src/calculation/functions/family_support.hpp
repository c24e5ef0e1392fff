#pragma once

// Small checks the function families share: absent arguments, number arguments, the
// cell charge of a built array and the truncation of counts.

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "calculation/eval/context.hpp"
#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

// An argument not written, or written as an empty slot.
inline bool argument_absent(std::span<const Expr> args, std::size_t index) {
    return index >= args.size() || args[index].is<expr::Omitted>();
}

inline std::expected<double, CalculationErrorKind> number_argument(const eval::EvaluationContext& context,
                                                                   const eval::EvaluationFrame& frame,
                                                                   const Expr& node) {
    auto number = eval::expression::evaluate_number(context, frame, node);
    if (!number) return std::unexpected(number.error());
    return number->value;
}

// The argument evaluated as a scalar and coerced to text; an error value passes.
inline std::expected<std::string, CalculationErrorKind> text_argument(const eval::EvaluationContext& context,
                                                                      const eval::EvaluationFrame& frame,
                                                                      const Expr& node) {
    return runtime::coerce_to_text(eval::expression::evaluate_scalar(context, frame, node).value);
}

// The cell charge of an array of `cells` values a function is about to build: above
// max_array_cells gives that limit's error; otherwise, when `count_iterations`, the cells
// are added to the function-iteration counter (a total above max_function_iterations, or
// an overflow, gives that limit's error and leaves the counter unchanged).
inline std::optional<CalculationErrorKind> charge_cells(const eval::EvaluationContext& context,
                                                        const eval::EvaluationFrame& frame, std::uint64_t cells,
                                                        bool count_iterations = true) {
    if (cells > context.options.limits.max_array_cells) return resource_limit(CalculationLimitKind::ArrayCells);
    if (count_iterations && !charge_function_iterations(frame.work(), context.options.limits, cells))
        return resource_limit(CalculationLimitKind::FunctionIterations);
    return std::nullopt;
}

// x truncated toward zero to a 32-bit integer, saturating at its bounds; NaN gives 0.
inline std::int32_t truncate_to_i32(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return 2147483647;
    if (x <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(x);
}

}  // namespace gridmint::calculation::functions
