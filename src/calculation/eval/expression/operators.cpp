/*
 * Computes formula operators on single values, on values paired with an exact decimal, and on
 * whole arrays. evaluate_unary and evaluate_binary take the float from the plain-value functions
 * and derive the decimal separately, so a decimal that cannot be represented is dropped while the
 * float stands. The array forms call these two once per element. Failures a formula can show
 * travel as error values, while std::logic_error marks an operator or value kind that a switch
 * does not handle. State that outlives a call is the cell count in ArrayFetchHint, raised by
 * charge_array_size before a binary result is allocated.
 */
#include "calculation/eval/expression/operators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::eval::expression {

namespace {

using Kind = CalculationErrorKind;

// Turns both infinities and NaN into #NUM!, so 1e308 * 10 becomes an error value instead of an
// infinity that later operators would have to deal with.
EvalValue number_or_num_error(double value) {
    return std::isfinite(value) ? EvalValue::number(value) : EvalValue::error(Kind::Num);
}

EvalValue concatenate(EvalValue left, EvalValue right, std::uint64_t text_limit) {
    // Texts are moved, numbers formatted straight into the result: one allocation at most.
    std::string text;
    // Returns the error kind of an error operand. The two calls below can ignore it because error
    // operands have already been returned by then.
    auto append = [&](EvalValue& value) -> std::optional<Kind> {
        switch (value.kind()) {
            case EvalValueKind::Blank:
                return std::nullopt;
            case EvalValueKind::Number:
                runtime::append_number_display_text(text, value.as_number());
                return std::nullopt;
            case EvalValueKind::Text:
                // While nothing has been written, the operand's own buffer is taken over instead
                // of copied. This also holds for the right operand when the left one is blank or
                // an empty text.
                if (text.empty())
                    text = std::move(value).as_text();
                else
                    text += value.as_text();
                return std::nullopt;
            case EvalValueKind::Logical:
                text += value.as_logical() ? "TRUE" : "FALSE";
                return std::nullopt;
            case EvalValueKind::Error:
                return value.as_error();
        }
        throw std::logic_error("unreachable evaluation value kind");
    };
    // Both errors are looked at before any text is built, the left one first.
    if (left.is_error()) return left;
    if (right.is_error()) return right;
    append(left);
    append(right);
    // The limit is inclusive and counts bytes, not characters. It is tested on the finished text,
    // so formatted numbers and TRUE or FALSE count too.
    if (text.size() > text_limit)
        return EvalValue::error(resource_limit(CalculationLimitKind::TextBytes));
    return EvalValue::text(std::move(text));
}

EvalValue compare(BinaryOperator op, const EvalValue& left, const EvalValue& right) {
    auto order = runtime::compare_values(left, right);
    // Operands that cannot be ordered give the error of compare_values, whichever comparison was
    // asked for.
    if (!order) return EvalValue::error(order.error());
    auto o = *order;
    switch (op) {
        case BinaryOperator::Eq:
            return EvalValue::logical(o == 0);
        case BinaryOperator::Ne:
            return EvalValue::logical(o != 0);
        case BinaryOperator::Lt:
            return EvalValue::logical(o < 0);
        case BinaryOperator::Le:
            return EvalValue::logical(o <= 0);
        case BinaryOperator::Gt:
            return EvalValue::logical(o > 0);
        case BinaryOperator::Ge:
            return EvalValue::logical(o >= 0);
        default:
            break;
    }
    throw std::logic_error("not a comparison operator");
}

// The decimal normalised after a change of exponent: trailing zeros of the mantissa move
// into the exponent, which stops at the largest 32-bit value.
Decimal normalise(Decimal value) {
    // Zero needs its own exit: 0 % 10 is 0, so the loop below would go on raising the exponent up
    // to its 32-bit maximum.
    if (value.mantissa == 0) return {};
    while (value.mantissa % 10 == 0 && value.exponent < std::numeric_limits<std::int32_t>::max()) {
        value.mantissa /= 10;
        ++value.exponent;
    }
    return value;
}

// Gives the decimal that belongs to the float of apply_unary_operator, or none when the mantissa
// or exponent would overflow.
std::optional<Decimal> unary_exact(UnaryOperator op, const Decimal& operand) {
    switch (op) {
        case UnaryOperator::Negate:
            // The smallest 128-bit integer has no positive counterpart, so negating it would
            // overflow.
            if (operand.mantissa == std::numeric_limits<base::i128>::min()) return std::nullopt;
            return Decimal{-operand.mantissa, operand.exponent};
        case UnaryOperator::UnaryPlus:
            return operand;
        case UnaryOperator::PostfixPercent:
            // The exponent is about to drop by 2; within 2 of the 32-bit minimum the subtraction
            // would overflow.
            if (operand.exponent < std::numeric_limits<std::int32_t>::min() + 2)
                return std::nullopt;
            // Dividing by 100 touches the exponent alone, so no digit is lost: 50 with exponent 0
            // becomes 50 with exponent -2, then 5 with exponent -1 once normalised.
            return normalise(Decimal{operand.mantissa, operand.exponent - 2});
    }
    return std::nullopt;
}

}  // namespace

