#include "calculation/functions/array.hpp"

#include <cmath>
#include <utility>

#include "base/propagate.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/linear_algebra/lu.hpp"
#include "calculation/functions/modern_array/members.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;
using Result = std::expected<ArrayResult, Kind>;

constexpr double kMaxDimension = 4294967295.0;

// Catalog indexes of the members computed in this file.
enum Member : std::uint8_t {
    Choosecols = 0,
    Chooserows = 1,
    Drop = 2,
    Expand = 3,
    Filter = 4,
    Hstack = 5,
    Minverse = 6,
    Mmult = 7,
    Munit = 8,
    Sequence = 9,
    Sort = 10,
    Sortby = 11,
    Take = 12,
    Tocol = 13,
    Torow = 14,
    Transpose = 15,
    Trimrange = 16,
    Unique = 17,
    Vstack = 18,
    Wrapcols = 19,
    Wraprows = 20,
};

// A SEQUENCE dimension: truncated, 1 to 4294967295, else "#NUM!".
std::expected<std::uint32_t, Kind> sequence_dimension(const EvaluationContext& context,
                                                      const EvaluationFrame& frame,
                                                      std::span<const Expr> args,
                                                      std::size_t index) {
    if (argument_absent(args, index)) return 1;
    GRIDMINT_TRY_BIND(number, number_argument(context, frame, args[index]));
    double truncated = std::trunc(*number);
    if (!(truncated >= 1.0 && truncated <= kMaxDimension)) return std::unexpected(Kind::Num);
    return static_cast<std::uint32_t>(truncated);
}

Result sequence(const EvaluationContext& context, const EvaluationFrame& frame,
                std::span<const Expr> args) {
    if (args.empty() || args.size() > 4) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(rows, sequence_dimension(context, frame, args, 0));
    GRIDMINT_TRY_BIND(columns, sequence_dimension(context, frame, args, 1));
    double start = 1.0;
    double step = 1.0;
    if (!argument_absent(args, 2)) {
        GRIDMINT_TRY_BIND(value, number_argument(context, frame, args[2]));
        start = *value;
    }
    if (!argument_absent(args, 3)) {
        GRIDMINT_TRY_BIND(value, number_argument(context, frame, args[3]));
        step = *value;
    }
    const std::uint64_t cells = std::uint64_t{*rows} * *columns;
    if (auto refused = charge_cells(context, frame, cells)) return std::unexpected(*refused);
    ArrayResult result{{}, *rows, *columns};
    result.values.reserve(cells);
    for (std::uint64_t i = 0; i < cells; ++i) {
        // From the index, not by repeated addition, so rounding does not accumulate.
        double product = step * static_cast<double>(i);
        double value = start + product;
        if (!std::isfinite(value)) return std::unexpected(Kind::Num);
        result.values.push_back(EvalValue::number(value));
    }
    return result;
}

Result munit(const EvaluationContext& context, const EvaluationFrame& frame,
             std::span<const Expr> args) {
    if (args.size() != 1) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(number, number_argument(context, frame, args[0]));
    double n = std::trunc(*number);
    if (!(n >= 1.0 && n <= kMaxDimension)) return std::unexpected(Kind::Value);
    const auto size = static_cast<std::uint32_t>(n);
    const std::uint64_t cells = std::uint64_t{size} * size;
    if (auto refused = charge_cells(context, frame, cells)) return std::unexpected(*refused);
    ArrayResult result{std::vector<EvalValue>(cells, EvalValue::number(0.0)), size, size};
    for (std::uint64_t i = 0; i < size; ++i) result.values[i * size + i] = EvalValue::number(1.0);
    return result;
}

Result transpose(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args) {
    if (args.size() != 1) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(array, evaluate_argument(context, frame, args[0]));
    const std::uint64_t cells = std::uint64_t{array->rows} * array->columns;
    if (auto refused = charge_cells(context, frame, cells, false)) return std::unexpected(*refused);
    ArrayResult result{{}, array->columns, array->rows};
    result.values.reserve(cells);
    for (std::uint32_t c = 0; c < array->columns; ++c)
        for (std::uint32_t r = 0; r < array->rows; ++r)
            result.values.push_back(array->values[std::size_t{r} * array->columns + c]);
    return result;
}

// Every value a Number: Blank, Text and Logical give "#VALUE!", an Error its own kind;
// the first offending value decides.
std::expected<std::vector<double>, Kind> numbers_of(const std::vector<EvalValue>& values) {
    std::vector<double> numbers;
    numbers.reserve(values.size());
    for (const EvalValue& value : values) {
        if (value.is_error()) return std::unexpected(value.as_error());
        if (!value.is_number()) return std::unexpected(Kind::Value);
        numbers.push_back(value.as_number());
    }
    return numbers;
}

