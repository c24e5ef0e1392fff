#include "calculation/functions/argument_collection.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/unicode.hpp"
#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/reference_resolution.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions {

namespace {

using eval::EvaluationContext;
using eval::EvaluationFrame;
using namespace eval::expression;
using Kind = CalculationErrorKind;


// Visitors of the walk below see each value with two marks: `indirect` (found in a
// reference or in an array of several elements) and `single_cell` (the cell of a
// one-cell area).
template <class Visit>
std::expected<bool, Kind> visit_array(const ArrayValue& array, bool indirect, Visit& visit) {
    for (std::size_t i = 0; i < array.values.size(); ++i)
        if (!visit(array.values[i], array.exacts[i], indirect, false)) return false;
    return true;
}

bool is_one_cell(const runtime::CellRange& r) { return r.start_row == r.end_row && r.start_column == r.end_column; }

// The error a reference over several sheets gets under a policy that refuses it.
std::optional<Kind> refused_by_policy(const runtime::ReferenceList& list, SheetSpanPolicy policy) {
    if (policy == SheetSpanPolicy::SpanAccepted) return std::nullopt;
    for (const auto& area : *list) {
        const auto* span = std::get_if<runtime::SpanArea>(&area);
        if (span == nullptr || span->sheets.first == span->sheets.last) continue;
        switch (policy) {
            case SheetSpanPolicy::SpanRefError: return Kind::Ref;
            case SheetSpanPolicy::SpanValueError: return Kind::Value;
            default: return Kind::Unsupported;
        }
    }
    return std::nullopt;
}

template <class Visit>
std::expected<bool, Kind> visit_reference_list(const EvaluationContext& context, const EvaluationFrame& frame,
                                               const runtime::ReferenceList& list, SheetSpanPolicy policy,
                                               Visit& visit, bool with_exact = true) {
    if (!list) return std::unexpected(Kind::Ref);
    if (auto refused = refused_by_policy(list, policy)) return std::unexpected(*refused);
    auto visit_sheet_area = [&](const runtime::SheetArea& area) -> std::expected<bool, Kind> {
        ArrayFetchHint hint;
        const bool single = is_one_cell(area.range);
        if (context.discovered_inputs != nullptr) {
            // A run that discovers its inputs while evaluating must see every cell of the
            // area, not only those before the first error a fold stops at; otherwise each
            // re-evaluation would find one more input.
            auto values = fetch_area_values(context, frame, area, hint);
            if (!values) return std::unexpected(values.error());
            for (std::size_t i = 0; i < values->values.size(); ++i)
                if (!visit(values->values[i], values->exacts[i], true, single)) return false;
            return true;
        }
        return for_each_area_value(
            context, frame, area, hint,
            [&](const EvalValue& v, const std::optional<Decimal>& exact) { return visit(v, exact, true, single); },
            with_exact);
    };
    for (const auto& area : *list) {
        std::expected<bool, Kind> going = true;
        if (const auto* one = std::get_if<runtime::SheetArea>(&area)) {
            going = visit_sheet_area(*one);
        } else {
            const auto& span = std::get<runtime::SpanArea>(area);
            for (std::uint64_t s = span.sheets.first; s <= span.sheets.last && going && *going; ++s)
                going = visit_sheet_area({s, span.range, span.whole_column});
        }
        if (!going || !*going) return going;
    }
    return true;
}

// Whether a reference written in the formula denotes one cell (the single-cell mark of
// its value); only asked by the list collection.
bool written_reference_is_one_cell(const EvaluationContext& context, const EvaluationFrame& frame,
                                   const expr::Reference& reference) {
    auto span = reference_resolution::resolve_sheet_reference(*context.workbook, frame.sheet, reference);
    return span && is_one_cell(span->range);
}

template <bool mark_single_cells, class Visit>
std::expected<void, Kind> walk_arguments(const EvaluationContext& context, const EvaluationFrame& frame,
                                         std::span<const Expr> args, SheetSpanPolicy policy, Visit& visit,
                                         bool with_exact = true) {
    for (const Expr& arg : args) {
        const Expr& n = without_parentheses(arg);
        std::expected<bool, Kind> going = true;
        if (const auto* reference = n.get_if<expr::Reference>(); reference && !reference->last_sheet) {
            bool single = mark_single_cells && written_reference_is_one_cell(context, frame, *reference);
            bool stopped = false;
            auto walked = for_each_argument_value(context, frame, n, [&](const EvalValue& v, const auto& exact) {
                stopped = !visit(v, exact, true, single);
                return !stopped;
            }, with_exact);
            if (!walked) return std::unexpected(walked.error());
            going = !stopped;
        } else if (is_reference_syntax(n)) {
            auto list = resolve_sheet_span(context, frame, n);
            if (!list) return std::unexpected(list.error());
            going = visit_reference_list(context, frame, *list, policy, visit, with_exact);
        } else if (n.is<expr::Call>() || n.is<expr::Name>()) {
            EvaluatedValue value = evaluate_call(context, frame, n);
            if (auto* list = std::get_if<runtime::ReferenceList>(&value)) {
                going = visit_reference_list(context, frame, *list, policy, visit, with_exact);
            } else if (auto* scalar = std::get_if<EvalResult>(&value)) {
                going = visit(scalar->value, scalar->exact, false, false);
            } else if (std::holds_alternative<Missing>(value)) {
                going = visit(EvalValue::blank(), std::nullopt, false, false);
            } else {
                ArrayFetchHint hint;
                auto array = materialize_result(context, frame, std::move(value), hint);
                if (!array) return std::unexpected(array.error());
                going = visit_array(*array, array->values.size() != 1, visit);
            }
        } else {
            auto array = evaluate_value(context, frame, n);
            if (!array) return std::unexpected(array.error());
            going = visit_array(*array, array->values.size() != 1, visit);
        }
        if (!going) return std::unexpected(going.error());
        if (!*going) return {};
    }
    return {};
}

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
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
            return std::nullopt;  // no inf, nan or hexadecimal forms
    double value = 0;
    auto [stop, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec != std::errc{} || stop != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::expected<void, Kind> for_each_collected_value(const EvaluationContext& context, const EvaluationFrame& frame,
                                                   std::span<const Expr> args, const CollectedValueVisitor& visit,
                                                   bool with_exact) {
    auto forward = [&](const EvalValue& v, const std::optional<Decimal>& exact, bool indirect, bool) {
        return visit(v, exact, indirect);
    };
    return walk_arguments<false>(context, frame, args, SheetSpanPolicy::SpanAccepted, forward, with_exact);
}

std::expected<void, Kind> for_each_evaluated_value(const EvaluationContext& context, const EvaluationFrame& frame,
                                                   std::span<const EvaluatedValue> values,
                                                   const CollectedValueVisitor& visit, bool with_exact) {
    auto forward = [&](const EvalValue& v, const std::optional<Decimal>& exact, bool indirect, bool) {
        return visit(v, exact, indirect);
    };
    for (const EvaluatedValue& value : values) {
        std::expected<bool, Kind> going = true;
        if (std::holds_alternative<Missing>(value)) {
            going = visit(EvalValue::blank(), std::nullopt, false);
        } else if (const auto* scalar = std::get_if<EvalResult>(&value)) {
            going = visit(scalar->value, scalar->exact, false);
        } else if (const auto* array = std::get_if<std::shared_ptr<const ArrayValue>>(&value)) {
            going = visit_array(**array, true, forward);
        } else if (const auto* list = std::get_if<runtime::ReferenceList>(&value)) {
            going = visit_reference_list(context, frame, *list, SheetSpanPolicy::SpanAccepted, forward, with_exact);
        } else {
            return std::unexpected(Kind::Value);
        }
        if (!going) return std::unexpected(going.error());
        if (!*going) return {};
    }
    return {};
}

std::expected<std::vector<CollectedValue>, Kind> collect_argument_values(const EvaluationContext& context,
                                                                         const EvaluationFrame& frame,
                                                                         std::span<const Expr> args,
                                                                         SheetSpanPolicy policy) {
    std::vector<CollectedValue> values;
    const std::uint64_t limit = context.options.limits.max_array_cells;
    bool over = false;
    auto append = [&](const EvalValue& v, const std::optional<Decimal>& exact, bool indirect, bool single_cell) {
        if (values.size() >= limit) {
            over = true;
            return false;
        }
        values.push_back({exact, v, indirect, single_cell});
        return true;
    };
    auto walked = walk_arguments<true>(context, frame, args, policy, append);
    if (!walked) return std::unexpected(walked.error());
    if (over) return std::unexpected(resource_limit(CalculationLimitKind::ArrayCells));
    return values;
}

std::expected<std::vector<double>, Kind> collect_numeric_arguments(const EvaluationContext& context,
                                                                   const EvaluationFrame& frame,
                                                                   std::span<const Expr> args,
                                                                   SheetSpanPolicy policy) {
    auto collected = collect_argument_values(context, frame, args, policy);
    if (!collected) return std::unexpected(collected.error());
    std::vector<double> numbers;
    numbers.reserve(collected->size());
    for (const CollectedValue& c : *collected) {
        const EvalValue& v = c.value;
        if (v.is_error()) return std::unexpected(v.as_error());
        if (v.is_number()) {
            numbers.push_back(v.as_number());
        } else if (!c.indirect && v.is_logical()) {
            numbers.push_back(v.as_logical() ? 1.0 : 0.0);
        } else if (!c.indirect && v.is_text()) {
            auto number = parse_trimmed_number(v.as_text());
            if (!number) return std::unexpected(Kind::Value);
            numbers.push_back(*number);
        }
    }
    return numbers;
}

std::expected<std::string, Kind> evaluate_argument_as_text(const EvaluationContext& context,
                                                           const EvaluationFrame& frame, const Expr& arg) {
    return runtime::coerce_to_text(evaluate_scalar(context, frame, arg).value);
}

void NearZeroSum::add(double value, const std::optional<Decimal>& value_exact) {
    double next = value + sum;
    if (tracking) {
        exact = exact && value_exact ? checked_add(*exact, *value_exact, false) : std::nullopt;
        if (!exact) tracking = false;
        else next = apply_near_zero(sum, value, next, *exact == Decimal{});
    }
    sum = next;
}

}  // namespace gridmint::calculation::functions
