/*
 * Evaluates GROUPBY, PIVOTBY and PERCENTOF by turning argument expressions into checked options
 * and driving the grouping kernel with them. For the two grouping functions the path is: evaluate
 * the arrays and check their shapes, resolve the aggregating function, parse the options, select
 * the data rows, build the groups, sort them, add total rows and lay out the output. Groups are
 * aggregated before sorting only when the sort order names a value column. A failed step returns
 * its error kind at once, so the order of the steps also decides which error the caller sees.
 * PERCENTOF stands apart as a ratio of two sums, available both as a direct call and as a callable
 * value.
 */
#include "calculation/functions/grouped.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/functions/aggregate.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/grouping_kernel.hpp"
#include "calculation/functions/grouping_output.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;
using namespace grouping;
using ArrayResult = std::expected<ArrayValue, Kind>;

// The first sum's error wins, then the second's; a zero total gives "#DIV/0!".
EvalValue divide_sums(const EvalValue& part, const EvalValue& total) {
    if (part.is_error()) return part;
    if (total.is_error()) return total;
    // Tested before dividing, so a zero total gives its own error rather than the "#NUM!" that the
    // infinite or NaN quotient would get below.
    if (total.as_number() == 0) return EvalValue::error(Kind::Div0);
    const double quotient = part.as_number() / total.as_number();
    // Two finite sums can still overflow when divided, as 1e300 / 1e-300 does.
    if (!std::isfinite(quotient)) return EvalValue::error(Kind::Num);
    return EvalValue::number(quotient);
}

// A numeric option's value: Blank 0, a text read as a decimal number, a logical 1 or 0;
// not finite or beyond 2^63 in magnitude "#NUM!"; truncated toward zero.
std::expected<std::int64_t, Kind> integer_from_value(const EvalValue& value) {
    double x = 0;
    switch (value.kind()) {
        case EvalValueKind::Blank:
            break;
        case EvalValueKind::Number:
            x = value.as_number();
            break;
        case EvalValueKind::Text: {
            auto parsed = runtime::parse_number_text(runtime::trim_white_space(value.as_text()));
            // A text that does not parse, or parses to a non-finite number, is "#VALUE!", whereas
            // a number cell out of range is "#NUM!" further down.
            if (!parsed || !std::isfinite(*parsed)) return std::unexpected(Kind::Value);
            x = *parsed;
            break;
        }
        case EvalValueKind::Logical:
            x = value.as_logical() ? 1 : 0;
            break;
        case EvalValueKind::Error:
            return std::unexpected(value.as_error());
    }
    constexpr double bound = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(x) || std::fabs(x) > bound) return std::unexpected(Kind::Num);
    x = std::trunc(x);
    // Exactly 2^63 passes the bound test above but does not fit in int64, and casting it would be
    // undefined behaviour, so it saturates. -2^63 does fit and is cast as it is.
    if (x >= bound) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(x);
}

std::expected<std::int64_t, Kind> evaluate_integer_argument(const EvaluationContext& context,
                                                            const EvaluationFrame& frame,
                                                            const Expr& node) {
    return integer_from_value(evaluate_scalar(context, frame, node).value);
}

// One call's evaluation state together with its unevaluated arguments, shared by the option
// parsers below. It holds references and a span, so it must not outlive the evaluator call that
// builds it. `scope` is initialised from `context` and `frame` and has to stay declared after
// them.
struct Call {
    const EvaluationContext& context;
    const EvaluationFrame& frame;
    std::span<const Expr> args;
    KernelScope scope{context, frame};

    bool absent(std::size_t position) const { return argument_absent(args, position); }
    std::expected<std::int64_t, Kind> integer(std::size_t position) const {
        return evaluate_integer_argument(context, frame, args[position]);
    }
};

