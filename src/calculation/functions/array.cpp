/*
 * Computes five array functions directly and builds the descriptor table for the whole family,
 * pairing each name with its arity, parameters and evaluators. A call enters through one of two
 * templates over the same member function: whole_array passes on the complete result, first_value
 * reduces it to a single value. The members return either an ArrayResult in row-major order or one
 * error kind that stands for the entire call. They test or charge the size of the work against the
 * context's limits before filling a result, so an oversized request ends early. The matrix members
 * also turn their inputs into plain doubles first.
 */
#include "calculation/functions/array.hpp"

#include <cmath>
#include <utility>

#include "base/propagate.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/linear_algebra/lu.hpp"
#include "calculation/functions/modern_array/members.hpp"
#include "calculation/functions/rows.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;
using Result = std::expected<ArrayResult, Kind>;

// The largest 32-bit unsigned value, which a double holds exactly. Dimensions are compared with it
// while still doubles, because casting a double outside the target's range is undefined.
constexpr double kMaxDimension = 4294967295.0;

// A SEQUENCE dimension: truncated, 1 to 4294967295, else "#NUM!".
std::expected<std::uint32_t, Kind> sequence_dimension(const EvaluationContext& context,
                                                      const EvaluationFrame& frame,
                                                      std::span<const Expr> args,
                                                      std::size_t index) {
    // An absent count means 1, so SEQUENCE(4) is a column of four rows by one column.
    if (argument_absent(args, index)) return 1;
    GRIDMINT_TRY_BIND(number, number_argument(context, frame, args[index]));
    double truncated = std::trunc(*number);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    // Truncation comes first: 3.7 counts as 3, while 0.9 becomes 0 and fails.
    if (!(truncated >= 1.0 && truncated <= kMaxDimension)) return std::unexpected(Kind::Num);
    return static_cast<std::uint32_t>(truncated);
}

// Fills the grid row by row with start + i * step, i being the row-major index. With 2 rows, 3
// columns, start 10 and step 5, the rows are 10, 15, 20 and 25, 30, 35. Arguments are evaluated
// from left to right and the first one to fail decides the error, ahead of any size limit.
Result sequence(const EvaluationContext& context, const EvaluationFrame& frame,
                std::span<const Expr> args) {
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
    // One factor is widened before multiplying; otherwise the product would wrap at 32 bits. In 64
    // bits even the two largest dimensions fit.
    const std::uint64_t cells = std::uint64_t{*rows} * *columns;
    // Has to come before the reserve below, so that a refused size allocates nothing.
    if (auto refused = charge_cells(context, frame, cells)) return std::unexpected(*refused);
    ArrayResult result{{}, *rows, *columns};
    result.values.reserve(cells);
    for (std::uint64_t i = 0; i < cells; ++i) {
        // From the index, not by repeated addition, so rounding does not accumulate.
        double product = step * static_cast<double>(i);
        double value = start + product;
        // Finite arguments can still overflow, for instance a step of 1e308 at index 2. One such
        // cell fails the whole call rather than leaving an error inside the array.
        if (!std::isfinite(value)) return std::unexpected(Kind::Num);
        result.values.push_back(EvalValue::number(value));
    }
    return result;
}

// Builds the identity matrix of the truncated size n, so 3.9 gives a 3 by 3 result.
Result munit(const EvaluationContext& context, const EvaluationFrame& frame,
             std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(number, number_argument(context, frame, args[0]));
    double n = std::trunc(*number);
    // The same range as a SEQUENCE dimension, but a size outside it is "#VALUE!" here, not
    // "#NUM!".
    if (!(n >= 1.0 && n <= kMaxDimension)) return std::unexpected(Kind::Value);
    const auto size = static_cast<std::uint32_t>(n);
    const std::uint64_t cells = std::uint64_t{size} * size;
    if (auto refused = charge_cells(context, frame, cells)) return std::unexpected(*refused);
    ArrayResult result{std::vector<EvalValue>(cells, EvalValue::number(0.0)), size, size};
    // The diagonal cell of row i lies at i * size + i: for size 3 these are positions 0, 4 and 8.
    // The 64-bit index keeps the multiplication from wrapping.
    for (std::uint64_t i = 0; i < size; ++i) result.values[i * size + i] = EvalValue::number(1.0);
    return result;
}

