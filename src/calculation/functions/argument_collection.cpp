#include "calculation/functions/argument_collection.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "calculation/functions/aggregate.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/functions/subtotal.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// Visitors of the walk below see each value with two marks: `indirect` (found in a
// reference or in an array of several elements) and `single_cell` (the cell of a
// one-cell area). A visitor returns false to stop the walk.

bool is_one_cell(const runtime::CellRange& r) {
    return r.start_row == r.end_row && r.start_column == r.end_column;
}

// Every value of one collection is counted against max_array_cells; a whole array or area
// is counted before any of it is read, so that an oversized one fails before it is walked.
struct ValueCounter {
    std::uint64_t& count;
    std::uint64_t limit;

    std::optional<Kind> charge(std::uint64_t n) {
        if (n > limit || count > limit - n) return resource_limit(CalculationLimitKind::ArrayCells);
        count += n;
        return std::nullopt;
    }
};

// The error a reference over several sheets gets under a policy that refuses it.
std::optional<Kind> refused_by_policy(const runtime::ReferenceList& list, SheetSpanPolicy policy) {
    if (policy == SheetSpanPolicy::SpanAccepted) return std::nullopt;
    for (const auto& area : *list) {
        const auto* span = std::get_if<runtime::SpanArea>(&area);
        if (span == nullptr || span->sheets.first == span->sheets.last) continue;
        switch (policy) {
            case SheetSpanPolicy::SpanRefError:
                return Kind::Ref;
            case SheetSpanPolicy::SpanValueError:
                return Kind::Value;
            default:
                return Kind::Unsupported;
        }
    }
    return std::nullopt;
}

template <class Visit>
std::expected<bool, Kind> visit_array(const ArrayValue& array, bool indirect, ValueCounter& counter,
                                      Visit& visit) {
    if (auto refused = counter.charge(array.values.size())) return std::unexpected(*refused);
    for (std::size_t i = 0; i < array.values.size(); ++i)
        if (!visit(array.values[i], array.exacts[i], indirect, false)) return false;
    return true;
}

// The cells of rows first..last of an area, leaving out those `skip` names: each run of
// rows that are not skipped is walked as an area of its own, and a cell's position follows
// from the count of cells visited before it (the walk is row-major).
template <class Visit>
std::expected<bool, Kind> visit_kept_area_cells(const EvaluationContext& context,
                                                const EvaluationFrame& frame,
                                                const runtime::SheetArea& area, std::uint32_t last,
                                                Visit& visit, bool with_exact, bool single,
                                                AggregateSkips skip) {
    const auto& sheets = context.workbook->sheets();
    const workbook::Sheet* sheet = area.sheet < sheets.size() ? &sheets[area.sheet] : nullptr;
    const auto& r = area.range;
    const std::uint64_t width = std::uint64_t{r.end_column} - r.start_column + 1;
    auto shown = [&](std::uint32_t row) {
        return !skip.hidden_rows || sheet == nullptr || !sheet->row_hidden(row);
    };
    SubtotalCells subtotals(context, area.sheet, sheet);
    for (std::uint32_t first = r.start_row; first <= last;) {
        if (!shown(first)) {
            ++first;
            continue;
        }
        std::uint32_t end = first;
        while (end < last && shown(end + 1)) ++end;
        const runtime::SheetArea part{
            area.sheet, {first, r.start_column, end, r.end_column}, false};
        std::uint64_t index = 0;
        auto kept = [&](const EvalValue& value, const std::optional<Decimal>& exact) {
            const auto row = static_cast<std::uint32_t>(first + index / width);
            const auto column = static_cast<std::uint32_t>(r.start_column + index % width);
            ++index;
            if (skip.nested_subtotals && subtotals.holds(row, column)) return true;
            return visit(value, exact, true, single);
        };
        ArrayFetchHint hint = ArrayFetchHint::unbounded();
        std::expected<bool, Kind> going = true;
        if (context.discovered_inputs != nullptr) {
            GRIDMINT_TRY_BIND(values, fetch_area_values(context, frame, part, hint));
            for (std::size_t i = 0; i < values->values.size() && *going; ++i)
                going = kept(values->values[i], values->exacts[i]);
        } else {
            going = walk_area_cells(
                context, frame, part, hint, with_exact, [](std::uint64_t, std::uint64_t) {},
                [&](const CellResult& cell) { return kept(cell.value, cell.exact); });
        }
        if (!going || !*going) return going;
        first = end + 1;
    }
    return true;
}