// Scans an evaluated array for an error that must end the whole call. Other error values are left
// in place as ordinary cells for grouping and aggregation to deal with. The cell count is charged
// before the scan, widened to 64 bits so that rows times columns cannot wrap at 32 bits.
std::optional<Kind> first_fatal_error(const KernelScope& scope, const ArrayValue& array) {
    if (auto refused = scope.charge(std::uint64_t{array.rows} * array.columns)) return refused;
    for (const EvalValue& value : array.values) {
        if (scope.stop()) return iteration_limit_error;
        if (value.is_error() && is_fatal_error(value.as_error())) return value.as_error();
    }
    return std::nullopt;
}

// Shifts the sheet's 0 to 3 up by one, because value 0 is reserved for an absent argument. An
// explicit 0 therefore becomes 1 and stays distinguishable from leaving the option out.
std::expected<FieldHeaders, Kind> parse_field_headers_argument(const Call& call,
                                                               std::size_t position) {
    if (call.absent(position)) return FieldHeaders{0};
    GRIDMINT_TRY_BIND(n, call.integer(position));
    if (*n < 0 || *n > 3) return std::unexpected(Kind::Value);
    return static_cast<FieldHeaders>(*n + 1);
}

// Accepts a depth from -keys to keys and splits it into a magnitude and a sign flag. With 2 key
// columns, -1 gives magnitude 1 with the flag set, and 3 is "#VALUE!". An absent argument takes
// the full depth and sets the last flag, which lets groupby tell a default from the same depth
// given explicitly.
std::expected<TotalDepth, Kind> parse_total_depth_argument(const Call& call, std::size_t position,
                                                           std::uint32_t keys) {
    if (call.absent(position)) return TotalDepth{keys, false, true};
    GRIDMINT_TRY_BIND(n, call.integer(position));
    const std::int64_t k = keys;
    if (*n >= 0 && *n <= k) return TotalDepth{static_cast<std::uint32_t>(*n), false, false};
    if (*n < 0 && *n >= -k) return TotalDepth{static_cast<std::uint32_t>(-*n), true, false};
    return std::unexpected(Kind::Value);
}

// Turns signed, 1-based column numbers into 0-based indexes plus a flag for a negative sign, kept
// in the order given since that is the sort priority. An absent argument gives an empty list.
std::expected<std::vector<SortEntry>, Kind> parse_sort_order_argument(const Call& call,
                                                                      std::size_t position,
                                                                      std::uint32_t keys,
                                                                      std::uint32_t value_columns) {
    std::vector<SortEntry> entries;
    if (call.absent(position)) return entries;
    GRIDMINT_TRY_BIND(array, evaluate_value(call.context, call.frame, call.args[position]));
    if (auto fatal = first_fatal_error(call.scope, *array)) return std::unexpected(*fatal);
    // A single row or a single column is accepted; a two-dimensional block has no defined priority
    // among its cells.
    if (array->rows >= 2 && array->columns >= 2) return std::unexpected(Kind::Value);
    // One sort number may name any output column; several may name key columns only.
    const std::uint64_t bound = array->size() <= 1 ? std::uint64_t{keys} + value_columns : keys;
    // The fatal-error scan paid for its own pass over the cells; this pays for the parsing pass.
    if (auto refused = call.scope.charge(array->size())) return std::unexpected(*refused);
    for (const EvalValue& value : array->values) {
        if (call.scope.stop()) return std::unexpected(iteration_limit_error);
        GRIDMINT_TRY_BIND(n, integer_from_value(value));
        if (*n == 0) return std::unexpected(Kind::Value);
        // Negating in unsigned arithmetic keeps the smallest int64 well defined: its magnitude is
        // 2^63, which the bound test then handles like any other.
        const std::uint64_t magnitude = *n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(*n)
                                               : static_cast<std::uint64_t>(*n);
        const std::uint64_t index = magnitude - 1;
        // With 2 keys and 1 value column, a lone 3 becomes index 2 and passes against bound 3,
        // while the 3 in {1,3} meets bound 2 and fails.
        if (index >= bound) return std::unexpected(Kind::Value);
        // A column may appear once whatever its sign, so {1,-1} is refused. Since the indexes are
        // distinct and below the bound, the list never grows longer than the bound.
        for (const SortEntry& entry : entries)
            if (entry.column == index) return std::unexpected(Kind::Value);
        entries.push_back({index, *n < 0});
    }
    return entries;
}