// Swaps rows and columns without looking at the kinds of the values, so blanks, texts and error
// values move along like numbers.
Result transpose(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(array, evaluate_argument(context, frame, args[0]));
    const std::uint64_t cells = std::uint64_t{array->rows} * array->columns;
    if (auto refused = charge_cells(context, frame, cells, false)) return std::unexpected(*refused);
    ArrayResult result{{}, array->columns, array->rows};
    result.values.reserve(cells);
    // The outer loop runs over source columns because each becomes a result row, and appending in
    // that order gives row-major storage. The rows a b c and d e f are read as a d, b e, c f.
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
        // Tested before the number check, since an error is no number either and would otherwise
        // lose its own kind to "#VALUE!".
        if (value.is_error()) return std::unexpected(value.as_error());
        if (!value.is_number()) return std::unexpected(Kind::Value);
        numbers.push_back(value.as_number());
    }
    return numbers;
}

// Multiplies an m by k matrix with a k by p matrix. The checks run from cheap to costly: shapes,
// then limits, and only then the conversion of the values. A shape mismatch is therefore reported
// even when the inputs contain error values.
Result mmult(const EvaluationContext& context, const EvaluationFrame& frame,
             std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(a, evaluate_argument(context, frame, args[0]));
    GRIDMINT_TRY_BIND(b, evaluate_argument(context, frame, args[1]));
    if (a->columns != b->rows) return std::unexpected(Kind::Value);
    const std::uint64_t m = a->rows;
    const std::uint64_t p = b->columns;
    const std::uint64_t k = a->columns;
    std::uint64_t cells = m * p;  // two 32-bit counts never overflow 64 bits
    std::uint64_t work = 0;
    // The product of three 32-bit counts can exceed 64 bits, unlike m * p, so this multiplication
    // is checked. A wrapped count would slip under the iteration limit.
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
            // Both operands are row-major: j walks along row r of the left one and down column c
            // of the right one, whose cells are p apart.
            for (std::uint64_t j = 0; j < k; ++j) sum += (*left)[r * k + j] * (*right)[j * p + c];
            // Checked once per cell after the sum, because an infinity or NaN arising in any term
            // stays non-finite to the end.
            if (!std::isfinite(sum)) return std::unexpected(Kind::Num);
            result.values.push_back(EvalValue::number(sum));
        }
    }
    return result;
}