// The cells of one rectangle on one sheet, row by row; a whole column only down to the
// last stored row of its columns (nothing when none lies at or below its start).
template <class Visit>
std::expected<bool, Kind> visit_area_cells(const EvaluationContext& context,
                                           const EvaluationFrame& frame,
                                           const runtime::SheetArea& area, ValueCounter& counter,
                                           Visit& visit, bool with_exact,
                                           AggregateSkips skip = {}) {
    const std::uint64_t rows = effective_row_count(context, area);
    if (rows == 0) return true;
    const auto& r = area.range;
    if (auto refused = counter.charge(rows * (std::uint64_t{r.end_column} - r.start_column + 1)))
        return std::unexpected(*refused);
    const bool single = is_one_cell(r);
    if (skip.cells())
        return visit_kept_area_cells(context, frame, area,
                                     static_cast<std::uint32_t>(r.start_row + rows - 1), visit,
                                     with_exact, single, skip);
    ArrayFetchHint hint =
        area.whole_column
            ? ArrayFetchHint::with_row_bound(static_cast<std::uint32_t>(r.start_row + rows - 1))
            : ArrayFetchHint::unbounded();
    if (context.discovered_inputs != nullptr) {
        // A run that discovers its inputs while evaluating must see every cell of the
        // area, not only those before a visitor stops; otherwise each re-evaluation
        // would find one more input.
        GRIDMINT_TRY_BIND(values, fetch_area_values(context, frame, area, hint));
        for (std::size_t i = 0; i < values->values.size(); ++i)
            if (!visit(values->values[i], values->exacts[i], true, single)) return false;
        return true;
    }
    return walk_area_cells(
        context, frame, area, hint, with_exact, [](std::uint64_t, std::uint64_t) {},
        [&](const CellResult& cell) { return visit(cell.value, cell.exact, true, single); });
}

template <class Visit>
std::expected<bool, Kind> visit_reference_list(const EvaluationContext& context,
                                               const EvaluationFrame& frame,
                                               const runtime::ReferenceList& list,
                                               SheetSpanPolicy policy, ValueCounter& counter,
                                               Visit& visit, bool with_exact,
                                               AggregateSkips skip = {}) {
    if (!list) return std::unexpected(Kind::Ref);
    if (auto refused = refused_by_policy(list, policy)) return std::unexpected(*refused);
    for (const auto& area : *list) {
        std::expected<bool, Kind> going = true;
        if (const auto* one = std::get_if<runtime::SheetArea>(&area)) {
            going = visit_area_cells(context, frame, *one, counter, visit, with_exact, skip);
        } else {
            const auto& span = std::get<runtime::SpanArea>(area);
            for (std::uint64_t s = span.sheets.first; s <= span.sheets.last && going && *going; ++s)
                going = visit_area_cells(context, frame, {s, span.range, span.whole_column},
                                         counter, visit, with_exact, skip);
        }
        if (!going || !*going) return going;
    }
    return true;
}

// One evaluated value: nothing is a direct Blank, a scalar is direct, a reference's cells
// are indirect, and so are an array's elements (a 1 x 1 array only when
// `single_element_indirect`); a callable is no value ("#VALUE!").
template <class Visit>
std::expected<bool, Kind> visit_evaluated_value(const EvaluationContext& context,
                                                const EvaluationFrame& frame,
                                                const EvaluatedValue& value, SheetSpanPolicy policy,
                                                ValueCounter& counter, Visit& visit,
                                                bool with_exact, bool single_element_indirect,
                                                AggregateSkips skip = {}) {
    if (std::holds_alternative<Missing>(value) || std::holds_alternative<EvalResult>(value)) {
        if (auto refused = counter.charge(1)) return std::unexpected(*refused);
        if (const auto* scalar = std::get_if<EvalResult>(&value))
            return visit(scalar->value, scalar->exact, false, false);
        return visit(EvalValue::blank(), std::nullopt, false, false);
    }
    if (const auto* array = std::get_if<std::shared_ptr<const ArrayValue>>(&value))
        return visit_array(**array, single_element_indirect || (*array)->values.size() != 1,
                           counter, visit);
    if (const auto* list = std::get_if<runtime::ReferenceList>(&value))
        return visit_reference_list(context, frame, *list, policy, counter, visit, with_exact,
                                    skip);
    return std::unexpected(Kind::Value);
}