// Produces one flag per row of the field arrays, header row included, so that mask positions line
// up with sheet rows. The outer layer carries an error; an empty optional means no filter was
// given, which is not the same as a mask of all false.
std::expected<std::optional<std::vector<bool>>, Kind> parse_filter_argument(const Call& call,
                                                                            std::size_t position,
                                                                            std::uint32_t rows) {
    if (call.absent(position)) return std::optional<std::vector<bool>>{};
    GRIDMINT_TRY_BIND(array, evaluate_value(call.context, call.frame, call.args[position]));
    if (auto fatal = first_fatal_error(call.scope, *array)) return std::unexpected(*fatal);
    if (array->rows != rows || array->columns != 1) return std::unexpected(Kind::Value);
    if (auto refused = call.scope.charge(rows)) return std::unexpected(*refused);
    std::vector<bool> mask;
    mask.reserve(rows);
    for (const EvalValue& value : array->values) {
        if (call.scope.stop()) return std::unexpected(iteration_limit_error);
        // A single cell that cannot be read as a logical fails the whole filter rather than
        // counting as false.
        GRIDMINT_TRY_BIND(truth, runtime::coerce_to_logical(value));
        mask.push_back(*truth);
    }
    return std::optional<std::vector<bool>>(std::move(mask));
}

// Reads an option limited to 0 through `max`, with 0 when absent. The callers pass 1 and 4, so the
// narrowing cast loses nothing.
std::expected<std::uint8_t, Kind> parse_small_option(const Call& call, std::size_t position,
                                                     std::int64_t max) {
    if (call.absent(position)) return std::uint8_t{0};
    GRIDMINT_TRY_BIND(n, call.integer(position));
    if (*n < 0 || *n > max) return std::unexpected(Kind::Value);
    return static_cast<std::uint8_t>(*n);
}

// Resolves the aggregating function and records how many arguments it takes, 1 or 2. A lambda is
// judged by its parameter count. A built-in passed by name has to be registered as an aggregate,
// which takes 1, or as the PERCENTOF kind, which takes 2 because it needs a part and a total.
std::expected<GroupCallable, Kind> evaluate_group_function_argument(const Call& call,
                                                                    std::size_t position) {
    EvaluatedValue outcome = evaluate_call(call.context, call.frame, call.args[position]);
    if (auto fatal = fatal_error_kind(outcome)) return std::unexpected(*fatal);
    auto* callable = std::get_if<std::shared_ptr<const CallableValue>>(&outcome);
    // A value that is not a callable ends here, including an error value that is not fatal.
    if (callable == nullptr || !*callable) return std::unexpected(Kind::Value);
    if ((*callable)->builtin.empty()) {
        const std::size_t parameters = (*callable)->parameters.size();
        if (parameters != 1 && parameters != 2) return std::unexpected(Kind::Value);
        return GroupCallable{*callable, static_cast<std::uint8_t>(parameters)};
    }
    switch (resolve_builtin_descriptor((*callable)->builtin).callable_evaluator) {
        case CallableEvaluator::AggregateCallable:
            return GroupCallable{*callable, 1};
        case CallableEvaluator::PercentOfCallable:
            return GroupCallable{*callable, 2};
        default:
            return std::unexpected(Kind::Value);
    }
}

// Evaluates an array argument; the caller checks fatal errors and shapes.
ArrayResult array_argument(const Call& call, std::size_t position) {
    return evaluate_value(call.context, call.frame, call.args[position]);
}