// Inverts a square matrix through its LU factors. The shape and space checks precede the
// conversion to doubles, and a failure of the factorisation is passed on with its own kind.
Result minverse(const EvaluationContext& context, const EvaluationFrame& frame,
                std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(array, evaluate_argument(context, frame, args[0]));
    if (array->rows != array->columns) return std::unexpected(Kind::Value);
    const std::uint64_t n = array->rows;
    // The matrix, its factors and the two work vectors: 3n^2 + 2n doubles.
    std::uint64_t squared = 0;
    std::uint64_t space = 0;
    // 3 * n fits in 64 bits for a 32-bit n, but multiplying by n again may not, hence the checked
    // steps. For n = 100 the space is 30000 + 200 = 30200.
    if (__builtin_mul_overflow(3 * n, n, &squared) ||
        __builtin_add_overflow(squared, 2 * n, &space))
        return std::unexpected(Kind::Num);
    // The working space, not just the n * n cells of the result, is held against the cell limit.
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

using Member = Result (*)(const EvaluationContext&, const EvaluationFrame&, std::span<const Expr>);

// A member computed in modern_array/ that takes its mode as well.
template <auto member, auto mode>
Result with_mode(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args) {
    // The mode is a template argument, so each pairing becomes a plain function with the signature
    // of Member and can itself serve as a template argument to array_row.
    return member(context, frame, args, mode);
}

// The whole array where an array may be returned.
template <Member member>
std::optional<std::expected<ArrayValue, Kind>> whole_array(const EvaluationContext& context,
                                                           const EvaluationFrame& frame,
                                                           std::span<const Expr> args) {
    // The optional holds a value on both paths; a failure sits in the expected inside it.
    auto result = member(context, frame, args);
    if (!result) return std::unexpected(result.error());
    return array_without_origins(std::move(*result));
}

// Elsewhere the array's first value; an array without values gives "#VALUE!".
template <Member member>
EvalValue first_value(const EvaluationContext& context, const EvaluationFrame& frame,
                      std::span<const Expr> args) {
    // The full array is computed even though one value is kept, so its limits and errors apply
    // here as well: a SEQUENCE that fails at its last cell yields that error, not its first
    // number.
    auto result = member(context, frame, args);
    if (!result) return EvalValue::error(result.error());
    if (result->values.empty()) return EvalValue::error(Kind::Value);
    return std::move(result->values.front());
}

// Instantiates both evaluators from one member, so the scalar and the array form of a function
// cannot drift apart.
template <Member member>
constexpr Row array_row(std::string_view name, Arity counts, Parameters parameters) {
    return row(name, counts, parameters, nodes(first_value<member>))
        .returns_array()
        .over_arrays(whole_array<member>);
}

namespace ma = modern_array;

// An array, the rows or columns to take or drop, the other count.
constexpr Parameters counted_parameters{array(), number(), number()};
// An array, what to ignore, whether to scan by column.
constexpr Parameters vector_parameters{array(), number().omitted(0), logical().omitted(false)};
// A vector, the count per wrap, the padding.
constexpr Parameters wrap_parameters{array(), number(), scalar()};

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    array_row<with_mode<ma::choose_rows_or_columns, ma::Pick::Columns>>("CHOOSECOLS", arity(2, 255), uniform(array())),
    array_row<with_mode<ma::choose_rows_or_columns, ma::Pick::Rows>>("CHOOSEROWS", arity(2, 255), uniform(array())),
    array_row<with_mode<ma::take_or_drop, ma::TakeDrop::Drop>>("DROP", arity(2, 3), counted_parameters),
    array_row<ma::expand_array>("EXPAND", arity(2, 4), {array(), number(), number(), scalar()}).tier(2),
    array_row<ma::filter_array>("FILTER", arity(2, 3), {array(), array(), deferred().omitted(calc_error_literal)}),
    array_row<with_mode<ma::stack_arrays, ma::Stack::Horizontal>>("HSTACK", arity(1, 255), uniform(array())),
    array_row<minverse>("MINVERSE", arity(1), {array()}).tier(3),
    array_row<mmult>("MMULT", arity(2), {array(), array()}),
    array_row<munit>("MUNIT", arity(1), {number()}).tier(3),
    array_row<sequence>("SEQUENCE", arity(1, 4),
                        {number().empty(1), number().omitted(1), number().omitted(1), number().omitted(1)}),
    array_row<ma::sort_array>("SORT", arity(1, 4),
                              {array(), number().omitted(1), number().omitted(1), logical().omitted(false)}),
    array_row<ma::sortby>("SORTBY", arity(2, 255), repeating({array()}, {array(), number().omitted(1)})).tier(2),
    array_row<with_mode<ma::take_or_drop, ma::TakeDrop::Take>>("TAKE", arity(2, 3), counted_parameters),
    array_row<with_mode<ma::to_vector, ma::Vector::Column>>("TOCOL", arity(1, 3), vector_parameters).tier(2),
    array_row<with_mode<ma::to_vector, ma::Vector::Row>>("TOROW", arity(1, 3), vector_parameters).tier(2),
    array_row<transpose>("TRANSPOSE", arity(1), {array()}),
    array_row<ma::trim_range>("TRIMRANGE", arity(1, 3), {array(), number().omitted(3), number().omitted(3)}).tier(2),
    array_row<ma::unique_rows>("UNIQUE", arity(1, 3), {array(), logical().omitted(false), logical().omitted(false)}),
    array_row<with_mode<ma::stack_arrays, ma::Stack::Vertical>>("VSTACK", arity(1, 255), uniform(array())),
    array_row<with_mode<ma::wrap_vector, ma::Wrap::Columns>>("WRAPCOLS", arity(2, 3), wrap_parameters).tier(2),
    array_row<with_mode<ma::wrap_vector, ma::Wrap::Rows>>("WRAPROWS", arity(2, 3), wrap_parameters).tier(2),
};
// clang-format on

}  // namespace

// The span views a constant with static storage and stays valid for the life of the program.
std::span<const FunctionDescriptor> dynamic_array_rows() {
    return family_rows;
}

ArrayValue array_without_origins(ArrayResult result) {
    ArrayValue array;
    array.rows = result.rows;
    array.columns = result.columns;
    // Keeps exacts parallel to values, one empty entry per value. The size must be read before the
    // next line moves the values away.
    array.exacts.assign(result.values.size(), std::nullopt);
    array.values = std::move(result.values);
    return array;
}

}  // namespace gridmint::calculation::functions
