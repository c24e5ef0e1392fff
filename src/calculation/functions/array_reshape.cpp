// EXPAND, TOCOL, TOROW, WRAPROWS, WRAPCOLS and TRIMRANGE: new shapes for the values of an
// array, never a new order. All six share one prologue: the first argument is evaluated,
// its cells are charged, and a fatal error among its values ends the call at once.

#include <cmath>
#include <limits>

#include "calculation/functions/modern_array/members.hpp"

#include "base/propagate.hpp"

namespace gridmint::calculation::functions::modern_array {

namespace {

using Kind = CalculationErrorKind;

// Exact as a double, whereas the largest 64-bit signed integer, 2^63 - 1, is not and would round
// up to this value.
constexpr double two_to_63 = 9223372036854775808.0;
// The largest 32-bit unsigned value, the bound for every dimension stored in an ArrayResult.
constexpr double max_count = 4294967295.0;

// Reports a cancellation as the same error as an exhausted iteration budget. The loops below call
// it for each cell, so a long call stops midway instead of finishing its array.
std::optional<Kind> poll(const Frame& frame) {
    if (frame.cancellation()) return iteration_limit_error;
    return std::nullopt;
}

// Returns the evaluated array by value, which lets the callers move single values out of it. Error
// values that are not fatal stay in the array as ordinary content.
std::expected<ArrayResult, Kind> prologue(const Context& context, const Frame& frame,
                                          const Expr& node) {
    GRIDMINT_TRY_BIND(array, evaluate_argument(context, frame, node));
    // Charged before the scan below, so the pass over the values is already paid for when it
    // starts.
    if (!charge_function_iterations(frame.work(), context.options.limits, cell_count(*array)))
        return std::unexpected(iteration_limit_error);
    for (const EvalValue& value : array->values) {
        if (auto stop = poll(frame)) return std::unexpected(*stop);
        if (value.is_error() && is_fatal_error(value.as_error()))
            return std::unexpected(value.as_error());
    }
    return array;
}

// Absent or omitted gives "#N/A"; an ordinary error value may pad, a fatal one fails.
std::expected<EvalValue, Kind> pad_value_argument(const Context& context, const Frame& frame,
                                                  std::span<const Expr> args, std::size_t index) {
    if (argument_absent(args, index)) return EvalValue::error(Kind::NA);
    EvalValue pad = evaluate_scalar(context, frame, args[index]).value;
    if (pad.is_error() && is_fatal_error(pad.as_error())) return std::unexpected(pad.as_error());
    return pad;
}

// Truncates toward zero, so 2.9 gives 2 and -0.5 gives 0. A result that is not finite or lies
// beyond 2^63 in size is "#NUM!".
std::expected<std::int64_t, Kind> optional_whole_number(const Context& context, const Frame& frame,
                                                        std::span<const Expr> args,
                                                        std::size_t index, std::int64_t fallback) {
    if (argument_absent(args, index)) return fallback;
    GRIDMINT_TRY_BIND(number, scalar_number(context, frame, args[index]));
    const double t = std::trunc(*number);
    if (!std::isfinite(t) || std::fabs(t) > two_to_63) return std::unexpected(Kind::Num);
    // Exactly 2^63 passes the test above but does not fit the type, and casting it would be
    // undefined, so it is clamped. The negative bound, -2^63, does fit and needs no such step.
    if (t >= two_to_63) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(t);
}

// Reads a count for EXPAND. 3.8 gives 3 and 5000000000 gives "#NUM!", while 0.5 truncates to 0 and
// gives "#VALUE!".
std::expected<std::uint32_t, Kind> optional_positive_count(const Context& context,
                                                           const Frame& frame,
                                                           std::span<const Expr> args,
                                                           std::size_t index,
                                                           std::uint32_t fallback) {
    if (argument_absent(args, index)) return fallback;
    GRIDMINT_TRY_BIND(number, scalar_number(context, frame, args[index]));
    const double t = std::trunc(*number);
    // Has to precede the test for less than 1: NaN compares false there and would reach the cast,
    // and negative infinity would be given the other error.
    if (!std::isfinite(t) || t > max_count) return std::unexpected(Kind::Num);
    if (t < 1) return std::unexpected(Kind::Value);
    return static_cast<std::uint32_t>(t);
}

// A mode argument of 0 to 3 (ignore or trim), else "#VALUE!".
std::expected<std::int64_t, Kind> mode_argument(const Context& context, const Frame& frame,
                                                std::span<const Expr> args, std::size_t index,
                                                std::int64_t fallback) {
    // A failure from the conversion passes through unchanged, so a mode of 5 gives "#VALUE!" but
    // one of 1e300 gives "#NUM!".
    auto mode = optional_whole_number(context, frame, args, index, fallback);
    if (mode && (*mode < 0 || *mode > 3)) return std::unexpected(Kind::Value);
    return mode;
}

// A half-open range of rows or columns, so its length is end - start.
struct Span {
    std::uint32_t start = 0;
    std::uint32_t end = 0;  // exclusive
};

// The lines kept by a trim mode (1 leading, 2 trailing, 3 both), over `lines` lines of
// `length` values each; `value(line, i)` reads value i of a line. Only blanks are
// trimmed: an empty text stays. Nothing but blanks gives "#REF!".
template <class Value>
std::expected<Span, Kind> trimmed_span(const Frame& frame, std::uint32_t lines,
                                       std::uint32_t length, std::int64_t mode, Value&& value) {
    // Nothing is read in this mode, so an array of blanks alone is kept whole instead of giving
    // "#REF!".
    if (mode == 0) return Span{0, lines};
    // Stops at the first value that is not blank, so a filled line is usually settled without
    // reading all of it.
    auto holds_value = [&](std::uint32_t line) -> std::expected<bool, Kind> {
        for (std::uint32_t i = 0; i < length; ++i) {
            if (auto stop = poll(frame)) return std::unexpected(*stop);
            if (!value(line, i).is_blank()) return true;
        }
        return false;
    };
    Span span{0, lines};
    if (mode == 1 || mode == 3) {
        // Searches forward for the first line to keep. For the lines blank, x, y, blank it stops
        // at 1; reaching the end means that every line is blank.
        std::uint32_t line = 0;
        for (; line < lines; ++line) {
            GRIDMINT_TRY_BIND(found, holds_value(line));
            if (*found) break;
        }
        if (line == lines) return std::unexpected(Kind::Ref);
        span.start = line;
    }
    if (mode == 2 || mode == 3) {
        // Searches backward with `line` as an exclusive end, so the line tested is line - 1, which
        // also keeps the unsigned index from dropping below 0. In the example blank, x, y, blank
        // it stops at 3, giving the span 1 to 3.
        std::uint32_t line = lines;
        for (; line > span.start; --line) {
            GRIDMINT_TRY_BIND(found, holds_value(line - 1));
            if (*found) break;
        }
        // Reached only in mode 2. In mode 3 the line at span.start is already known to hold a
        // value, so the loop breaks before getting here.
        if (line == span.start) return std::unexpected(Kind::Ref);
        span.end = line;
    }
    return span;
}

// Lines are rows here, and the length of a line is the column count.
std::expected<Span, Kind> trimmed_row_span(const ArrayResult& array, std::int64_t mode,
                                           const Frame& frame) {
    return trimmed_span(
        frame, array.rows, array.columns, mode,
        [&](std::uint32_t row, std::uint32_t c) -> const EvalValue& { return at(array, row, c); });
}

// The roles are exchanged: a line is a column, so the counts are passed the other way round and
// the reader swaps its two indices back.
std::expected<Span, Kind> trimmed_column_span(const ArrayResult& array, std::int64_t mode,
                                              const Frame& frame) {
    return trimmed_span(frame, array.columns, array.rows, mode,
                        [&](std::uint32_t column, std::uint32_t r) -> const EvalValue& {
                            return at(array, r, column);
                        });
}

// Scan passes of a trim mode: none for 0, one for 1 or 2, two for 3.
constexpr std::uint64_t scan_passes(std::int64_t mode) {
    // An upper bound used for charging; the scans themselves may stop earlier.
    return mode == 0 ? 0 : mode == 3 ? 2 : 1;
}

}  // namespace

// Enlarges an array to the right and downward, keeping its values in the top left corner. Growing
// 2 by 2 to 3 by 3 places four values and five copies of the pad. A missing count keeps the
// present size.
Result expand_array(const Context& context, const Frame& frame, std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(array, prologue(context, frame, args[0]));
    GRIDMINT_TRY_BIND(rows, optional_positive_count(context, frame, args, 1, array->rows));
    GRIDMINT_TRY_BIND(columns, optional_positive_count(context, frame, args, 2, array->columns));
    // The array can only grow. This also guarantees that each source value has a place in the
    // result.
    if (*rows < array->rows || *columns < array->columns) return std::unexpected(Kind::Value);
    const std::uint64_t cells = std::uint64_t{*rows} * *columns;
    if (auto refused = charge_cells(context, frame, cells)) return std::unexpected(*refused);
    // Evaluated after the size checks, so their errors win over one in the pad. It is evaluated
    // even if no cell needs padding, and a fatal error in it then still fails the call.
    GRIDMINT_TRY_BIND(pad, pad_value_argument(context, frame, args, 3));
    ArrayResult result{{}, *rows, *columns};
    result.values.reserve(cells);
    for (std::uint32_t r = 0; r < *rows; ++r) {
        for (std::uint32_t c = 0; c < *columns; ++c) {
            if (auto stop = poll(frame)) return std::unexpected(*stop);
            // The offset uses the width of the source, not of the result. Each source cell is
            // visited once, so moving its value out is harmless.
            if (r < array->rows && c < array->columns)
                result.values.push_back(
                    std::move(array->values[std::size_t{r} * array->columns + c]));
            else
                result.values.push_back(*pad);
        }
    }
    return result;
}

// Flattens an array into one column or one row, leaving out blanks or errors on request. The rows
// a b c and d e f are read as a b c d e f, or by column as a d b e c f.
Result to_vector(const Context& context, const Frame& frame, std::span<const Expr> args,
                 Vector mode) {
    GRIDMINT_TRY_BIND(array, prologue(context, frame, args[0]));
    GRIDMINT_TRY_BIND(ignore, mode_argument(context, frame, args, 1, 0));
    GRIDMINT_TRY_BIND(by_column, optional_logical(context, frame, args, 2));
    // The count of all source cells bounds what can be kept, so it is charged before the scan and
    // sizes the reserve.
    const std::uint64_t cells = cell_count(*array);
    if (auto refused = charge_cells(context, frame, cells)) return std::unexpected(*refused);
    const bool skip_blanks = *ignore == 1 || *ignore == 3;
    const bool skip_errors = *ignore == 2 || *ignore == 3;
    std::vector<EvalValue> kept;
    kept.reserve(cells);
    // Only the nesting of the loops depends on the scan direction; the storage stays row-major in
    // both cases, which is why the offsets below differ.
    const std::uint32_t outer = *by_column ? array->columns : array->rows;
    const std::uint32_t inner = *by_column ? array->rows : array->columns;
    for (std::uint32_t i = 0; i < outer; ++i) {
        for (std::uint32_t j = 0; j < inner; ++j) {
            if (auto stop = poll(frame)) return std::unexpected(*stop);
            EvalValue& value = *by_column ? array->values[std::size_t{j} * array->columns + i]
                                          : array->values[std::size_t{i} * array->columns + j];
            // Fatal errors have already ended the call in prologue, so only ordinary ones can be
            // skipped here.
            if ((skip_blanks && value.is_blank()) || (skip_errors && value.is_error())) continue;
            kept.push_back(std::move(value));
        }
    }
    // If everything was skipped there is no array to return, and the call gives "#CALC!".
    if (kept.empty()) return std::unexpected(Kind::Calc);
    if (kept.size() > max_count) return std::unexpected(Kind::Num);
    if (kept.size() > context.options.limits.max_array_cells)
        return std::unexpected(array_cells_error);
    const auto length = static_cast<std::uint32_t>(kept.size());
    if (mode == Vector::Column) return ArrayResult{std::move(kept), length, 1};
    return ArrayResult{std::move(kept), 1, length};
}

// Cuts a vector into lines of `wrap` values, laid out as rows or as columns, and pads the last
// line.
Result wrap_vector(const Context& context, const Frame& frame, std::span<const Expr> args,
                   Wrap mode) {
    GRIDMINT_TRY_BIND(vector, prologue(context, frame, args[0]));
    if (vector->rows != 1 && vector->columns != 1) return std::unexpected(Kind::Value);
    // One dimension is 1, so the larger is the length whichever way the vector lies.
    const std::uint64_t n = std::max(vector->rows, vector->columns);
    GRIDMINT_TRY_BIND(number, scalar_number(context, frame, args[1]));
    const double t = std::trunc(*number);
    // Unlike EXPAND, a count below 1 is "#NUM!" here.
    if (!std::isfinite(t) || t < 1 || t > max_count) return std::unexpected(Kind::Num);
    const auto wrap = static_cast<std::uint64_t>(t);
    // A count beyond the vector's length gives a single line without padding: 5 values wrapped at
    // 10 make one line of 5, not of 10.
    const std::uint64_t width = std::min(wrap, n);
    // Division rounded up: 7 values wrapped at 3 give (7 + 2) / 3 = 3 lines, hence 9 cells of
    // which 2 are padding.
    const std::uint64_t lines = (n + wrap - 1) / wrap;
    const std::uint64_t cells = width * lines;
    if (cells > context.options.limits.max_array_cells) return std::unexpected(array_cells_error);
    std::uint64_t work = 0;
    // One step for each result cell and one for each source value, matching the polls of the two
    // loops below.
    if (__builtin_add_overflow(cells, n, &work)) return std::unexpected(Kind::Num);
    if (!charge_function_iterations(frame.work(), context.options.limits, work))
        return std::unexpected(iteration_limit_error);
    GRIDMINT_TRY_BIND(pad, pad_value_argument(context, frame, args, 2));
    for (std::uint64_t i = 0; i < n; ++i)
        if (auto stop = poll(frame)) return std::unexpected(*stop);
    const bool rows = mode == Wrap::Rows;
    ArrayResult result{{},
                       static_cast<std::uint32_t>(rows ? lines : width),
                       static_cast<std::uint32_t>(rows ? width : lines)};
    result.values.reserve(cells);
    for (std::uint64_t r = 0; r < result.rows; ++r) {
        for (std::uint64_t c = 0; c < result.columns; ++c) {
            if (auto stop = poll(frame)) return std::unexpected(*stop);
            const std::uint64_t position = rows ? r * wrap + c : c * wrap + r;
            result.values.push_back(position < n ? std::move(vector->values[position]) : *pad);
        }
    }
    return result;
}

// Cuts blank rows and columns off the edges; blank lines between filled ones remain. Both modes
// default to 3, trimming at both ends.
Result trim_range(const Context& context, const Frame& frame, std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(array, prologue(context, frame, args[0]));
    GRIDMINT_TRY_BIND(trim_rows, mode_argument(context, frame, args, 1, 3));
    GRIDMINT_TRY_BIND(trim_columns, mode_argument(context, frame, args, 2, 3));
    // One pass for the copy plus the scans. With both modes at 3 the factor is 5, so a 5 by 4
    // array is charged 100 steps.
    const std::uint64_t factor = 1 + scan_passes(*trim_rows) + scan_passes(*trim_columns);
    std::uint64_t work = 0;
    if (__builtin_mul_overflow(cell_count(*array), factor, &work))
        return std::unexpected(Kind::Num);
    if (!charge_function_iterations(frame.work(), context.options.limits, work))
        return std::unexpected(iteration_limit_error);
    // Both spans are found on the untouched array, before any value is moved out. Their order does
    // not affect the shape, since a trimmed row holds only blanks and cannot make a column count
    // as filled.
    GRIDMINT_TRY_BIND(rows, trimmed_row_span(*array, *trim_rows, frame));
    GRIDMINT_TRY_BIND(columns, trimmed_column_span(*array, *trim_columns, frame));
    const std::uint32_t height = rows->end - rows->start;
    const std::uint32_t width = columns->end - columns->start;
    const std::uint64_t cells = std::uint64_t{height} * width;
    if (cells > context.options.limits.max_array_cells) return std::unexpected(array_cells_error);
    ArrayResult result{{}, height, width};
    result.values.reserve(cells);
    for (std::uint32_t r = rows->start; r < rows->end; ++r) {
        for (std::uint32_t c = columns->start; c < columns->end; ++c) {
            if (auto stop = poll(frame)) return std::unexpected(*stop);
            // Rows and columns keep their source indices here, so the offset needs the full source
            // width rather than the trimmed one.
            result.values.push_back(std::move(array->values[std::size_t{r} * array->columns + c]));
        }
    }
    return result;
}

}  // namespace gridmint::calculation::functions::modern_array
