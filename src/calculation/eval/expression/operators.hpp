#pragma once

// The unary and binary operators of formulas, on values, on values with exact decimals,
// and element by element on arrays with broadcasting. The reference operators (":",
// whitespace, ",", "#", "@") are evaluated with references, not here.

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>

#include "calculation/arithmetic_semantics.hpp"
#include "calculation/eval/expression/eval_result.hpp"
#include "calculation/limits.hpp"
#include "calculation/runtime/number_text.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::eval::expression {

// Negate, plus and percent of the operand read as a number (negating Blank gives -0.0);
// texts are read as `reading` says.
EvalValue apply_unary_operator(UnaryOperator op, const EvalValue& value,
                               const runtime::TextReading& reading);

// Arithmetic on numbers (a non-finite result is #NUM!, x/0 #DIV/0!, 0^0 #NUM!), "&" on
// texts bounded by `text_limit` bytes (#RESOURCE! beyond it), comparisons by the formula
// value order. The left operand is converted first and its error wins.
EvalValue apply_binary_operator(BinaryOperator op, EvalValue left, EvalValue right,
                                std::uint64_t text_limit, const runtime::TextReading& reading);

// The same with exact decimals: negate, plus and percent keep the operand's decimal, "+"
// and "-" of two exact operands give the exact sum, and under ExcelNearZero a sum whose
// exact value is zero and whose float is tiny against the operands becomes exactly 0.
EvalResult evaluate_unary(UnaryOperator op, EvalResult operand,
                          const runtime::TextReading& reading);
// What evaluate_binary gives for two numbers without exact decimals, for every operator
// but "^" and "&" (none for those).
std::optional<EvalValue> apply_binary_to_numbers(BinaryOperator op, double a, double b);
// +, - and * of two numbers without exact decimals when the result is finite, as
// apply_binary_to_numbers gives it; none for another operator or a result that is not.
// In line: most formulas apply one of these to two numbers.
inline std::optional<double> finite_arithmetic(BinaryOperator op, double a, double b) {
    double result = 0;
    switch (op) {
        case BinaryOperator::Add:
            result = a + b;
            break;
        case BinaryOperator::Subtract:
            result = a - b;
            break;
        case BinaryOperator::Multiply:
            result = a * b;
            break;
        default:
            return std::nullopt;
    }
    if (!std::isfinite(result)) return std::nullopt;
    return result;
}
// A comparison of two numbers, without the kind checks of the formula value order; a NaN
// on either side compares equal, as that order has it. None for another operator.
inline std::optional<bool> compare_numbers(BinaryOperator op, double a, double b) {
    switch (op) {
        case BinaryOperator::Eq:
            return !(a < b) && !(a > b);
        case BinaryOperator::Ne:
            return a < b || a > b;
        case BinaryOperator::Lt:
            return a < b;
        case BinaryOperator::Le:
            return !(a > b);
        case BinaryOperator::Gt:
            return a > b;
        case BinaryOperator::Ge:
            return !(a < b);
        default:
            return std::nullopt;
    }
}
EvalResult evaluate_binary(BinaryOperator op, EvalResult left, EvalResult right,
                           std::uint64_t text_limit, ArithmeticSemantics semantics,
                           const runtime::TextReading& reading);

// The element of `array` at (r, c) of a result it is broadcast over: an array of one row
// (column) is repeated down (across); a position it does not cover reads as #N/A.
EvalResult broadcast_element(const ArrayValue& array, std::uint32_t r, std::uint32_t c);

// Element-wise forms. The unary result has the operand's shape. The binary result has
// the larger row count and the larger column count; an operand of one row (column) is
// repeated down (across), and positions that a larger operand does not cover read as
// #N/A. The result's size is charged to `hint` first.
ArrayValue apply_unary_to_array(UnaryOperator op, ArrayValue operand,
                                const runtime::TextReading& reading);
std::expected<ArrayValue, CalculationErrorKind> apply_binary_to_arrays(
    BinaryOperator op, const ArrayValue& left, const ArrayValue& right,
    const CalculationLimits& limits, ArithmeticSemantics semantics, ArrayFetchHint& hint,
    const runtime::TextReading& reading);

}  // namespace gridmint::calculation::eval::expression