EvalValue apply_unary_operator(UnaryOperator op, const EvalValue& value,
                               const runtime::TextReading& reading) {
    auto number = runtime::coerce_to_number(value, reading);
    if (!number) return EvalValue::error(number.error());
    // None of these operations can make a finite number non-finite, so the results do not pass
    // through number_or_num_error.
    switch (op) {
        case UnaryOperator::Negate:
            return EvalValue::number(-*number);
        case UnaryOperator::UnaryPlus:
            return EvalValue::number(*number);
        case UnaryOperator::PostfixPercent:
            return EvalValue::number(*number / 100.0);
    }
    throw std::logic_error("unknown unary operator");
}

EvalValue apply_binary_operator(BinaryOperator op, EvalValue left, EvalValue right,
                                std::uint64_t text_limit, const runtime::TextReading& reading) {
    // "&" and the comparisons leave here before any conversion to number, because they work on the
    // operands' own kinds: a text is joined or ordered as text even when it reads as a number.
    switch (op) {
        case BinaryOperator::Concat:
            return concatenate(std::move(left), std::move(right), text_limit);
        case BinaryOperator::Eq:
        case BinaryOperator::Ne:
        case BinaryOperator::Lt:
        case BinaryOperator::Le:
        case BinaryOperator::Gt:
        case BinaryOperator::Ge:
            return compare(op, left, right);
        default:
            break;
    }
    auto a = runtime::coerce_to_number(left, reading);
    if (!a) return EvalValue::error(a.error());
    auto b = runtime::coerce_to_number(right, reading);
    if (!b) return EvalValue::error(b.error());
    switch (op) {
        case BinaryOperator::Add:
            return number_or_num_error(*a + *b);
        case BinaryOperator::Subtract:
            return number_or_num_error(*a - *b);
        case BinaryOperator::Multiply:
            return number_or_num_error(*a * *b);
        case BinaryOperator::Divide:
            // Tested before dividing, since the infinity or NaN of the division would come out as
            // #NUM!. The test also catches -0.0 and 0/0.
            if (*b == 0.0) return EvalValue::error(Kind::Div0);
            return number_or_num_error(*a / *b);
        case BinaryOperator::Power:
            // std::pow(0, 0) returns 1, so this case must be caught first. Others need no test: 0
            // to a negative power is infinite and a negative base with a fractional exponent is
            // NaN, both of which become #NUM!.
            if (*a == 0.0 && *b == 0.0) return EvalValue::error(Kind::Num);
            return number_or_num_error(std::pow(*a, *b));
        default:
            break;
    }
    throw std::logic_error("unknown binary operator");
}

EvalResult evaluate_unary(UnaryOperator op, EvalResult operand,
                          const runtime::TextReading& reading) {
    EvalResult result = EvalResult::of(apply_unary_operator(op, operand.value, reading));
    // An error result carries over no decimal. If unary_exact gives none, the float result is
    // still returned.
    if (result.value.is_number() && operand.exact) result.exact = unary_exact(op, *operand.exact);
    return result;
}

std::optional<EvalValue> apply_binary_to_numbers(BinaryOperator op, double a, double b) {
    // Answers the six comparisons; for any other operator it yields none and the arithmetic below
    // decides.
    if (auto compared = compare_numbers(op, a, b)) return EvalValue::logical(*compared);
    switch (op) {
        case BinaryOperator::Add:
            return number_or_num_error(a + b);
        case BinaryOperator::Subtract:
            return number_or_num_error(a - b);
        case BinaryOperator::Multiply:
            return number_or_num_error(a * b);
        case BinaryOperator::Divide:
            if (b == 0.0) return EvalValue::error(Kind::Div0);
            return number_or_num_error(a / b);
        default:
            return std::nullopt;
    }
}