bool is_let_call(const Expr& n) {
    const auto* call = n.get_if<expr::Call>();
    return call != nullptr && builtin_role_of(call->name) == BuiltinRole::Let;
}

// The arguments in order, each flattened: references cell by cell, arrays element by
// element, names and calls by what they evaluate to.
template <class Visit>
std::expected<void, Kind> walk_arguments(const EvaluationContext& context,
                                         const EvaluationFrame& frame, std::span<const Expr> args,
                                         SheetSpanPolicy policy, ValueCounter& counter,
                                         Visit& visit, bool with_exact = true,
                                         AggregateSkips skip = {}) {
    for (const Expr& arg : args) {
        const Expr& n = without_parentheses(arg);
        std::expected<bool, Kind> going = true;
        if (auto area = resolve_single_sheet_reference(context, frame, n)) {
            // The list of its one area would pass every policy: the area is read directly.
            if (!*area) return std::unexpected(area->error());
            going = visit_area_cells(context, frame, **area, counter, visit, with_exact, skip);
        } else if (is_reference_syntax(n)) {
            GRIDMINT_TRY_BIND(list, resolve_sheet_span(context, frame, n));
            going = visit_reference_list(context, frame, *list, policy, counter, visit, with_exact,
                                         skip);
        } else if (n.is<expr::Call>() || n.is<expr::Name>() || n.is<expr::Invoke>()) {
            // What a name or a LET stands for keeps its kind: its arrays, even of one
            // element, count as found in an array. Other calls give direct 1 x 1 results.
            const bool bound_value = n.is<expr::Name>() || is_let_call(n);
            EvaluatedValue value = evaluate_call(context, frame, n);
            going = visit_evaluated_value(context, frame, value, policy, counter, visit, with_exact,
                                          bound_value, skip);
        } else {
            GRIDMINT_TRY_BIND(array, evaluate_value(context, frame, n));
            going = visit_array(*array, array->values.size() != 1, counter, visit);
        }
        if (!going) return std::unexpected(going.error());
        if (!*going) return {};
    }
    return {};
}

template <class Visit>
std::expected<void, Kind> walk_evaluated_values(const EvaluationContext& context,
                                                const EvaluationFrame& frame,
                                                std::span<const EvaluatedValue> values,
                                                ValueCounter& counter, Visit& visit,
                                                bool with_exact = true) {
    for (const EvaluatedValue& value : values) {
        GRIDMINT_TRY_BIND(
            going, visit_evaluated_value(context, frame, value, SheetSpanPolicy::SpanAccepted,
                                         counter, visit, with_exact, true));
        if (!*going) return {};
    }
    return {};
}

// A visitor that appends to a list.
struct Appender {
    std::vector<CollectedValue>& list;
    bool operator()(const EvalValue& v, const std::optional<Decimal>& exact, bool indirect,
                    bool single_cell) {
        list.push_back({exact, v, indirect, single_cell});
        return true;
    }
};

