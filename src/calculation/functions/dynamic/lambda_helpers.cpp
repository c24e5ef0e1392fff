/*
 * Applies a callable across the cells, rows or columns of arrays and gathers the results into one
 * array. Each routine checks its argument count, resolves the callable together with the arity it
 * will be called with, charges the limits, and only then starts calling. Outside a plain REDUCE,
 * every call's outcome goes through step_value, which forces it down to one cell. An ordinary
 * error becomes a cell value and the run goes on, while a fatal error, or an outcome that is not
 * one cell, leaves through the error side of std::expected and discards the partial result.
 */
#include "calculation/functions/dynamic/lambda_helpers.hpp"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/functions/call_check.hpp"
#include "calculation/functions/callables.hpp"
#include "calculation/functions/dynamic/let_lambda.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions::dynamic {

namespace {

using eval::EvaluationContext;
using eval::EvaluationFrame;
using namespace eval::expression;
using Kind = CalculationErrorKind;
using SharedCallable = std::shared_ptr<const CallableValue>;
using ArrayOutcome = std::expected<ArrayValue, Kind>;

// Kinds that may not sit in a result cell as ordinary errors do. step_value and map_arrays test
// single values with this and abort the whole function on a match.
bool is_fatal(Kind kind) {
    return is_resource_limit(kind) || kind == Kind::Unsupported;
}

// The lambda argument: a callable, or the fatal error it holds; anything else "#VALUE!".
std::expected<SharedCallable, Kind> callable_argument(const EvaluationContext& context,
                                                      const EvaluationFrame& frame,
                                                      const Expr& node) {
    EvaluatedValue value = evaluate_call(context, frame, node);
    // Tested first because it is the one outcome wanted here. The pointer is moved out of the
    // local variant, so no extra reference is taken.
    if (auto* callable = std::get_if<SharedCallable>(&value)) return std::move(*callable);
    if (auto fatal = fatal_error_kind(value)) return std::unexpected(*fatal);
    return std::unexpected(Kind::Value);
}

// An empty builtin name marks a LAMBDA, whose arity is exact: one with two parameters is refused
// by BYROW, which passes one value. A named builtin may accept a range of counts, so its own arity
// rule is asked instead.
bool accepts(const CallableValue& callable, std::size_t count) {
    if (callable.builtin.empty()) return callable.parameters.size() == count;
    return builtin_accepts_argument_count(callable.builtin, count);
}

// The lambda argument of a helper that passes `count` values per call.
std::expected<SharedCallable, Kind> callable_taking(const EvaluationContext& context,
                                                    const EvaluationFrame& frame, const Expr& node,
                                                    std::size_t count) {
    auto callable = callable_argument(context, frame, node);
    if (!callable) return callable;
    // Settling the arity here means the calling loops can build their argument vectors without
    // checking again, and a mismatch fails the function before the first call.
    if (!accepts(**callable, count)) return std::unexpected(Kind::Value);
    return callable;
}

// The result's cells against max_array_cells, then the calls against the shared budget.
std::optional<Kind> check_limits(const EvaluationContext& context, const EvaluationFrame& frame,
                                 std::uint64_t cells, std::uint64_t iterations) {
    // The size test comes first and returns, so a result that is too large takes nothing from the
    // iteration budget.
    if (cells > context.options.limits.max_array_cells)
        return resource_limit(CalculationLimitKind::ArrayCells);
    // The whole run is charged in one step, before it starts. The loops that follow do no
    // accounting of their own, so the number passed in has to cover all of their work.
    if (!charge_function_iterations(frame.work(), context.options.limits, iterations))
        return resource_limit(CalculationLimitKind::FunctionIterations);
    return std::nullopt;
}

// The one value a call must yield: a blank for an empty slot, a value as it is, the only
// value of a 1 x 1 array or of a one-cell reference. A fatal error anywhere ends the whole
// function, as does "#CALC!" for several values or a callable.
std::expected<EvalResult, Kind> step_value(const EvaluationContext& context,
                                           const EvaluationFrame& frame, EvaluatedValue outcome) {
    // Comes before the shape tests, so a fatal error held by the outcome is returned as itself and
    // not replaced by Kind::Calc.
    if (auto fatal = fatal_error_kind(outcome)) return std::unexpected(*fatal);
    EvalResult result;
    // The cases are positions in the EvaluatedValue variant: 0 an empty slot, 1 a scalar, 2 an
    // array, 3 a reference list, anything later refused. Reordering the variant's alternatives
    // breaks this switch without a compile error, since std::get by type would then throw at run
    // time.
    switch (outcome.index()) {
        case 0:
            return EvalResult::of(EvalValue::blank());
        case 1:
            return std::get<EvalResult>(std::move(outcome));
        case 2: {
            const auto& array = *std::get<std::shared_ptr<const ArrayValue>>(outcome);
            // An empty array is refused as well as one of several cells, so element(0) exists
            // below.
            if (array.size() != 1) return std::unexpected(Kind::Calc);
            return array.element(0);
        }
        case 3: {
            const auto& list = std::get<runtime::ReferenceList>(outcome);
            if (!list || list->size() != 1) return std::unexpected(Kind::Calc);
            // The pointer is null when the single entry is some other kind of area. Start and end
            // must agree in both directions: A1:A1 passes, A1:A2 and A1:B1 give Kind::Calc.
            const auto* area = std::get_if<runtime::SheetArea>(&list->front());
            if (area == nullptr || area->range.start_row != area->range.end_row ||
                area->range.start_column != area->range.end_column)
                return std::unexpected(Kind::Calc);
            // The cell is read only now that the reference is known to cover just one. The list
            // and area names point into outcome, so they must not be used after this move.
            result = finish_result(context, frame, std::move(outcome));
            break;
        }
        default:
            return std::unexpected(Kind::Calc);
    }
    // Only the reference case gets this far, the others having returned. The cell's content was
    // unknown until finish_result read it, so the fatal test is needed again for that value.
    if (result.value.is_error() && is_fatal(result.value.as_error()))
        return std::unexpected(result.value.as_error());
    return result;
}

// Collects results in row-major order, keeping values and exacts parallel, one entry in each per
// push. The caller must push exactly rows * columns times, as nothing here compares the count with
// the dimensions, and must call take last because it empties the object.
class ResultArray {
public:
    ResultArray(std::uint32_t rows, std::uint32_t columns) {
        array_.rows = rows;
        array_.columns = columns;
        // Widened before multiplying, since 65536 x 65536 would wrap to 0 in 32 bits. Callers
        // construct this after check_limits, which bounds the memory reserved here.
        const std::size_t cells = std::size_t{rows} * columns;
        array_.values.reserve(cells);
        array_.exacts.reserve(cells);
    }
    void push(EvalResult result) {
        array_.values.push_back(std::move(result.value));
        array_.exacts.push_back(result.exact);
    }
    ArrayValue take() { return std::move(array_); }

private:
    ArrayValue array_;
};

// Applies the callable and reduces the outcome to its one value.
std::expected<EvalResult, Kind> call_for_value(const EvaluationContext& context,
                                               const EvaluationFrame& frame,
                                               const CallableValue& callable,
                                               std::vector<EvaluatedValue> values) {
    return step_value(context, frame, apply_callable(context, frame, callable, std::move(values)));
}

// Makes one call per row or column, each given a copied slice, and lays the results out as one
// column (by row) or one row (by column).
ArrayOutcome by_column_or_row(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args, bool by_row) {
    if (args.size() != 2) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(array, evaluate_value(context, frame, args[0]));
    GRIDMINT_TRY_BIND(callable, callable_taking(context, frame, args[1], 1));
    const std::uint32_t rows = array->rows;
    const std::uint32_t columns = array->columns;
    const std::uint32_t count = by_row ? rows : columns;
    // The result has one cell per call, but the budget is charged for every input cell, because
    // each one is copied into a slice. A 1000 x 3 array taken by row counts as 1000 cells and 3000
    // iterations.
    if (auto refused = check_limits(context, frame, count, std::uint64_t{rows} * columns))
        return std::unexpected(*refused);
    ResultArray result(by_row ? rows : 1, by_row ? 1 : columns);
    for (std::uint32_t i = 0; i < count; ++i) {
        // A new array for each call, since its ownership passes into the shared pointer handed to
        // the callable. Reusing one buffer would change a slice that an earlier call may still
        // hold.
        auto slice = std::make_shared<ArrayValue>();
        slice->rows = by_row ? 1 : rows;
        slice->columns = by_row ? columns : 1;
        const std::uint32_t length = by_row ? columns : rows;
        slice->values.reserve(length);
        slice->exacts.reserve(length);
        for (std::uint32_t j = 0; j < length; ++j) {
            // Both forms index row-major storage. In a 2 x 3 array, by row with i = 1, j = 2 gives
            // 1 * 3 + 2 = 5, and by column with i = 1, j = 1 gives 1 * 3 + 1 = 4.
            const std::size_t at =
                by_row ? std::size_t{i} * columns + j : std::size_t{j} * columns + i;
            slice->values.push_back(array->values[at]);
            slice->exacts.push_back(array->exacts[at]);
        }
        std::vector<EvaluatedValue> values;
        values.emplace_back(std::shared_ptr<const ArrayValue>(std::move(slice)));
        GRIDMINT_TRY_BIND(value, call_for_value(context, frame, **callable, std::move(values)));
        result.push(std::move(*value));
    }
    return result.take();
}

// A MAKEARRAY dimension: a whole number from 1 to 2^32 - 1; fractions are refused.
std::expected<std::uint32_t, Kind> grid_dimension(const EvaluationContext& context,
                                                  const EvaluationFrame& frame, const Expr& node) {
    GRIDMINT_TRY_BIND(number, evaluate_number(context, frame, node));
    const double x = number->value;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The upper bound also keeps the cast below defined. 2.5 passes the range and is then
    // refused by the floor test.
    if (!(x >= 1.0 && x < 4294967296.0) || x != std::floor(x)) return std::unexpected(Kind::Value);
    return static_cast<std::uint32_t>(x);
}

ArrayOutcome make_array(const EvaluationContext& context, const EvaluationFrame& frame,
                        std::span<const Expr> args) {
    if (args.size() != 3) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(rows, grid_dimension(context, frame, args[0]));
    GRIDMINT_TRY_BIND(columns, grid_dimension(context, frame, args[1]));
    // Multiplied in 64 bits, where the product of two 32-bit dimensions cannot overflow; in 32
    // bits a huge grid could wrap to a small count and pass the limits.
    const std::uint64_t cells = std::uint64_t{*rows} * *columns;
    // Checked before the lambda is even evaluated: an oversized grid calls nothing.
    if (auto refused = check_limits(context, frame, cells, cells)) return std::unexpected(*refused);
    GRIDMINT_TRY_BIND(callable, callable_taking(context, frame, args[2], 2));
    ResultArray result(*rows, *columns);
    // Positions are passed counting from 1 and in row-major order, as ResultArray expects: a 2 x 2
    // grid calls with (1,1), (1,2), (2,1), (2,2).
    for (std::uint32_t r = 1; r <= *rows; ++r) {
        for (std::uint32_t c = 1; c <= *columns; ++c) {
            std::vector<EvaluatedValue> values;
            values.reserve(2);
            values.emplace_back(EvalResult::number(r));
            values.emplace_back(EvalResult::number(c));
            GRIDMINT_TRY_BIND(value, call_for_value(context, frame, **callable, std::move(values)));
            result.push(std::move(*value));
        }
    }
    return result.take();
}

// REDUCE (the final accumulator) and SCAN (every accumulator, in the input's shape).
struct Fold {
    // For REDUCE this may be of any kind the callable returned; for SCAN it is the last single
    // value.
    EvaluatedValue accumulator;
    // Filled by SCAN only. After a REDUCE it has the input's dimensions but no values, so it must
    // not be read.
    ArrayValue scanned;
};

// Runs the accumulator through the array in row-major order. The array, the callable and the
// limits are dealt with before an explicit initial value is evaluated, so a failure in those is
// the one reported.
std::expected<Fold, Kind> fold(const EvaluationContext& context, const EvaluationFrame& frame,
                               std::span<const Expr> args, bool scan) {
    if (args.size() != 3) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(array, evaluate_value(context, frame, args[1]));
    GRIDMINT_TRY_BIND(callable, callable_taking(context, frame, args[2], 2));
    const std::uint64_t cells = array->size();
    const bool initial_omitted = args[0].is<expr::Omitted>();
    // Without an initial value the first element takes its place, so five cells need four calls.
    // The test for cells > 0 stops the unsigned subtraction from wrapping on an empty array.
    const std::uint64_t calls = initial_omitted && cells > 0 ? cells - 1 : cells;
    if (auto refused = check_limits(context, frame, cells, calls)) return std::unexpected(*refused);
    ResultArray scanned(array->rows, array->columns);
    std::size_t next = 0;
    EvaluatedValue accumulator;
    if (initial_omitted) {
        // With neither an initial value nor an element there is nothing to return. An empty array
        // with an initial value is fine: the loop is skipped and REDUCE yields that value.
        if (cells == 0) return std::unexpected(Kind::Calc);
        accumulator = array->element(0);
        next = 1;
    } else {
        accumulator = evaluate_call(context, frame, args[0]);
    }
    if (scan) {
        // SCAN holds its starting value to the same one-cell rule as every later step, so an
        // initial array of several cells ends it with Kind::Calc.
        GRIDMINT_TRY_BIND(first, step_value(context, frame, std::move(accumulator)));
        // Only a start taken from the array fills an output slot. Summing {1,2,3} from an explicit
        // 0 pushes 1, 3, 6 in the loop; with the start omitted, 1 is pushed here and 3, 6 in the
        // loop. Both give one value per input cell.
        if (initial_omitted) scanned.push(*first);
        accumulator = std::move(*first);
    } else if (auto fatal = fatal_error_kind(accumulator)) {
        return std::unexpected(*fatal);
    }
    for (std::size_t i = next; i < cells; ++i) {
        std::vector<EvaluatedValue> values;
        values.reserve(2);
        // The accumulator is the first argument and the element the second. It is left moved-from
        // until one of the branches below assigns it again, so nothing in between may read it.
        values.push_back(std::move(accumulator));
        values.emplace_back(array->element(i));
        EvaluatedValue outcome = apply_callable(context, frame, **callable, std::move(values));
        // SCAN needs one value per cell, so each outcome is reduced and copied into the result
        // before it moves on. REDUCE keeps the outcome whole, which lets the accumulator become an
        // array, a reference or a callable between steps.
        if (scan) {
            GRIDMINT_TRY_BIND(value, step_value(context, frame, std::move(outcome)));
            scanned.push(*value);
            accumulator = std::move(*value);
        } else {
            if (auto fatal = fatal_error_kind(outcome)) return std::unexpected(*fatal);
            accumulator = std::move(outcome);
        }
    }
    return Fold{std::move(accumulator), scanned.take()};
}

}  // namespace

