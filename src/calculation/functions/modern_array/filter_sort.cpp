// FILTER keeps the lines an include array marks; SORT orders the lines of an array by one
// of its own lines; SORTBY orders them by separate key arrays.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "calculation/functions/modern_array/members.hpp"
#include "calculation/functions/sort_keys.hpp"

namespace gridmint::calculation::functions::modern_array {

namespace {

using Kind = CalculationErrorKind;

constexpr double two_to_63 = 9223372036854775808.0;

// The lines of `array` in `order`: whole rows, or every row with the columns in order.
ArrayResult lines_in_order(const ArrayResult& array, std::span<const std::uint32_t> order,
                           bool by_columns) {
    ArrayResult result{{},
                       by_columns ? array.rows : static_cast<std::uint32_t>(order.size()),
                       by_columns ? static_cast<std::uint32_t>(order.size()) : array.columns};
    result.values.reserve(std::size_t{result.rows} * result.columns);
    if (by_columns) {
        for (std::uint32_t r = 0; r < array.rows; ++r)
            for (std::uint32_t c : order) result.values.push_back(at(array, r, c));
    } else {
        for (std::uint32_t r : order)
            for (std::uint32_t c = 0; c < array.columns; ++c)
                result.values.push_back(at(array, r, c));
    }
    return result;
}

// SORT's sort_index and sort_order: absent or omitted 1; otherwise the scalar converted
// to a number and truncated, saturating at the bounds of a signed 64-bit integer.
std::expected<std::int64_t, Kind> optional_integer_argument(const Context& context,
                                                            const Frame& frame,
                                                            std::span<const Expr> args,
                                                            std::size_t index) {
    if (argument_absent(args, index)) return 1;
    GRIDMINT_TRY_BIND(number, scalar_number(context, frame, args[index]));
    const double t = std::trunc(*number);
    if (std::isnan(t)) return 0;
    if (t >= two_to_63) return std::numeric_limits<std::int64_t>::max();
    if (t <= -two_to_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}

// SORT's key order: that of the sort keys, except that a text is lower-cased as a whole
// (a capital sigma ending a word becomes the final small sigma) and compared by bytes.
// `lowered` holds that form for text keys, so no comparison allocates.
std::strong_ordering compare_sort_cells(const EvalValue& a, const std::string& a_lowered,
                                        const EvalValue& b, const std::string& b_lowered) {
    if (a.is_text() && b.is_text()) return a_lowered.compare(b_lowered) <=> 0;
    return compare_sort_keys(a, b);
}

// A fatal error among the values ends SORTBY at once; the check is polled before each.
std::optional<Kind> scan_for_fatal(const Frame& frame, const ArrayResult& array) {
    for (const EvalValue& value : array.values) {
        if (frame.cancellation()) return iteration_limit_error;
        if (value.is_error() && is_fatal_error(value.as_error())) return value.as_error();
    }
    return std::nullopt;
}

}  // namespace

Result filter_array(const Context& context, const Frame& frame, std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(array, evaluate_argument(context, frame, args[0]));
    GRIDMINT_TRY_BIND(include, evaluate_argument(context, frame, args[1]));
    bool by_columns = false;
    if (include->rows == array->rows && include->columns == 1)
        by_columns = false;
    else if (include->rows == 1 && include->columns == array->columns)
        by_columns = true;
    else
        return std::unexpected(Kind::Value);
    std::uint64_t inputs = 0;
    if (__builtin_add_overflow(cell_count(*array), cell_count(*include), &inputs))
        return std::unexpected(Kind::Num);
    if (!charge_function_iterations(frame.work(), context.options.limits, inputs))
        return std::unexpected(iteration_limit_error);
    std::vector<std::uint32_t> kept;
    for (std::uint32_t line = 0; line < include->values.size(); ++line) {
        GRIDMINT_TRY_BIND(keep, runtime::coerce_to_logical(include->values[line]));
        if (*keep) kept.push_back(line);
    }
    if (kept.empty()) {
        if (argument_absent(args, 2)) return std::unexpected(Kind::Calc);
        // Evaluated only now: a failing if_empty does not matter while a line is kept.
        EvalValue fallback = evaluate_scalar(context, frame, args[2]).value;
        return ArrayResult{{std::move(fallback)}, 1, 1};
    }
    const std::uint64_t cells = by_columns ? std::uint64_t{array->rows} * kept.size()
                                           : kept.size() * std::uint64_t{array->columns};
    if (auto refused = charge_cells(context, frame, cells)) return std::unexpected(*refused);
    return lines_in_order(*array, kept, by_columns);
}

Result sort_array(const Context& context, const Frame& frame, std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(array, evaluate_argument(context, frame, args[0]));
    // by_col comes before sort_index and sort_order.
    GRIDMINT_TRY_BIND(by_columns, optional_logical(context, frame, args, 3));
    const std::uint32_t key_lines = *by_columns ? array->rows : array->columns;
    const std::uint32_t lines = *by_columns ? array->columns : array->rows;
    GRIDMINT_TRY_BIND(sort_index, optional_integer_argument(context, frame, args, 1));
    if (*sort_index < 1 || *sort_index > key_lines) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(sort_order, optional_integer_argument(context, frame, args, 2));
    if (*sort_order != 1 && *sort_order != -1) return std::unexpected(Kind::Value);
    if (!charge_function_iterations(frame.work(), context.options.limits,
                                    std::uint64_t{lines} * 64))
        return std::unexpected(iteration_limit_error);

    const auto key_index = static_cast<std::uint32_t>(*sort_index - 1);
    auto key = [&](std::uint32_t line) -> const EvalValue& {
        return *by_columns ? at(*array, key_index, line) : at(*array, line, key_index);
    };
    std::vector<std::string> lowered(lines);
    for (std::uint32_t line = 0; line < lines; ++line)
        if (key(line).is_text())
            lowered[line] = base::unicode::to_lower_final_sigma(key(line).as_text());
    std::vector<std::uint32_t> order(lines);
    std::iota(order.begin(), order.end(), 0u);
    const bool descending = *sort_order == -1;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        std::strong_ordering compared = compare_sort_cells(key(x), lowered[x], key(y), lowered[y]);
        return descending ? compared > 0 : compared < 0;
    });
    return lines_in_order(*array, order, *by_columns);
}