// Each group's aggregates, then (in the hierarchy relationship) those of its blocks.
std::expected<void, Kind> compute_sort_aggregates(const KernelScope& scope,
                                                  const GroupCallable& callable,
                                                  const ArrayValue& values, const Rows& data_rows,
                                                  std::vector<GroupRecord>& groups,
                                                  bool hierarchy) {
    // Values are appended in column order, so a group's entry j belongs to value column j. The
    // groups must arrive with no values yet, or those positions would shift.
    for (GroupRecord& group : groups) {
        for (std::uint32_t j = 0; j < values.columns; ++j) {
            GRIDMINT_TRY_BIND(
                cell, apply_group_callable(scope, callable, values, j, group.rows, data_rows));
            // Only a fatal error stops the work; another error is stored as that group's aggregate
            // and goes on to the sort.
            if (cell->value.is_error() && is_fatal_error(cell->value.as_error()))
                return std::unexpected(cell->value.as_error());
            group.values.push_back(std::move(cell->value));
        }
    }
    if (!hierarchy) return {};
    // The same callable is applied again to the rows of each larger block rather than combining
    // the group results, since an average or a lambda cannot be rebuilt from partial results.
    return aggregate_levels(
        scope, groups, values.columns, [&](std::uint32_t column, const Rows& rows) {
            return apply_group_callable(scope, callable, values, column, rows, data_rows);
        });
}

// Indexes below `keys` are key columns and those from `keys` up are value columns: with 2 keys,
// sort number 3 is stored as index 2 and counts as a value column.
bool names_value_column(std::span<const SortEntry> entries, std::uint64_t keys) {
    for (const SortEntry& entry : entries)
        if (entry.column >= keys) return true;
    return false;
}

// Groups of one fields array: built, aggregated when sorted by values, sorted, totalled.
std::expected<std::vector<GroupRecord>, Kind> grouped_records(
    const KernelScope& scope, const ArrayValue& fields, const Rows& data_rows,
    const GroupCallable& callable, const ArrayValue& values, std::span<const SortEntry> entries,
    TotalDepth depth, bool table) {
    GRIDMINT_TRY_BIND(groups, build_group_index(scope, fields, data_rows));
    // Must come before the sort, which would otherwise have no aggregates to order by. An order
    // over keys alone skips the cost. Block aggregates are asked for only outside the table
    // relationship.
    if (names_value_column(entries, fields.columns))
        GRIDMINT_TRY(compute_sort_aggregates(scope, callable, values, data_rows, *groups, !table));
    GRIDMINT_TRY(sort_group_keys(scope, *groups, entries, table));
    // Totals go in after sorting, so the sort sees groups only and cannot move a total row away
    // from the groups it covers.
    return add_total_rows(scope, std::move(*groups), depth, table);
}

// Arguments are processed in a fixed order that settles which error wins when several are bad:
// both arrays, the function, headers, depth, sort order, relationship and lastly the filter.
ArrayResult groupby(const Call& call) {
    if (call.args.size() < 3) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(fields, array_argument(call, 0));
    GRIDMINT_TRY_BIND(values, array_argument(call, 1));
    if (auto fatal = first_fatal_error(call.scope, *fields)) return std::unexpected(*fatal);
    if (fields->columns == 0) return std::unexpected(Kind::Value);
    if (auto fatal = first_fatal_error(call.scope, *values)) return std::unexpected(*fatal);
    if (values->rows != fields->rows || values->columns == 0) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(callable, evaluate_group_function_argument(call, 2));
    GRIDMINT_TRY_BIND(headers, parse_field_headers_argument(call, 3));
    // Settled before the rows are selected, because a header row has to be kept out of the data.
    const bool header_row = has_header_row(*headers, *values);
    GRIDMINT_TRY_BIND(depth, parse_total_depth_argument(call, 4, fields->columns));
    GRIDMINT_TRY_BIND(entries,
                      parse_sort_order_argument(call, 5, fields->columns, values->columns));
    // Argument 7 is read ahead of argument 6, so a bad relationship or a depth conflict is
    // reported without evaluating the filter.
    GRIDMINT_TRY_BIND(relationship, parse_small_option(call, 7, 1));
    const bool table = *relationship == 1;
    // The table relationship refuses an explicit depth of 2 or more, but a default passes: with 3
    // field columns, leaving the depth out gives magnitude 3 and is accepted, while writing 3 is
    // "#VALUE!".
    if (!depth->defaulted && depth->magnitude >= 2 && table) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(filter, parse_filter_argument(call, 6, fields->rows));
    // The first index skips the header row when there is one, and the null pointer stands for no
    // filter.
    GRIDMINT_TRY_BIND(data_rows, select_data_rows(call.scope, fields->rows, header_row ? 1 : 0,
                                                  *filter ? &**filter : nullptr));
    // Nothing left to group, either because the filter dropped every row or because the input held
    // only a header.
    if (data_rows->empty()) return std::unexpected(Kind::Calc);
    GRIDMINT_TRY_BIND(records, grouped_records(call.scope, *fields, *data_rows, *callable, *values,
                                               *entries, *depth, table));
    return layout_groupby_output(
        call.scope, {*data_rows, *records, *fields, *values, *callable, *headers, header_row});
}

