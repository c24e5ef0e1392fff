#include "calculation/functions/aggregate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions {

namespace {

using eval::EvaluationContext;
using eval::EvaluationFrame;
using namespace eval::expression;
using Kind = CalculationErrorKind;

bool is_fatal(Kind kind) { return is_resource_limit(kind) || kind == Kind::Unsupported; }

const Expr& strip_parentheses(const Expr& node) {
    const Expr* n = &node;
    while (const auto* inner = std::get_if<expr::Parenthesized>(&n->node)) n = &*inner->inner;
    return *n;
}

bool denotes_reference(const Expr& n) {
    switch (n.kind()) {
        case ExprKind::Reference:
        case ExprKind::StructuredReference:
        case ExprKind::Union:
        case ExprKind::Intersection:
        case ExprKind::Spill:
        case ExprKind::ExternalReference:
        case ExprKind::QualifiedName:
        case ExprKind::RangeExpr:
            return true;
        default:
            return false;
    }
}

// A visitor of one argument value: the value, its exact decimal, whether it was given
// directly. Returns false to stop.
using ValueVisitor = std::function<bool(const EvalValue&, const std::optional<Decimal>&, bool)>;

std::expected<bool, Kind> visit_array(const ArrayValue& array, bool direct, const ValueVisitor& visit) {
    for (std::size_t i = 0; i < array.values.size(); ++i)
        if (!visit(array.values[i], array.exacts[i], direct)) return false;
    return true;
}

// The cells of every area of a reference list, sheet by sheet for areas over several
// sheets, each rectangle row by row.
std::expected<bool, Kind> visit_reference_list(const EvaluationContext& context, const EvaluationFrame& frame,
                                               const runtime::ReferenceList& list, const ValueVisitor& visit) {
    if (!list) return std::unexpected(Kind::Ref);
    for (const auto& area : *list) {
        std::vector<runtime::SheetArea> sheets;
        if (const auto* one = std::get_if<runtime::SheetArea>(&area)) {
            sheets.push_back(*one);
        } else {
            const auto& span = std::get<runtime::SpanArea>(area);
            for (std::uint64_t s = span.sheets.first; s <= span.sheets.last; ++s)
                sheets.push_back({s, span.range, span.whole_column});
        }
        for (const auto& sheet_area : sheets) {
            ArrayFetchHint hint;
            auto values = fetch_area_values(context, frame, sheet_area, hint);
            if (!values) return std::unexpected(values.error());
            auto going = visit_array(*values, false, visit);
            if (!going || !*going) return going;
        }
    }
    return true;
}

// Every argument's values in order. A single-sheet reference is read cell by cell; a
// scalar, or a 1 x 1 result of anything but a reference, counts as given directly.
std::expected<void, Kind> for_each_collected_value(const EvaluationContext& context, const EvaluationFrame& frame,
                                                   std::span<const Expr> args, const ValueVisitor& visit) {
    for (const Expr& arg : args) {
        const Expr& n = strip_parentheses(arg);
        std::expected<bool, Kind> going = true;
        if (const auto* reference = std::get_if<expr::Reference>(&n.node); reference && !reference->last_sheet) {
            bool stopped = false;
            auto walked = for_each_argument_value(context, frame, n, [&](const EvalValue& v, const auto& exact) {
                stopped = !visit(v, exact, false);
                return !stopped;
            });
            if (!walked) return std::unexpected(walked.error());
            going = !stopped;
        } else if (denotes_reference(n)) {
            auto list = resolve_sheet_span(context, frame, n);
            if (!list) return std::unexpected(list.error());
            going = visit_reference_list(context, frame, *list, visit);
        } else if (n.is<expr::Call>() || n.is<expr::Name>()) {
            EvaluatedValue value = evaluate_call(context, frame, n);
            if (auto* list = std::get_if<runtime::ReferenceList>(&value)) {
                going = visit_reference_list(context, frame, *list, visit);
            } else if (auto* scalar = std::get_if<EvalResult>(&value)) {
                going = visit(scalar->value, scalar->exact, true);
            } else if (std::holds_alternative<Missing>(value)) {
                going = visit(EvalValue::blank(), std::nullopt, true);
            } else {
                ArrayFetchHint hint;
                auto array = materialize_result(context, frame, std::move(value), hint);
                if (!array) return std::unexpected(array.error());
                going = visit_array(*array, array->values.size() == 1, visit);
            }
        } else {
            auto array = evaluate_value(context, frame, n);
            if (!array) return std::unexpected(array.error());
            going = visit_array(*array, array->values.size() == 1, visit);
        }
        if (!going) return std::unexpected(going.error());
        if (!*going) return {};
    }
    return {};
}

std::optional<double> parse_direct_text(const EvalValue& value) { return parse_aggregate_number(value.as_text()); }

EvalValue fold_arguments(const EvaluationContext& context, const EvaluationFrame& frame, AggregateKind kind,
                         std::span<const Expr> args) {
    if (args.empty()) return EvalValue::error(Kind::Value);
    AggregateFold fold(kind, context.options.semantics);
    auto walked = for_each_collected_value(
        context, frame, args, [&](const EvalValue& v, const std::optional<Decimal>& exact, bool direct) {
            return fold.add(v, exact, direct);
        });
    if (!walked) return EvalValue::error(walked.error());
    return fold.result();
}

EvalValue count_numbers(const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args) {
    if (args.empty()) return EvalValue::error(Kind::Value);
    double count = 0;
    std::optional<Kind> fatal;
    auto walked = for_each_collected_value(context, frame, args,
                                           [&](const EvalValue& v, const std::optional<Decimal>&, bool direct) {
                                               if (v.is_number()) ++count;
                                               else if (direct && v.is_logical()) ++count;
                                               else if (direct && v.is_text() && parse_direct_text(v)) ++count;
                                               else if (v.is_error() && is_fatal(v.as_error())) fatal = v.as_error();
                                               return !fatal;
                                           });
    if (!walked) return EvalValue::error(walked.error());
    if (fatal) return EvalValue::error(*fatal);
    return EvalValue::number(count);
}

EvalValue count_non_blank(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const Expr> args) {
    if (args.empty()) return EvalValue::error(Kind::Value);
    double count = 0;
    std::optional<Kind> fatal;
    auto walked = for_each_collected_value(context, frame, args,
                                           [&](const EvalValue& v, const std::optional<Decimal>&, bool) {
                                               if (v.is_error() && is_fatal(v.as_error())) fatal = v.as_error();
                                               else if (!v.is_blank()) ++count;
                                               return !fatal;
                                           });
    if (!walked) return EvalValue::error(walked.error());
    if (fatal) return EvalValue::error(*fatal);
    return EvalValue::number(count);
}

EvalValue subtotal(const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args) {
    if (args.size() < 2) return EvalValue::error(Kind::Value);
    auto number = evaluate_number(context, frame, args[0]);
    if (!number) return EvalValue::error(number.error());
    double x = std::trunc(number->value);
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    std::int32_t code = std::isnan(x) ? 0 : static_cast<std::int32_t>(std::clamp(x, low, high));
    std::span<const Expr> rest = args.subspan(1);
    switch (code % 100) {
        case 1: return fold_arguments(context, frame, AggregateKind::Average, rest);
        case 2: return count_numbers(context, frame, rest);
        case 3: return count_non_blank(context, frame, rest);
        case 4: return fold_arguments(context, frame, AggregateKind::Max, rest);
        case 5: return fold_arguments(context, frame, AggregateKind::Min, rest);
        case 9: return fold_arguments(context, frame, AggregateKind::Sum, rest);
        default: return EvalValue::error(Kind::Unsupported);
    }
}

}  // namespace