Result sortby(const Context& context, const Frame& frame, std::span<const Expr> args) {
    if (args.size() < 3 || args.size() % 2 == 0) return std::unexpected(Kind::Value);
    const CalculationLimits& limits = context.options.limits;
    GRIDMINT_TRY_BIND(array, evaluate_argument(context, frame, args[0]));
    if (!charge_function_iterations(frame.work(), limits, cell_count(*array)))
        return std::unexpected(iteration_limit_error);
    if (auto fatal = scan_for_fatal(frame, *array)) return std::unexpected(*fatal);

    // The key arrays stay alive here; the key columns only view them.
    std::vector<ArrayResult> by_arrays;
    by_arrays.reserve(args.size() / 2);
    std::vector<bool> descending;
    std::optional<bool> by_columns;
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        if (frame.cancellation()) return std::unexpected(iteration_limit_error);
        GRIDMINT_TRY_BIND(by, evaluate_argument(context, frame, args[i]));
        if (!charge_function_iterations(frame.work(), limits, cell_count(*by)))
            return std::unexpected(iteration_limit_error);
        if (auto fatal = scan_for_fatal(frame, *by)) return std::unexpected(*fatal);
        bool columns = false;
        if (by->rows == array->rows && by->columns == 1)
            columns = false;
        else if (by->rows == 1 && by->columns == array->columns)
            columns = true;
        else
            return std::unexpected(Kind::Value);
        if (by_columns && *by_columns != columns) return std::unexpected(Kind::Value);
        by_columns = columns;
        // The dispatcher fills an empty or missing order with 1; a list that reaches here
        // without that preparation gets the same default.
        double order = 1;
        if (!argument_absent(args, i + 1)) {
            GRIDMINT_TRY_BIND(number, scalar_number(context, frame, args[i + 1]));
            order = std::trunc(*number);
            if (!(std::fabs(order) <= two_to_63)) return std::unexpected(Kind::Num);
        }
        if (order != 1 && order != -1) return std::unexpected(Kind::Value);
        descending.push_back(order == -1);
        by_arrays.push_back(std::move(*by));
    }
    std::vector<SortKeyColumn> keys;
    keys.reserve(by_arrays.size());
    for (std::size_t k = 0; k < by_arrays.size(); ++k)
        keys.push_back(
            {by_arrays[k].values, by_arrays[k].rows, by_arrays[k].columns, descending[k]});

    const std::uint64_t n = *by_columns ? array->columns : array->rows;
    // n x ceil(log2 n) comparisons of each key.
    const std::uint64_t sort_cost =
        n < 2 ? 0 : n * static_cast<std::uint64_t>(std::bit_width(n - 1));
    std::uint64_t key_cost = 0;
    if (__builtin_mul_overflow(sort_cost, std::uint64_t{keys.size()}, &key_cost))
        return std::unexpected(Kind::Num);
    if (cell_count(*array) > limits.max_array_cells) return std::unexpected(array_cells_error);
    std::uint64_t work = 0;
    if (__builtin_add_overflow(key_cost, sort_cost, &work) ||
        __builtin_add_overflow(work, cell_count(*array), &work))
        return std::unexpected(Kind::Num);
    if (!charge_function_iterations(frame.work(), limits, work))
        return std::unexpected(iteration_limit_error);

    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    GRIDMINT_TRY(merge_sort_rows_by_keys(order, keys, *by_columns, frame.cancellation));
    for (std::uint64_t i = 0; i < cell_count(*array); ++i)
        if (frame.cancellation()) return std::unexpected(iteration_limit_error);
    return lines_in_order(*array, order, *by_columns);
}

}  // namespace gridmint::calculation::functions::modern_array
