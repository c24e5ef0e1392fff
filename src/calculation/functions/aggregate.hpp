#pragma once

// The aggregate family: SUM, AVERAGE, MIN, MAX, COUNT, COUNTA, COUNTBLANK, PRODUCT,
// SUBTOTAL and the conditional sums and averages (SUBTOTAL's kernel and AGGREGATE's row in
// subtotal.hpp), and the shared fold with its near-zero summation. Arguments are folded
// value by value as the evaluator visits them; an area argument is read cell by cell
// without building an intermediate array. Every argument is walked even after an error value has
// decided the result, so that a failure of the collection (a limit, an unreadable
// reference) takes precedence, as if the values had been collected first.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "calculation/arithmetic_semantics.hpp"
#include "calculation/decimal.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/eval_value.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::functions {

enum class AggregateKind : std::uint8_t { Sum = 0, Average = 1, Min = 2, Max = 3, Product = 4 };

// The text-to-number reading of direct text arguments: the text unchanged (no trimming),
// an optional sign, digits with an optional fraction and exponent, or inf, infinity, nan
// in any letter case with an optional sign.
std::optional<double> parse_aggregate_number(std::string_view text);

// One fold over values as an argument yields them; `direct` is set for a value given
// directly as an argument (not a cell of a reference nor an element of a larger array).
class AggregateFold {
public:
    AggregateFold(AggregateKind kind, ArithmeticSemantics semantics)
        : kind_(kind), sum_(NearZeroSum::for_semantics(semantics)) {}
    // False when the fold is decided (an error value); `result()` then returns it. A number
    // into a sum that no longer tracks exact decimals, the commonest value of a sum, is one
    // float addition in line.
    bool add(const EvalValue& value, const std::optional<Decimal>& exact, bool direct) {
        if (value.is_number() && !error_ && !sum_.tracking &&
            (kind_ == AggregateKind::Sum || kind_ == AggregateKind::Average)) {
            sum_.add_untracked(value.as_number());
            ++count_;
            return true;
        }
        return add_value(value, exact, direct);
    }
    EvalValue result() const;
    // Whether the fold reads exact decimals: a running sum while it still tracks them.
    bool reads_exact_decimals() const {
        return (kind_ == AggregateKind::Sum || kind_ == AggregateKind::Average) && sum_.tracking;
    }

private:
    bool add_value(const EvalValue& value, const std::optional<Decimal>& exact, bool direct);
    void fold(double value, const std::optional<Decimal>& exact);

    AggregateKind kind_;
    NearZeroSum sum_;
    double accumulator_ = 0.0;
    std::uint64_t count_ = 0;
    std::optional<CalculationErrorKind> error_;
};

// The fold of SUM, AVERAGE, MIN, MAX or PRODUCT over values already collected, as the
// built-in folds its arguments (direct values are those not marked indirect).
EvalValue aggregate_values(ArithmeticSemantics semantics, std::span<const CollectedValue> values,
                           AggregateKind kind);

// SUM, AVERAGE, MIN, MAX or PRODUCT (by `kind`) folded over argument nodes, and COUNT and
// COUNTA counted over them, as the built-ins do, leaving out what `skip` names.
EvalValue fold_arguments(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args, AggregateKind kind, AggregateSkips skip);
EvalValue count_number_arguments(const EvaluationContext& context, const EvaluationFrame& frame,
                                 std::span<const Expr> args, AggregateSkips skip);
EvalValue count_non_blank_arguments(const EvaluationContext& context, const EvaluationFrame& frame,
                                    std::span<const Expr> args, AggregateSkips skip);

// SUM, AVERAGE, MIN, MAX or PRODUCT applied as a callable value to values already
// evaluated (PERCENTOF sums each of its two that way); no values give "#VALUE!".
EvalValue fold_evaluated(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const EvaluatedValue> values, AggregateKind kind);

// SUM where a scalar is wanted over arguments that are each a plain A1 reference of the
// formula's sheet (a cell or a block of cells; its row is `row`): what its kernel gives,
// the cells folded as they are read without the collection's walk around them (charged,
// read and folded in the same order, a failure of the walk still coming before an error
// value). None when an argument is anything else, or the run discovers its inputs; nothing
// is read then.
std::optional<EvalValue> sum_of_settled_arguments(const EvaluationContext& context,
                                                  const EvaluationFrame& frame,
                                                  const FunctionDescriptor& row,
                                                  std::span<const Expr> args);

// The family's rows, in catalog order.
std::span<const FunctionDescriptor> aggregate_rows();

}  // namespace gridmint::calculation::functions