// Follows the same path as groupby but with two independent sets of groups, one for each axis,
// built over the same data rows. Each axis has its own depth and sort order, and both must have as
// many rows as the values. The crossings of the two axes are left to the layout step.
ArrayResult pivotby(const Call& call) {
    if (call.args.size() < 4) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(row_fields, array_argument(call, 0));
    GRIDMINT_TRY_BIND(column_fields, array_argument(call, 1));
    GRIDMINT_TRY_BIND(values, array_argument(call, 2));
    if (auto fatal = first_fatal_error(call.scope, *row_fields)) return std::unexpected(*fatal);
    if (row_fields->columns == 0) return std::unexpected(Kind::Value);
    if (auto fatal = first_fatal_error(call.scope, *column_fields)) return std::unexpected(*fatal);
    if (column_fields->rows != row_fields->rows || column_fields->columns == 0)
        return std::unexpected(Kind::Value);
    if (auto fatal = first_fatal_error(call.scope, *values)) return std::unexpected(*fatal);
    if (values->rows != row_fields->rows || values->columns == 0)
        return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(callable, evaluate_group_function_argument(call, 3));
    GRIDMINT_TRY_BIND(headers, parse_field_headers_argument(call, 4));
    const bool header_row = has_header_row(*headers, *values);
    GRIDMINT_TRY_BIND(row_depth, parse_total_depth_argument(call, 5, row_fields->columns));
    GRIDMINT_TRY_BIND(row_entries,
                      parse_sort_order_argument(call, 6, row_fields->columns, values->columns));
    GRIDMINT_TRY_BIND(column_depth, parse_total_depth_argument(call, 7, column_fields->columns));
    GRIDMINT_TRY_BIND(column_entries,
                      parse_sort_order_argument(call, 8, column_fields->columns, values->columns));
    GRIDMINT_TRY_BIND(filter, parse_filter_argument(call, 9, row_fields->rows));
    GRIDMINT_TRY_BIND(relative_to, parse_small_option(call, 10, 4));
    GRIDMINT_TRY_BIND(data_rows, select_data_rows(call.scope, row_fields->rows, header_row ? 1 : 0,
                                                  *filter ? &**filter : nullptr));
    if (data_rows->empty()) return std::unexpected(Kind::Calc);
    const KernelScope& scope = call.scope;
    GRIDMINT_TRY_BIND(row_groups, build_group_index(scope, *row_fields, *data_rows));
    GRIDMINT_TRY_BIND(column_groups, build_group_index(scope, *column_fields, *data_rows));
    // A row group is aggregated over all its data rows, across every column group, so sorting by
    // value orders the rows by their overall result. The columns are treated the same way below.
    if (names_value_column(*row_entries, row_fields->columns))
        GRIDMINT_TRY(
            compute_sort_aggregates(scope, *callable, *values, *data_rows, *row_groups, true));
    if (names_value_column(*column_entries, column_fields->columns))
        GRIDMINT_TRY(
            compute_sort_aggregates(scope, *callable, *values, *data_rows, *column_groups, true));
    // The final false, here and for the totals, selects the hierarchy relationship; a pivot has no
    // table option.
    GRIDMINT_TRY(sort_group_keys(scope, *row_groups, *row_entries, false));
    GRIDMINT_TRY(sort_group_keys(scope, *column_groups, *column_entries, false));
    // The groups are moved from here on, so later steps must use the records instead.
    GRIDMINT_TRY_BIND(row_records,
                      add_total_rows(scope, std::move(*row_groups), *row_depth, false));
    GRIDMINT_TRY_BIND(column_records,
                      add_total_rows(scope, std::move(*column_groups), *column_depth, false));
    return layout_pivot_output(
        scope, {*data_rows, *row_records, *column_records, *row_fields, *column_fields, *values,
                *callable, *headers, *relative_to, header_row});
}