// "+" and "-" take the lower path, which also works out an exact decimal; the other operators
// return from the first block.
EvalResult evaluate_binary(BinaryOperator op, EvalResult left, EvalResult right,
                           std::uint64_t text_limit, ArithmeticSemantics semantics,
                           const runtime::TextReading& reading) {
    bool additive = op == BinaryOperator::Add || op == BinaryOperator::Subtract;
    if (!additive) {
        // Two numbers need no conversion: the operands are read in place, not moved into
        // the general operator.
        if (left.value.is_number() && right.value.is_number()) {
            // No value comes back for "^", nor for "&" on two numbers. The operands have not been
            // moved from at that point, so the general operator below can still take them.
            if (auto value =
                    apply_binary_to_numbers(op, left.value.as_number(), right.value.as_number()))
                return EvalResult::of(std::move(*value));
        }
        return EvalResult::of(apply_binary_operator(op, std::move(left.value),
                                                    std::move(right.value), text_limit, reading));
    }
    // Scalar arithmetic stays allocation-free: numbers are read without copying values.
    double a = left.value.is_number() ? left.value.as_number() : 0.0;
    // The 0.0 stands in for a non-number and is never used in a result: a and b are read only when
    // both_numbers holds. All three are taken before the values are moved from below.
    double b = right.value.is_number() ? right.value.as_number() : 0.0;
    bool both_numbers = left.value.is_number() && right.value.is_number();
    EvalResult result = EvalResult::of(
        both_numbers ? number_or_num_error(op == BinaryOperator::Add ? a + b : a - b)
                     : apply_binary_operator(op, std::move(left.value), std::move(right.value),
                                             text_limit, reading));
    // Only the values were moved from above, so both decimals can still be read here.
    if (!result.value.is_number() || !left.exact || !right.exact) return result;
    // The exact sum may be missing, hence the further test of result.exact before the near-zero
    // step; the float then stays as computed.
    result.exact = checked_add(*left.exact, *right.exact, op == BinaryOperator::Subtract);
    // For 0.1 + 0.2 - 0.3 the floats leave about 5.6e-17, while the decimals 3 and 3 with exponent
    // -1 cancel to mantissa 0. That flag tells apply_near_zero the remainder is rounding noise.
    // Operands converted from other kinds skip the step.
    if (semantics == ArithmeticSemantics::ExcelNearZero && both_numbers && result.exact) {
        double snapped =
            apply_near_zero(a, b, result.value.as_number(), result.exact->mantissa == 0);
        result.value = EvalValue::number(snapped);
    }
    return result;
}

// Works in place on its own copy of the operand. values and exacts are parallel, so both must have
// an entry for each index.
ArrayValue apply_unary_to_array(UnaryOperator op, ArrayValue operand,
                                const runtime::TextReading& reading) {
    for (std::size_t i = 0; i < operand.values.size(); ++i) {
        // The element is moved out for the call and its slot refilled right after, before anything
        // else reads it.
        EvalResult element = evaluate_unary(
            op, EvalResult{operand.exacts[i], std::move(operand.values[i])}, reading);
        operand.values[i] = std::move(element.value);
        operand.exacts[i] = element.exact;
    }
    return operand;
}

EvalResult broadcast_element(const ArrayValue& array, std::uint32_t r, std::uint32_t c) {
    std::uint32_t row = array.rows == 1 ? 0 : r;
    std::uint32_t column = array.columns == 1 ? 0 : c;
    // Reached by an operand with more than one row or column that is still smaller than the
    // result: 2 rows against 3 give #N/A at r = 2.
    if (row >= array.rows || column >= array.columns) return EvalResult::error(Kind::NA);
    // Cells are stored row by row. The cast comes before the multiplication so that the product is
    // not cut to 32 bits.
    return array.element(static_cast<std::size_t>(row) * array.columns + column);
}

std::expected<ArrayValue, CalculationErrorKind> apply_binary_to_arrays(
    BinaryOperator op, const ArrayValue& left, const ArrayValue& right,
    const CalculationLimits& limits, ArithmeticSemantics semantics, ArrayFetchHint& hint,
    const runtime::TextReading& reading) {
    // Each dimension is chosen on its own, so 3x1 with 1x4 gives 3x4, or 12 cells, more than
    // either operand holds.
    std::uint32_t rows = std::max(left.rows, right.rows);
    std::uint32_t columns = std::max(left.columns, right.columns);
    // Must come before the reserves below: a small pair of operands can ask for a huge result,
    // which is refused here without allocating.
    if (auto refused = charge_array_size(hint, rows, columns, limits))
        return std::unexpected(*refused);
    ArrayValue result;
    result.rows = rows;
    result.columns = columns;
    std::size_t count = static_cast<std::size_t>(rows) * columns;
    result.values.reserve(count);
    result.exacts.reserve(count);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < columns; ++c) {
            // A position an operand does not cover enters as an ordinary #N/A operand, so it
            // affects that element alone and the rest of the array is still computed.
            EvalResult value =
                evaluate_binary(op, broadcast_element(left, r, c), broadcast_element(right, r, c),
                                limits.max_text_bytes, semantics, reading);
            result.values.push_back(std::move(value.value));
            result.exacts.push_back(value.exact);
        }
    }
    return result;
}

std::optional<CalculationErrorKind> charge_array_size(ArrayFetchHint& hint, std::uint64_t rows,
                                                      std::uint64_t columns,
                                                      const CalculationLimits& limits) {
    constexpr auto refused = resource_limit(CalculationLimitKind::ArrayCells);
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(rows, columns, &count)) return refused;
    // A bounded hint keeps a running total over its calls, and the total is what meets the limit.
    // With a limit of 100 and 60 cells already charged, a 5x10 array makes 110 and is refused;
    // under an unbounded hint its 50 cells pass. The charge stays in the hint even when the limit
    // refuses it.
    if (hint.bounded) {
        if (__builtin_add_overflow(hint.cells, count, &hint.cells)) return refused;
        count = hint.cells;
    }
    if (count > limits.max_array_cells) return refused;
    return std::nullopt;
}

}  // namespace gridmint::calculation::eval::expression
