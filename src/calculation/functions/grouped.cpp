#include "calculation/functions/grouped.hpp"

#include <cmath>

#include "calculation/functions/aggregate.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

constexpr std::uint8_t sum_index = 0;  // SUM in the aggregate family

// The first sum's error wins, then the second's; a zero total gives "#DIV/0!".
EvalValue divide_sums(const EvalValue& part, const EvalValue& total) {
    if (part.is_error()) return part;
    if (total.is_error()) return total;
    if (total.as_number() == 0) return EvalValue::error(Kind::Div0);
    const double quotient = part.as_number() / total.as_number();
    if (!std::isfinite(quotient)) return EvalValue::error(Kind::Num);
    return EvalValue::number(quotient);
}

}  // namespace

EvalValue evaluate_grouped_family(const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
                                  std::uint8_t index, std::span<const Expr> args) {
    if (index != 1) return EvalValue::error(Kind::Unsupported);
    if (args.size() != 2) return EvalValue::error(Kind::Value);
    // Each argument is summed as SUM sums one argument; the second even when the first failed.
    EvalValue part = evaluate_aggregate_family(context, frame, sum_index, args.subspan(0, 1));
    EvalValue total = evaluate_aggregate_family(context, frame, sum_index, args.subspan(1, 1));
    return divide_sums(part, total);
}

EvalValue apply_grouped_callable(const eval::EvaluationContext& context, const eval::EvaluationFrame& frame,
                                 std::span<const eval::expression::EvaluatedValue> values) {
    if (values.size() != 2) return EvalValue::error(Kind::Value);
    EvalValue part = apply_callable_aggregate(context, frame, sum_index, values.subspan(0, 1));
    EvalValue total = apply_callable_aggregate(context, frame, sum_index, values.subspan(1, 1));
    return divide_sums(part, total);
}

}  // namespace gridmint::calculation::functions
