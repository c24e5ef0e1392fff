#include "calculation/functions/dispatch.hpp"

#include "calculation/decimal.hpp"
#include "calculation/functions/aggregate.hpp"
#include "calculation/functions/array.hpp"
#include "calculation/functions/date/date_family.hpp"
#include "calculation/functions/dynamic/lambda_helpers.hpp"
#include "calculation/functions/lookup.hpp"
#include "calculation/functions/call_check.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/scope.hpp"

namespace gridmint::calculation::functions {

namespace {

using eval::EvaluationContext;
using eval::EvaluationFrame;
using namespace eval::expression;
using Kind = CalculationErrorKind;

// The literal node a default stands for; none for markers and for a copy of a position
// not yet in the list.
std::optional<Expr> default_literal(const DefaultValue& value, std::span<const Expr> built) {
    switch (value.tag) {
        case DefaultTag::Number: return Expr(expr::NumberLiteral{value.number, decimal_from_f64(value.number)});
        case DefaultTag::Text: return Expr(expr::TextLiteral{std::string(value.text)});
        case DefaultTag::Logical: return Expr(expr::LogicalLiteral{value.logical});
        case DefaultTag::NotAvailable: return Expr(expr::ErrorLiteral{Kind::NA});
        case DefaultTag::CalcError: return Expr(expr::ErrorLiteral{Kind::Calc});
        case DefaultTag::SameAsArgument:
            if (value.argument >= built.size()) return std::nullopt;
            return built[value.argument];
        default: return std::nullopt;
    }
}

bool is_let_call(const Expr& n) {
    const auto* call = std::get_if<expr::Call>(&n.node);
    return call != nullptr && function_family_of(call->name) == FamilyAndIndex{FunctionFamily::Dynamic, 4};
}

// Nodes that may denote a reference without calling a function.
bool may_denote_reference(const Expr& n) { return is_reference_syntax(n) || n.kind() == ExprKind::Name; }

bool spans_sheets(const runtime::ReferenceArea& area) {
    const auto* span = std::get_if<runtime::SpanArea>(&area);
    return span != nullptr && span->sheets.first != span->sheets.last;
}

EvalValue evaluate_reference_areas_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                          std::uint8_t, std::span<const Expr> args) {
    return evaluate_areas(context, frame, args);
}

constexpr std::array<FamilyEvaluator, function_family_count> make_family_evaluators() {
    std::array<FamilyEvaluator, function_family_count> table{};
    table[static_cast<std::size_t>(FunctionFamily::Aggregate)] = &evaluate_aggregate_family;
    table[static_cast<std::size_t>(FunctionFamily::ReferenceAreas)] = &evaluate_reference_areas_family;
    table[static_cast<std::size_t>(FunctionFamily::Lookup)] = &evaluate_lookup_family;
    table[static_cast<std::size_t>(FunctionFamily::Date)] = &date::evaluate_date_family;
    table[static_cast<std::size_t>(FunctionFamily::Dynamic)] = &dynamic::evaluate_lambda_family;
    table[static_cast<std::size_t>(FunctionFamily::DynamicArray)] = &evaluate_array_family_eager;
    return table;
}

constexpr std::array<FamilyEvaluator, function_family_count> family_evaluator_table = make_family_evaluators();

}  // namespace

const std::array<FamilyEvaluator, function_family_count>& family_evaluators() { return family_evaluator_table; }

void PreparedArguments::own() {
    if (is_owned_) return;
    owned_.assign(view_.begin(), view_.end());
    is_owned_ = true;
    view_ = owned_;
}

void PreparedArguments::replace(std::size_t position, Expr literal) {
    own();
    owned_[position] = std::move(literal);
    view_ = owned_;
}

void PreparedArguments::append(Expr literal) {
    own();
    owned_.push_back(std::move(literal));
    view_ = owned_;
}

void prepare_call_arguments(const FunctionDescriptor& row, PreparedArguments& prepared) {
    for (std::size_t i = 0; i < prepared.nodes().size(); ++i) {
        if (!prepared.nodes()[i].is<expr::Omitted>()) continue;
        const DefaultValue* value = row.find_default(i, OmittedSituation::Empty);
        if (value == nullptr) continue;
        if (auto literal = default_literal(*value, prepared.nodes())) prepared.replace(i, std::move(*literal));
    }
    if (!row.max_args) return;
    while (prepared.nodes().size() < *row.max_args) {
        const DefaultValue* value = row.find_default(prepared.nodes().size(), OmittedSituation::Absent);
        if (value == nullptr) return;
        auto literal = default_literal(*value, prepared.nodes());
        if (!literal) return;
        prepared.append(std::move(*literal));
    }
}