EvalValue first_value(ArrayOutcome array) {
    if (!array) return EvalValue::error(array.error());
    if (array->values.empty()) return EvalValue::error(Kind::Value);
    return std::move(array->values.front());
}

ArrayOutcome apply_lambda_helper(const EvaluationContext& context, const EvaluationFrame& frame,
                                 HelperMode mode, std::span<const Expr> args) {
    switch (mode) {
        case HelperMode::ByColumn:
            return by_column_or_row(context, frame, args, false);
        case HelperMode::ByRow:
            return by_column_or_row(context, frame, args, true);
        case HelperMode::MakeArray:
            return make_array(context, frame, args);
        case HelperMode::Reduce: {
            // The accumulator can be of any kind, so it is turned into an array here;
            // evaluate_reduce_outcome is the route that skips this conversion.
            GRIDMINT_TRY_BIND(folded, fold(context, frame, args, false));
            ArrayFetchHint hint;
            return materialize_result(context, frame, std::move(folded->accumulator), hint);
        }
        case HelperMode::Scan: {
            GRIDMINT_TRY_BIND(folded, fold(context, frame, args, true));
            return std::move(folded->scanned);
        }
    }
    // Each enumerator returns above, so this is reached only by a mode value outside the
    // enumeration.
    return std::unexpected(Kind::Unsupported);
}