Result mmult(const EvaluationContext& context, const EvaluationFrame& frame,
             std::span<const Expr> args) {
    if (args.size() != 2) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(a, evaluate_argument(context, frame, args[0]));
    GRIDMINT_TRY_BIND(b, evaluate_argument(context, frame, args[1]));
    if (a->columns != b->rows) return std::unexpected(Kind::Value);
    const std::uint64_t m = a->rows;
    const std::uint64_t p = b->columns;
    const std::uint64_t k = a->columns;
    std::uint64_t cells = m * p;  // two 32-bit counts never overflow 64 bits
    std::uint64_t work = 0;
    if (__builtin_mul_overflow(cells, k, &work)) return std::unexpected(Kind::Num);
    if (cells > context.options.limits.max_array_cells)
        return std::unexpected(resource_limit(CalculationLimitKind::ArrayCells));
    // The true multiply count: a product of large factors is bounded even when small.
    if (!charge_function_iterations(frame.work(), context.options.limits, work))
        return std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations));
    GRIDMINT_TRY_BIND(left, numbers_of(a->values));
    GRIDMINT_TRY_BIND(right, numbers_of(b->values));
    ArrayResult result{{}, a->rows, b->columns};
    result.values.reserve(cells);
    for (std::uint64_t r = 0; r < m; ++r) {
        for (std::uint64_t c = 0; c < p; ++c) {
            double sum = 0.0;
            for (std::uint64_t j = 0; j < k; ++j) sum += (*left)[r * k + j] * (*right)[j * p + c];
            if (!std::isfinite(sum)) return std::unexpected(Kind::Num);
            result.values.push_back(EvalValue::number(sum));
        }
    }
    return result;
}

Result minverse(const EvaluationContext& context, const EvaluationFrame& frame,
                std::span<const Expr> args) {
    if (args.size() != 1) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(array, evaluate_argument(context, frame, args[0]));
    if (array->rows != array->columns) return std::unexpected(Kind::Value);
    const std::uint64_t n = array->rows;
    // The matrix, its factors and the two work vectors: 3n^2 + 2n doubles.
    std::uint64_t squared = 0;
    std::uint64_t space = 0;
    if (__builtin_mul_overflow(3 * n, n, &squared) ||
        __builtin_add_overflow(squared, 2 * n, &space))
        return std::unexpected(Kind::Num);
    if (space > context.options.limits.max_array_cells)
        return std::unexpected(resource_limit(CalculationLimitKind::ArrayCells));
    GRIDMINT_TRY_BIND(numbers, numbers_of(array->values));
    auto matrix = linear_algebra::NumericMatrix::create(n, n, std::move(*numbers));
    if (!matrix) return std::unexpected(Kind::Value);  // empty or not finite
    GRIDMINT_TRY_BIND(inverse, linear_algebra::lu_inverse(std::move(*matrix), context, frame));
    ArrayResult result{{}, array->rows, array->rows};
    result.values.reserve(inverse->values.size());
    for (double x : inverse->values) result.values.push_back(EvalValue::number(x));
    return result;
}

}  // namespace

Result evaluate_array_family(const EvaluationContext& context, const EvaluationFrame& frame,
                             std::uint8_t index, std::span<const Expr> args) {
    switch (index) {
        case Minverse:
            return minverse(context, frame, args);
        case Mmult:
            return mmult(context, frame, args);
        case Munit:
            return munit(context, frame, args);
        case Sequence:
            return sequence(context, frame, args);
        case Transpose:
            return transpose(context, frame, args);
        case Choosecols:
            return modern_array::choose_rows_or_columns(context, frame, args,
                                                        modern_array::Pick::Columns);
        case Chooserows:
            return modern_array::choose_rows_or_columns(context, frame, args,
                                                        modern_array::Pick::Rows);
        case Drop:
            return modern_array::take_or_drop(context, frame, args, modern_array::TakeDrop::Drop);
        case Take:
            return modern_array::take_or_drop(context, frame, args, modern_array::TakeDrop::Take);
        case Hstack:
            return modern_array::stack_arrays(context, frame, args,
                                              modern_array::Stack::Horizontal);
        case Vstack:
            return modern_array::stack_arrays(context, frame, args, modern_array::Stack::Vertical);
        case Filter:
            return modern_array::filter_array(context, frame, args);
        case Sort:
            return modern_array::sort_array(context, frame, args);
        case Sortby:
            return modern_array::sortby(context, frame, args);
        case Expand:
            return modern_array::expand_array(context, frame, args);
        case Tocol:
            return modern_array::to_vector(context, frame, args, modern_array::Vector::Column);
        case Torow:
            return modern_array::to_vector(context, frame, args, modern_array::Vector::Row);
        case Wrapcols:
            return modern_array::wrap_vector(context, frame, args, modern_array::Wrap::Columns);
        case Wraprows:
            return modern_array::wrap_vector(context, frame, args, modern_array::Wrap::Rows);
        case Trimrange:
            return modern_array::trim_range(context, frame, args);
        case Unique:
            return modern_array::unique_rows(context, frame, args);
        default:
            return std::unexpected(Kind::Unsupported);
    }
}

EvalValue evaluate_array_family_eager(const EvaluationContext& context,
                                      const EvaluationFrame& frame, std::uint8_t index,
                                      std::span<const Expr> args) {
    auto result = evaluate_array_family(context, frame, index, args);
    if (!result) return EvalValue::error(result.error());
    if (result->values.empty()) return EvalValue::error(Kind::Value);
    return std::move(result->values.front());
}

ArrayValue array_without_origins(ArrayResult result) {
    ArrayValue array;
    array.rows = result.rows;
    array.columns = result.columns;
    array.exacts.assign(result.values.size(), std::nullopt);
    array.values = std::move(result.values);
    return array;
}

}  // namespace gridmint::calculation::functions