bool call_fits_row(const FunctionDescriptor& row, std::span<const Expr> args) {
    if (!accepts_argument_count(row, args.size())) return false;
    // Most calls have a handful of arguments: their view needs no allocation.
    constexpr std::size_t inline_arguments = 8;
    if (args.size() > inline_arguments) return arguments_fit_shape(row, scope::call_arguments(args));
    std::array<CallArgument, inline_arguments> view;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (const auto* name = args[i].get_if<expr::Name>()) view[i] = {ArgumentForm::BareName, name->name};
        else if (args[i].is<expr::Omitted>()) view[i] = {ArgumentForm::Omitted, {}};
    }
    return arguments_fit_shape(row, std::span<const CallArgument>(view.data(), args.size()));
}

std::optional<Kind> refused_sheet_span(const EvaluationContext& context, const EvaluationFrame& frame,
                                       const FunctionDescriptor& row, std::span<const Expr> args) {
    if (row.sheet_span_policy == SheetSpanPolicy::SpanAccepted) return std::nullopt;
    if (row.reference_semantics.tag == ReferenceSemanticsTag::ReferenceMetadata && row.reference_semantics.kind <= 1)
        return std::nullopt;  // ISREF and ISFORMULA
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Expr& n = without_parentheses(args[i]);
        if (is_let_call(n) || !may_denote_reference(n)) continue;
        auto kind = row.argument_kind(i, args.size());
        if (kind == ArgumentKind::Lambda || kind == ArgumentKind::Deferred || kind == ArgumentKind::Name) continue;
        auto list = resolve_sheet_span(context, frame, n);
        if (!list || !*list) continue;
        for (const auto& area : **list) {
            if (!spans_sheets(area)) continue;
            switch (row.sheet_span_policy) {
                case SheetSpanPolicy::SpanRefError: return Kind::Ref;
                case SheetSpanPolicy::SpanValueError: return Kind::Value;
                default: return Kind::Unsupported;
            }
        }
    }
    return std::nullopt;
}

EvalValue evaluate_areas(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args) {
    if (args.size() != 1) return EvalValue::error(Kind::Value);
    if (const auto* literal = without_parentheses(args[0]).get_if<expr::ErrorLiteral>())
        return EvalValue::error(literal->kind);
    auto list = resolve_sheet_span(context, frame, args[0]);
    if (!list) return EvalValue::error(list.error());
    if (!*list) return EvalValue::error(Kind::Ref);
    for (const auto& area : **list)
        if (spans_sheets(area)) return EvalValue::error(Kind::Value);
    return EvalValue::number(static_cast<double>((*list)->size()));
}

EvalResult FunctionDispatcher::dispatch_builtin(const EvaluationContext& context, const EvaluationFrame& frame,
                                                std::string_view name, std::span<const Expr> args) const {
    const FunctionDescriptor* row = lookup_builtin_function(name);
    if (row == nullptr) return EvalResult::error(Kind::Unsupported);
    if (!call_fits_row(*row, args)) return EvalResult::error(Kind::Value);
    PreparedArguments prepared(args);
    prepare_call_arguments(*row, prepared);
    if (auto refused = refused_sheet_span(context, frame, *row, prepared.nodes()))
        return EvalResult::error(*refused);
    FamilyEvaluator evaluator = family_evaluator_table[static_cast<std::size_t>(row->family)];
    if (evaluator == nullptr) return EvalResult::error(Kind::Unsupported);
    return EvalResult::of(evaluator(context, frame, row->index, prepared.nodes()));
}

std::optional<std::expected<ArrayValue, Kind>> FunctionDispatcher::dispatch_builtin_array_aware(
    const EvaluationContext& context, const EvaluationFrame& frame, std::string_view name,
    std::span<const Expr> args) const {
    const FunctionDescriptor* row = lookup_builtin_function(name);
    // A refused call of a row without an array arm also declines: the eager path answers it.
    if (row == nullptr || row->array_arm == no_array_arm) return std::nullopt;
    if (!call_fits_row(*row, args)) return std::unexpected(Kind::Value);
    // The array arms built so far; every other arm falls back to the eager path.
    constexpr std::uint8_t lambda_helper_arm = 3;
    constexpr std::uint8_t map_arm = 4;
    constexpr std::uint8_t array_family_arm = 5;
    if (row->array_arm != lambda_helper_arm && row->array_arm != map_arm && row->array_arm != array_family_arm)
        return std::nullopt;
    PreparedArguments prepared(args);
    prepare_call_arguments(*row, prepared);
    if (auto refused = refused_sheet_span(context, frame, *row, prepared.nodes())) return std::unexpected(*refused);
    switch (row->array_arm) {
        case lambda_helper_arm:
            return dynamic::apply_lambda_helper(context, frame, static_cast<dynamic::HelperMode>(row->array_mode),
                                                prepared.nodes());
        case map_arm: return dynamic::map_arrays(context, frame, prepared.nodes());
        default: {
            auto result = evaluate_array_family(context, frame, row->index, prepared.nodes());
            if (!result) return std::unexpected(result.error());
            return array_without_origins(std::move(*result));
        }
    }
}

const FunctionDispatcher& builtin_dispatcher() {
    static const FunctionDispatcher dispatcher;
    return dispatcher;
}

}  // namespace gridmint::calculation::functions