// Reduces an array result to a single value: an error stays that error, and an empty array has no
// first cell to give.
EvalValue first_cell_or_calc(const ArrayResult& result) {
    if (!result) return EvalValue::error(result.error());
    if (result->values.empty()) return EvalValue::error(Kind::Calc);
    return result->values.front();
}

// The template flag gives each function its own evaluator with the signature the table expects,
// sharing one body.
template <bool pivot>
std::optional<ArrayResult> grouped_over_arrays(const EvaluationContext& context,
                                               const EvaluationFrame& frame,
                                               std::span<const Expr> args) {
    const Call call{context, frame, args};
    return pivot ? pivotby(call) : groupby(call);
}

// Where a scalar is wanted: the first cell of the array ("#CALC!" for none).
template <bool pivot>
EvalValue grouped_first_cell(const EvaluationContext& context, const EvaluationFrame& frame,
                             std::span<const Expr> args) {
    const Call call{context, frame, args};
    return first_cell_or_calc(pivot ? pivotby(call) : groupby(call));
}

// Each argument is summed as SUM sums one argument; the second even when the first failed.
EvalValue percent_of(const EvaluationContext& context, const EvaluationFrame& frame,
                     std::span<const Expr> args) {
    // Each subspan holds exactly one argument, so the fold cannot mix the part with the total.
    // Both are folded before either is checked, and divide_sums then picks which error is
    // reported.
    EvalValue part = fold_arguments(context, frame, args.subspan(0, 1), AggregateKind::Sum, {});
    EvalValue total = fold_arguments(context, frame, args.subspan(1, 1), AggregateKind::Sum, {});
    return divide_sums(part, total);
}

// PERCENTOF applied as a callable to two values already evaluated; another count gives
// "#VALUE!".
EvalValue percent_of_values(const EvaluationContext& context, const EvaluationFrame& frame,
                            const CallableValues& values) {
    if (values.values.size() != 2) return EvalValue::error(Kind::Value);
    EvalValue part =
        fold_evaluated(context, frame, values.values.subspan(0, 1), AggregateKind::Sum);
    EvalValue total =
        fold_evaluated(context, frame, values.values.subspan(1, 1), AggregateKind::Sum);
    return divide_sums(part, total);
}

// GROUPBY: row fields, values, function, field headers, total depth, sort order, filter,
// field relationship; PIVOTBY: row fields, column fields, values, function, field
// headers, row total depth, row sort order, column total depth, column sort order, filter,
// relative to. The options the call leaves out take the kernel's defaults.
constexpr Parameters groupby_parameters{array(),  array(), callable(), number(),
                                        number(), array(), array(),    number()};
// The order mirrors the positions that pivotby reads by number, from 0 to 10; moving an entry
// means changing those numbers as well.
constexpr Parameters pivotby_parameters{array(), array(),  array(), callable(), number(), number(),
                                        array(), number(), array(), array(),    number()};

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    row("GROUPBY", arity(3, 8), groupby_parameters, nodes(grouped_first_cell<false>))
        .returns_array()
        .over_arrays(grouped_over_arrays<false>)
        .allows_omitted()
        .tier(2),
    row("PERCENTOF", arity(2), {collected(), collected()}, nodes(percent_of))
        .callable_as_value(CallableEvaluator::PercentOfCallable, percent_of_values)
        .tier(2),
    row("PIVOTBY", arity(4, 11), pivotby_parameters, nodes(grouped_first_cell<true>))
        .returns_array()
        .over_arrays(grouped_over_arrays<true>)
        .allows_omitted()
        .tier(2),
};
// clang-format on

}  // namespace

std::span<const FunctionDescriptor> grouped_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