void NearZeroSum::add(double value, const std::optional<Decimal>& value_exact) {
    double next = value + sum;
    if (tracking) {
        exact = exact && value_exact ? checked_add(*exact, *value_exact, false) : std::nullopt;
        if (!exact) tracking = false;
        else next = apply_near_zero(sum, value, next, *exact == Decimal{});
    }
    sum = next;
}

std::optional<double> parse_aggregate_number(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // No second sign, no hexadecimal or "nan(...)" forms.
    if (body.empty() || body.front() == '+' || body.front() == '-' || body.find('(') != std::string_view::npos)
        return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec != std::errc{} && ec != std::errc::result_out_of_range) return std::nullopt;
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity; underflow as zero.
        bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                    body[body.find_first_of("eE") + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return negative ? -value : value;
}

void AggregateFold::fold(double value, const std::optional<Decimal>& exact) {
    switch (kind_) {
        case AggregateKind::Sum:
        case AggregateKind::Average:
            sum_.add(value, exact);
            break;
        case AggregateKind::Min:
            if (count_ == 0 || std::isnan(accumulator_) || value < accumulator_) accumulator_ = value;
            break;
        case AggregateKind::Max:
            if (count_ == 0 || std::isnan(accumulator_) || value > accumulator_) accumulator_ = value;
            break;
        case AggregateKind::Product:
            accumulator_ = count_ == 0 ? value : accumulator_ * value;
            break;
    }
    ++count_;
}

bool AggregateFold::add(const EvalValue& value, const std::optional<Decimal>& exact, bool direct) {
    if (error_) return false;
    if (value.is_error()) {
        error_ = value.as_error();
        return false;
    }
    if (value.is_number()) {
        fold(value.as_number(), exact);
    } else if (direct && value.is_logical()) {
        double v = value.as_logical() ? 1.0 : 0.0;
        fold(v, decimal_from_f64(v));
    } else if (direct && value.is_text()) {
        auto v = parse_direct_text(value);
        if (!v) {
            error_ = Kind::Value;
            return false;
        }
        fold(*v, decimal_from_f64(*v));
    }
    return true;
}

EvalValue AggregateFold::result() const {
    if (error_) return EvalValue::error(*error_);
    double r = 0.0;
    switch (kind_) {
        case AggregateKind::Sum: r = sum_.sum; break;
        case AggregateKind::Average:
            if (count_ == 0) return EvalValue::error(Kind::Div0);
            r = sum_.sum / static_cast<double>(count_);
            break;
        default: r = count_ == 0 ? 0.0 : accumulator_; break;
    }
    if (!std::isfinite(r)) return EvalValue::error(Kind::Num);
    return EvalValue::number(r);
}

EvalValue evaluate_aggregate_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                    std::uint8_t index, std::span<const Expr> args) {
    switch (index) {
        case 0: return fold_arguments(context, frame, AggregateKind::Sum, args);
        case 1: return fold_arguments(context, frame, AggregateKind::Average, args);
        case 2: return fold_arguments(context, frame, AggregateKind::Min, args);
        case 3: return fold_arguments(context, frame, AggregateKind::Max, args);
        case 4: return count_numbers(context, frame, args);
        case 5: return count_non_blank(context, frame, args);
        case 7: return fold_arguments(context, frame, AggregateKind::Product, args);
        case 8: return subtotal(context, frame, args);
        default: return EvalValue::error(Kind::Unsupported);  // COUNTBLANK and the conditional members
    }
}

}  // namespace gridmint::calculation::functions
