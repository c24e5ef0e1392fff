// TAKE, DROP, CHOOSEROWS, CHOOSECOLS, HSTACK and VSTACK: blocks cut out of an array, rows
// or columns picked by position, arrays joined side by side or one below the other.

#include <cmath>
#include <limits>
#include <vector>

#include "calculation/functions/modern_array/members.hpp"

#include "base/propagate.hpp"

namespace gridmint::calculation::functions::modern_array {

namespace {

using Kind = CalculationErrorKind;

// A zero-based, half-open stretch of one dimension: it covers start up to, but not including,
// start + length.
struct Span {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
};

// The kept part of a dimension of length n. A count beyond the dimension is refused, not
// clamped; 0, and a DROP of the whole dimension, leave nothing ("#CALC!").
std::expected<Span, Kind> take_drop_span(const Context& context, const Frame& frame,
                                         std::span<const Expr> args, std::size_t index,
                                         std::uint32_t n, TakeDrop mode) {
    // An omitted count keeps the whole dimension in both modes, so DROP without a count removes
    // nothing from it.
    if (argument_absent(args, index)) return Span{0, n};
    GRIDMINT_TRY_BIND(number, scalar_number(context, frame, args[index]));
    // Truncation comes before the tests, so 0.9 counts as 0 and ends in Kind::Calc, while -2.7
    // counts as -2.
    const double t = std::trunc(*number);
    // This bound also has to precede the cast below: a double outside the 32-bit range has no
    // defined conversion. With n = 5, both 6 and -6 are refused.
    if (!std::isfinite(t) || std::fabs(t) > n) return std::unexpected(Kind::Num);
    if (t == 0) return std::unexpected(Kind::Calc);
    const auto a = static_cast<std::uint32_t>(std::fabs(t));
    // The sign picks the end to keep. With n = 5, a count of 2 gives {0, 2} and -2 gives {3, 2},
    // the last two lines.
    if (mode == TakeDrop::Take) return t > 0 ? Span{0, a} : Span{n - a, a};
    if (a >= n) return std::unexpected(Kind::Calc);
    // Here the sign picks the end to remove. With n = 5, a count of 2 gives {2, 3} and -2 gives
    // {0, 3}.
    return t > 0 ? Span{a, n - a} : Span{0, n - a};
}

}  // namespace

// Resolves the row and column spans independently and copies out the block where they cross. The
// row count is evaluated first, so its error wins over one in the column count.
Result take_or_drop(const Context& context, const Frame& frame, std::span<const Expr> args,
                    TakeDrop mode) {
    GRIDMINT_TRY_BIND(array, evaluate_argument(context, frame, args[0]));
    GRIDMINT_TRY_BIND(rows, take_drop_span(context, frame, args, 1, array->rows, mode));
    GRIDMINT_TRY_BIND(columns, take_drop_span(context, frame, args, 2, array->columns, mode));
    const std::uint64_t cells = std::uint64_t{rows->length} * columns->length;
    // Charging comes before the reserve, so a refused size never allocates the result.
    if (auto refused = charge_cells(context, frame, cells)) return std::unexpected(*refused);
    ArrayResult result{{}, rows->length, columns->length};
    result.values.reserve(cells);
    // The spans visit each source cell at most once, which is what allows moving the values out
    // instead of copying them.
    for (std::uint32_t r = rows->start; r < rows->start + rows->length; ++r)
        for (std::uint32_t c = columns->start; c < columns->start + columns->length; ++c)
            result.values.push_back(std::move(array->values[std::size_t{r} * array->columns + c]));
    return result;
}

// Flattens the values of every position argument, in argument order, into one list of zero-based
// indices, then copies those lines. Repeated positions stay in the list and repeat the line in the
// result.
Result choose_rows_or_columns(const Context& context, const Frame& frame,
                              std::span<const Expr> args, Pick mode) {
    GRIDMINT_TRY_BIND(array, evaluate_argument(context, frame, args[0]));
    const CalculationLimits& limits = context.options.limits;
    const std::uint32_t n = mode == Pick::Rows ? array->rows : array->columns;
    const std::uint64_t across = mode == Pick::Rows ? array->columns : array->rows;
    std::vector<std::uint32_t> positions;
    for (std::size_t i = 1; i < args.size(); ++i) {
        GRIDMINT_TRY_BIND(chosen, evaluate_argument(context, frame, args[i]));
        for (const EvalValue& value : chosen->values) {
            GRIDMINT_TRY_BIND(number, runtime::coerce_to_number(value, context.text_reading()));
            const double t = std::trunc(*number);
            if (!std::isfinite(t) || t == 0 || std::fabs(t) > n)
                return std::unexpected(Kind::Value);
            // Keeps the list's length within 32 bits, which the later cast to a result dimension
            // relies on; it also keeps the product below from overflowing 64 bits.
            if (positions.size() == std::numeric_limits<std::uint32_t>::max())
                return std::unexpected(Kind::Num);
            // The coming size against both limits' values; the counter is charged once at the end.
            const std::uint64_t cells = (positions.size() + 1) * across;
            if (cells > limits.max_array_cells) return std::unexpected(array_cells_error);
            if (cells > limits.max_function_iterations)
                return std::unexpected(iteration_limit_error);
            // Positive positions count from 1 at the front, negative ones from the back. With n =
            // 4, 1 gives 0, 4 gives 3, -1 gives 3 and -4 gives 0.
            positions.push_back(t > 0 ? static_cast<std::uint32_t>(t) - 1
                                      : n - static_cast<std::uint32_t>(-t));
        }
    }
    if (positions.empty()) return std::unexpected(Kind::Value);
    const std::uint64_t cells = positions.size() * across;
    if (auto refused = charge_cells(context, frame, cells)) return std::unexpected(*refused);
    const auto chosen = static_cast<std::uint32_t>(positions.size());
    ArrayResult result{{},
                       mode == Pick::Rows ? chosen : array->rows,
                       mode == Pick::Rows ? array->columns : chosen};
    result.values.reserve(cells);
    // Both branches emit cells row by row, the layout at() indexes. Values are copied, not moved,
    // because a position may occur more than once.
    if (mode == Pick::Rows) {
        for (std::uint32_t r : positions)
            for (std::uint32_t c = 0; c < array->columns; ++c)
                result.values.push_back(at(*array, r, c));
    } else {
        for (std::uint32_t r = 0; r < array->rows; ++r)
            for (std::uint32_t c : positions) result.values.push_back(at(*array, r, c));
    }
    return result;
}

// Works in two passes: the first evaluates the arguments and settles the result's size, the second
// fills it. The stacked dimension is the sum of the parts' sizes, the other one their maximum, and
// shorter parts are padded with Kind::NA.
Result stack_arrays(const Context& context, const Frame& frame, std::span<const Expr> args,
                    Stack mode) {
    const CalculationLimits& limits = context.options.limits;
    std::vector<ArrayResult> parts;
    parts.reserve(args.size());
    std::uint64_t argument_cells = 0;
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    for (const Expr& node : args) {
        GRIDMINT_TRY_BIND(part, evaluate_argument(context, frame, node));
        if (__builtin_add_overflow(argument_cells, cell_count(*part), &argument_cells))
            return std::unexpected(Kind::Num);
        // Only a comparison of the running total with the limit; the counter itself is charged
        // once, after all arguments are known.
        if (argument_cells > limits.max_function_iterations)
            return std::unexpected(iteration_limit_error);
        if (mode == Stack::Horizontal) {
            if (__builtin_add_overflow(width, part->columns, &width))
                return std::unexpected(Kind::Num);
            height = std::max(height, part->rows);
        } else {
            if (__builtin_add_overflow(height, part->rows, &height))
                return std::unexpected(Kind::Num);
            width = std::max(width, part->columns);
        }
        // Neither dimension ever shrinks, so once the product exceeds the limit no later argument
        // could bring it back, and the remaining ones need not be evaluated.
        if (std::uint64_t{width} * height > limits.max_array_cells)
            return std::unexpected(array_cells_error);
        parts.push_back(std::move(*part));
    }
    const std::uint64_t cells = std::uint64_t{width} * height;
    std::uint64_t work = 0;
    // The charge covers cells read and cells written. A 2x3 part beside a 1x2 part makes a 2x5
    // result: 8 read plus 10 written is 18.
    if (__builtin_add_overflow(cells, argument_cells, &work)) return std::unexpected(Kind::Num);
    if (!charge_function_iterations(frame.work(), limits, work))
        return std::unexpected(iteration_limit_error);
    static const EvalValue not_available = EvalValue::error(Kind::NA);
    ArrayResult result{{}, height, width};
    result.values.reserve(cells);
    if (mode == Stack::Horizontal) {
        // Row-major output means taking row r from every part before moving on to the next row.
        // The row test comes before the indexing, so a shorter part is never read past its end.
        for (std::uint32_t r = 0; r < height; ++r)
            for (ArrayResult& part : parts)
                for (std::uint32_t c = 0; c < part.columns; ++c)
                    result.values.push_back(
                        r < part.rows ? std::move(part.values[std::size_t{r} * part.columns + c])
                                      : not_available);
    } else {
        // Parts follow one another whole, and each row is filled on the right up to the widest
        // part's width.
        for (ArrayResult& part : parts)
            for (std::uint32_t r = 0; r < part.rows; ++r)
                for (std::uint32_t c = 0; c < width; ++c)
                    result.values.push_back(
                        c < part.columns ? std::move(part.values[std::size_t{r} * part.columns + c])
                                         : not_available);
    }
    return result;
}

}  // namespace gridmint::calculation::functions::modern_array