// A direct text as a number: trimmed of white space, then an optional sign, digits with an
// optional decimal point, an optional exponent; finite only.
std::optional<double> parse_trimmed_number(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto d = base::unicode::decode_utf8(text, begin);
        if (!d || !base::unicode::is_white_space(d->scalar)) break;
        begin += d->length;
    }
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        auto d = base::unicode::decode_utf8(text, at);
        std::size_t length = d ? d->length : 1;
        if (!d || !base::unicode::is_white_space(d->scalar)) end = at + length;
        at += length;
    }
    std::string_view body = text.substr(begin, end - begin);
    const bool plus = !body.empty() && body.front() == '+';
    if (plus) body.remove_prefix(1);
    if (body.empty() || (plus && body.front() == '-')) return std::nullopt;
    for (char c : body)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
              c == '-' || c == '+'))
            return std::nullopt;  // no inf, nan or hexadecimal forms
    double value = 0;
    auto [stop, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec != std::errc{} || stop != body.data() + body.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> parse_direct_number_text(std::string_view text) {
    return parse_trimmed_number(text);
}

std::expected<void, Kind> for_each_collected_value(const EvaluationContext& context,
                                                   const EvaluationFrame& frame,
                                                   std::span<const Expr> args,
                                                   const CollectedValueVisitor& visit,
                                                   bool with_exact, AggregateSkips skip) {
    auto forward = [&](const EvalValue& v, const std::optional<Decimal>& exact, bool indirect,
                       bool) { return visit(v, exact, indirect); };
    std::uint64_t count = 0;
    ValueCounter counter{count, context.options.limits.max_array_cells};
    return walk_arguments(context, frame, args, SheetSpanPolicy::SpanAccepted, counter, forward,
                          with_exact, skip);
}

std::expected<void, Kind> fold_collected_values(const EvaluationContext& context,
                                                const EvaluationFrame& frame,
                                                std::span<const Expr> args, AggregateFold& fold,
                                                AggregateSkips skip) {
    // Whether the fold reads exact decimals is asked once, as for_each_collected_value is
    // told once: a sum that stops tracking them keeps receiving them.
    const bool with_exact = fold.reads_exact_decimals();
    auto add = [&](const EvalValue& v, const std::optional<Decimal>& exact, bool indirect, bool) {
        if (skip.errors && v.is_error() && !is_fatal_error(v.as_error())) return true;
        fold.add(v, exact, !indirect);
        return true;
    };
    std::uint64_t count = 0;
    ValueCounter counter{count, context.options.limits.max_array_cells};
    return walk_arguments(context, frame, args, SheetSpanPolicy::SpanAccepted, counter, add,
                          with_exact, skip);
}

std::expected<void, Kind> for_each_evaluated_value(const EvaluationContext& context,
                                                   const EvaluationFrame& frame,
                                                   std::span<const EvaluatedValue> values,
                                                   const CollectedValueVisitor& visit,
                                                   bool with_exact) {
    auto forward = [&](const EvalValue& v, const std::optional<Decimal>& exact, bool indirect,
                       bool) { return visit(v, exact, indirect); };
    std::uint64_t count = 0;
    ValueCounter counter{count, context.options.limits.max_array_cells};
    return walk_evaluated_values(context, frame, values, counter, forward, with_exact);
}

std::expected<std::vector<CollectedValue>, Kind> collect_argument_values(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args,
    SheetSpanPolicy policy) {
    std::uint64_t count = 0;
    return collect_argument_values(context, frame, args, count, policy);
}

std::expected<std::vector<CollectedValue>, Kind> collect_argument_values(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args,
    std::uint64_t& counter, SheetSpanPolicy policy) {
    std::vector<CollectedValue> values;
    ValueCounter charged{counter, context.options.limits.max_array_cells};
    Appender append{values};
    GRIDMINT_TRY_BIND(walked, walk_arguments(context, frame, args, policy, charged, append));
    return values;
}

std::expected<std::vector<CollectedValue>, Kind> collect_callable_values(
    const EvaluationContext& context, const EvaluationFrame& frame,
    std::span<const EvaluatedValue> values) {
    std::vector<CollectedValue> list;
    std::uint64_t count = 0;
    ValueCounter counter{count, context.options.limits.max_array_cells};
    Appender append{list};
    GRIDMINT_TRY_BIND(walked, walk_evaluated_values(context, frame, values, counter, append));
    return list;
}

std::expected<void, Kind> append_argument_value(const EvaluationContext& context,
                                                const EvaluationFrame& frame,
                                                const EvaluatedValue& value, std::uint64_t& counter,
                                                SheetSpanPolicy policy,
                                                std::vector<CollectedValue>& list) {
    ValueCounter charged{counter, context.options.limits.max_array_cells};
    Appender append{list};
    GRIDMINT_TRY_BIND(
        going, visit_evaluated_value(context, frame, value, policy, charged, append, true, true));
    return {};
}

std::expected<void, Kind> collect_area_cells(const EvaluationContext& context,
                                             const EvaluationFrame& frame,
                                             const runtime::SheetArea& area, std::uint64_t& counter,
                                             std::vector<CollectedValue>& list) {
    ValueCounter charged{counter, context.options.limits.max_array_cells};
    Appender append{list};
    GRIDMINT_TRY_BIND(going, visit_area_cells(context, frame, area, charged, append, true));
    return {};
}

std::expected<std::vector<double>, Kind> collect_numeric_arguments(const EvaluationContext& context,
                                                                   const EvaluationFrame& frame,
                                                                   std::span<const Expr> args,
                                                                   SheetSpanPolicy policy,
                                                                   AggregateSkips skip) {
    // The numbers are kept as the values are read (no list of values, no exact decimals);
    // the first failing value is remembered and reported once every argument has been
    // read, so that a failure of a later argument's evaluation still comes first.
    std::vector<double> numbers;
    std::optional<Kind> failure;
    auto keep = [&](const EvalValue& v, const std::optional<Decimal>&, bool indirect, bool) {
        if (failure) return true;
        if (v.is_error()) {
            if (!skip.errors || is_fatal_error(v.as_error())) failure = v.as_error();
        } else if (v.is_number()) {
            numbers.push_back(v.as_number());
        } else if (!indirect && v.is_logical()) {
            numbers.push_back(v.as_logical() ? 1.0 : 0.0);
        } else if (!indirect && v.is_text()) {
            auto number = parse_trimmed_number(v.as_text());
            if (number)
                numbers.push_back(*number);
            else
                failure = Kind::Value;
        }
        return true;
    };
    std::uint64_t count = 0;
    ValueCounter charged{count, context.options.limits.max_array_cells};
    GRIDMINT_TRY_BIND(walked,
                      walk_arguments(context, frame, args, policy, charged, keep, false, skip));
    if (failure) return std::unexpected(*failure);
    return numbers;
}

std::expected<std::string, Kind> evaluate_argument_as_text(const EvaluationContext& context,
                                                           const EvaluationFrame& frame,
                                                           const Expr& arg) {
    return runtime::coerce_to_text(evaluate_scalar(context, frame, arg).value);
}

namespace {

constexpr double exact_integer_bound = 9007199254740992.0;  // 2^53

// The value as an integer when it is one of magnitude below 2^53 and `exact` is that very
// integer (a formula result may carry a decimal other than its double's).
std::optional<std::int64_t> integral_with_exact(double value, const std::optional<Decimal>& exact) {
    if (!exact || !(std::fabs(value) < exact_integer_bound) || std::trunc(value) != value)
        return std::nullopt;
    const auto integer = static_cast<std::int64_t>(value);
    // An integer below 2^53 has at most 15 trailing zeros (10^16 > 2^53).
    if (exact->exponent < 0 || exact->exponent > 15 ||
        exact->mantissa < -static_cast<base::i128>(exact_integer_bound) ||
        exact->mantissa > static_cast<base::i128>(exact_integer_bound))
        return std::nullopt;
    std::int64_t scaled = static_cast<std::int64_t>(exact->mantissa);
    for (std::int32_t e = 0; e < exact->exponent; ++e)
        if (__builtin_mul_overflow(scaled, 10, &scaled)) return std::nullopt;
    if (scaled != integer) return std::nullopt;
    return integer;
}

}  // namespace

void NearZeroSum::add(double value, const std::optional<Decimal>& value_exact) {
    if (tracking && !value_exact) {
        // Tracking ends here whatever the sum so far: its exact decimal is not worked out.
        tracking = false;
        add_untracked(value);
        return;
    }
    if (tracking && integral_) {
        if (auto integer = integral_with_exact(value, value_exact)) {
            const std::int64_t total = static_cast<std::int64_t>(sum) + *integer;
            constexpr auto bound = static_cast<std::int64_t>(exact_integer_bound);
            if (total >= -bound && total <= bound) {
                // The float sum is exact: the exact sum is zero exactly when it is, and
                // the rule below then gives +0.0.
                const double next = value + sum;
                sum = next == 0.0 ? 0.0 : next;
                return;
            }
        }
        integral_ = false;
        exact_ = decimal_from_f64(sum);
    }
    double next = value + sum;
    if (tracking) {
        exact_ = exact_ && value_exact ? checked_add(*exact_, *value_exact, false) : std::nullopt;
        if (!exact_)
            tracking = false;
        else
            next = apply_near_zero(sum, value, next, *exact_ == Decimal{});
    }
    sum = next;
}

std::optional<Decimal> NearZeroSum::exact() const {
    if (!tracking) return std::nullopt;
    if (integral_) return decimal_from_f64(sum);
    return exact_;
}

}  // namespace gridmint::calculation::functions