ArrayOutcome map_arrays(const EvaluationContext& context, const EvaluationFrame& frame,
                        std::span<const Expr> args) {
    if (args.size() < 2) return std::unexpected(Kind::Value);
    const std::size_t count = args.size() - 1;
    // The callable is the last argument but is resolved first, so its failure is reported ahead of
    // any error in evaluating the arrays.
    GRIDMINT_TRY_BIND(callable, callable_taking(context, frame, args.back(), count));
    std::vector<ArrayValue> arrays;
    arrays.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        GRIDMINT_TRY_BIND(array, evaluate_value(context, frame, args[i]));
        arrays.push_back(std::move(*array));
    }
    // Done before the shapes are compared, so a fatal error inside an array wins over the
    // Kind::Value of a shape mismatch and is not passed to the callable.
    for (const ArrayValue& array : arrays)
        for (const EvalValue& value : array.values)
            if (value.is_error() && is_fatal(value.as_error()))
                return std::unexpected(value.as_error());
    // 1 x 1 arrays are broadcast; every other array must have the common shape.
    std::uint32_t rows = 1;
    std::uint32_t columns = 1;
    bool shaped = false;
    // The first array that is not 1 x 1 sets the shape. Inputs of 1 x 1, 2 x 3 and 2 x 3 give a 2
    // x 3 result with six calls; 2 x 3 with 3 x 2 is refused although the cell counts agree. If
    // all are 1 x 1, the result is too.
    for (const ArrayValue& array : arrays) {
        if (array.rows == 1 && array.columns == 1) continue;
        if (!shaped) {
            rows = array.rows;
            columns = array.columns;
            shaped = true;
        } else if (array.rows != rows || array.columns != columns) {
            return std::unexpected(Kind::Value);
        }
    }
    const std::uint64_t cells = std::uint64_t{rows} * columns;
    if (auto refused = check_limits(context, frame, cells, cells)) return std::unexpected(*refused);
    ResultArray result(rows, columns);
    for (std::size_t position = 0; position < cells; ++position) {
        std::vector<EvaluatedValue> values;
        values.reserve(count);
        // One index serves all arrays, because those that are not broadcast share one shape and so
        // one row-major layout. Arguments keep the order of the MAP call.
        for (const ArrayValue& array : arrays)
            values.emplace_back(array.element(array.size() == 1 ? 0 : position));
        GRIDMINT_TRY_BIND(value, call_for_value(context, frame, **callable, std::move(values)));
        result.push(std::move(*value));
    }
    return result.take();
}

// Returns the accumulator without materializing it, so a reference or a callable survives for a
// caller that can use it.
std::expected<EvaluatedValue, Kind> evaluate_reduce_outcome(const EvaluationContext& context,
                                                            const EvaluationFrame& frame,
                                                            std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(folded, fold(context, frame, args, false));
    return std::move(folded->accumulator);
}

}  // namespace gridmint::calculation::functions::dynamic
