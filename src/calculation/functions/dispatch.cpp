#include "calculation/functions/dispatch.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "base/propagate.hpp"
#include "calculation/decimal.hpp"
#include "calculation/functions/aggregate.hpp"
#include "calculation/functions/array.hpp"
#include "calculation/functions/call_check.hpp"
#include "calculation/functions/database.hpp"
#include "calculation/functions/date/date_family.hpp"
#include "calculation/functions/date/time_family.hpp"
#include "calculation/functions/distribution/distribution_family.hpp"
#include "calculation/functions/engineering.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/financial.hpp"
#include "calculation/functions/financial_additional.hpp"
#include "calculation/functions/grouped.hpp"
#include "calculation/functions/information.hpp"
#include "calculation/functions/legacy.hpp"
#include "calculation/functions/logical.hpp"
#include "calculation/functions/lookup.hpp"
#include "calculation/functions/lookup_match.hpp"
#include "calculation/functions/math.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/functions/regression.hpp"
#include "calculation/functions/roman_numeral.hpp"
#include "calculation/functions/securities/securities_family.hpp"
#include "calculation/functions/statistical/statistical.hpp"
#include "calculation/functions/statistical/statistical_additional.hpp"
#include "calculation/functions/text.hpp"
#include "calculation/functions/text_additional.hpp"
#include "calculation/functions/text_split.hpp"
#include "calculation/functions/trigonometric.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/scope.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// The literal node a default stands for; none for markers and for a copy of a position
// not yet in the list.
std::optional<Expr> default_literal(const DefaultValue& value, std::span<const Expr> built) {
    switch (value.tag) {
        case DefaultTag::Number:
            return Expr(expr::NumberLiteral{value.number, decimal_from_f64(value.number)});
        case DefaultTag::Text:
            return Expr(expr::TextLiteral{std::string(value.text)});
        case DefaultTag::Logical:
            return Expr(expr::LogicalLiteral{value.logical});
        case DefaultTag::NotAvailable:
            return Expr(expr::ErrorLiteral{Kind::NA});
        case DefaultTag::CalcError:
            return Expr(expr::ErrorLiteral{Kind::Calc});
        case DefaultTag::SameAsArgument:
            if (value.argument >= built.size()) return std::nullopt;
            return built[value.argument];
        default:
            return std::nullopt;
    }
}

bool is_let_call(const Expr& n) {
    const auto* call = std::get_if<expr::Call>(&n.node);
    return call != nullptr && function_family_of(call->name) == let_member;
}

bool is_plain_literal(const Expr& n) {
    switch (n.kind()) {
        case ExprKind::NumberLiteral:
        case ExprKind::TextLiteral:
        case ExprKind::LogicalLiteral:
        case ExprKind::ErrorLiteral:
        case ExprKind::Omitted:
            return true;
        default:
            return false;
    }
}

bool spans_sheets(const runtime::ReferenceArea& area) {
    const auto* span = std::get_if<runtime::SpanArea>(&area);
    return span != nullptr && span->sheets.first != span->sheets.last;
}

EvalValue evaluate_reference_areas_family(const EvaluationContext& context,
                                          const EvaluationFrame& frame, std::uint8_t,
                                          std::span<const Expr> args) {
    return evaluate_areas(context, frame, args);
}

constexpr std::array<FamilyEvaluator, function_family_count> make_family_evaluators() {
    std::array<FamilyEvaluator, function_family_count> table{};
    table[static_cast<std::size_t>(FunctionFamily::Legacy)] = &evaluate_legacy_family;
    table[static_cast<std::size_t>(FunctionFamily::Logical)] = &evaluate_logical_family;
    table[static_cast<std::size_t>(FunctionFamily::Aggregate)] = &evaluate_aggregate_family;
    table[static_cast<std::size_t>(FunctionFamily::Database)] = &evaluate_database_family;
    table[static_cast<std::size_t>(FunctionFamily::Grouped)] = &evaluate_grouped_family;
    table[static_cast<std::size_t>(FunctionFamily::Math)] = &evaluate_math_family;
    table[static_cast<std::size_t>(FunctionFamily::Roman)] = &evaluate_roman_family;
    table[static_cast<std::size_t>(FunctionFamily::Trigonometric)] = &evaluate_trigonometric_family;
    table[static_cast<std::size_t>(FunctionFamily::Combinatorics)] = &evaluate_combinatorics_family;
    table[static_cast<std::size_t>(FunctionFamily::SumsOfSquares)] =
        &evaluate_sum_of_squares_family;
    table[static_cast<std::size_t>(FunctionFamily::Engineering)] = &evaluate_engineering_family;
    table[static_cast<std::size_t>(FunctionFamily::Information)] = &evaluate_information_family;
    table[static_cast<std::size_t>(FunctionFamily::Text)] = &evaluate_text_family;
    table[static_cast<std::size_t>(FunctionFamily::TextAdditional)] =
        &evaluate_text_additional_family;
    table[static_cast<std::size_t>(FunctionFamily::TextSplit)] = &evaluate_text_split_family;
    table[static_cast<std::size_t>(FunctionFamily::ReferenceAreas)] =
        &evaluate_reference_areas_family;
    table[static_cast<std::size_t>(FunctionFamily::Lookup)] = &evaluate_lookup_family;
    table[static_cast<std::size_t>(FunctionFamily::Date)] = &date::evaluate_date_family;
    table[static_cast<std::size_t>(FunctionFamily::Time)] = &date::evaluate_time_family;
    table[static_cast<std::size_t>(FunctionFamily::Financial)] = &evaluate_financial_family;
    table[static_cast<std::size_t>(FunctionFamily::FinancialAdditional)] =
        &evaluate_financial_additional_family;
    table[static_cast<std::size_t>(FunctionFamily::Securities)] =
        &securities::evaluate_securities_family;
    table[static_cast<std::size_t>(FunctionFamily::Dynamic)] = &dynamic::evaluate_lambda_family;
    table[static_cast<std::size_t>(FunctionFamily::DynamicArray)] = &evaluate_array_family_eager;
    table[static_cast<std::size_t>(FunctionFamily::Distribution)] =
        &distribution::evaluate_distribution_family;
    table[static_cast<std::size_t>(FunctionFamily::Statistical)] =
        &statistical::evaluate_statistical_family;
    table[static_cast<std::size_t>(FunctionFamily::StatisticalAdditional)] =
        &statistical::evaluate_statistical_additional_family;
    table[static_cast<std::size_t>(FunctionFamily::Regression)] = &evaluate_regression_family;
    return table;
}

constexpr std::array<FamilyEvaluator, function_family_count> family_evaluator_table =
    make_family_evaluators();

// The literal node that stands for one element of a lifted argument.
Expr element_literal(const EvalValue& value) {
    if (value.is_number()) return Expr(expr::NumberLiteral{value.as_number(), std::nullopt});
    if (value.is_text()) return Expr(expr::TextLiteral{value.as_text()});
    if (value.is_logical()) return Expr(expr::LogicalLiteral{value.as_logical()});
    if (value.is_error()) return Expr(expr::ErrorLiteral{value.as_error()});
    return Expr(expr::Omitted{});
}

ArrayArmOutcome evaluate_abs_over_arrays(const EvaluationContext& context,
                                         const EvaluationFrame& frame, std::uint8_t,
                                         std::span<const Expr> args) {
    return lift_over_arrays(context, frame, args, [&](std::span<const Expr> element_args) {
        return evaluate_math_family(context, frame, static_cast<std::uint8_t>(MathMember::Abs),
                                    element_args);
    });
}

ArrayArmOutcome evaluate_xlookup_over_arrays(const EvaluationContext& context,
                                             const EvaluationFrame& frame, std::uint8_t,
                                             std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(line, xlookup(context, frame, args));
    return array_without_decimals(std::move(line->values), line->rows, line->columns);
}

// BYCOL, BYROW, MAKEARRAY, REDUCE and SCAN by the helper mode of their rows.
ArrayArmOutcome evaluate_lambda_helper_over_arrays(const EvaluationContext& context,
                                                   const EvaluationFrame& frame, std::uint8_t mode,
                                                   std::span<const Expr> args) {
    return dynamic::apply_lambda_helper(context, frame, static_cast<dynamic::HelperMode>(mode),
                                        args);
}

ArrayArmOutcome evaluate_map_over_arrays(const EvaluationContext& context,
                                         const EvaluationFrame& frame, std::uint8_t,
                                         std::span<const Expr> args) {
    return dynamic::map_arrays(context, frame, args);
}

// The dynamic-array family; the rows carry their family index as the mode.
ArrayArmOutcome evaluate_array_family_over_arrays(const EvaluationContext& context,
                                                  const EvaluationFrame& frame, std::uint8_t index,
                                                  std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(result, evaluate_array_family(context, frame, index, args));
    return array_without_origins(std::move(*result));
}

// GROUPBY (mode 0) and PIVOTBY (mode 1) with their whole arrays.
ArrayArmOutcome evaluate_grouped_over_arrays(const EvaluationContext& context,
                                             const EvaluationFrame& frame, std::uint8_t mode,
                                             std::span<const Expr> args) {
    return grouped_array_aware(context, frame, mode, args);
}

// REGEXEXTRACT (mode 0) and TEXTSPLIT (mode 1) with their whole arrays.
ArrayArmOutcome evaluate_text_split_over_arrays(const EvaluationContext& context,
                                                const EvaluationFrame& frame, std::uint8_t mode,
                                                std::span<const Expr> args) {
    return choose_text_split_path(context, frame, mode, args);
}

// GROWTH, LINEST, LOGEST and TREND with their whole result; the rows carry their family
// index as the mode.
ArrayArmOutcome evaluate_regression_over_arrays(const EvaluationContext& context,
                                                const EvaluationFrame& frame, std::uint8_t index,
                                                std::span<const Expr> args) {
    return evaluate_regression_array_aware(context, frame, index, args);
}

constexpr std::array<ArrayArmEntry, no_array_arm> make_array_arm_entries() {
    std::array<ArrayArmEntry, no_array_arm> table{};
    table[0] = &evaluate_legacy_array_aware;
    table[1] = &evaluate_information_array;
    table[2] = &evaluate_abs_over_arrays;
    table[3] = &evaluate_lambda_helper_over_arrays;
    table[4] = &evaluate_map_over_arrays;
    table[5] = &evaluate_array_family_over_arrays;
    table[6] = &evaluate_regression_over_arrays;
    table[7] = &evaluate_text_split_over_arrays;
    table[8] = &evaluate_grouped_over_arrays;
    table[9] = &evaluate_xlookup_over_arrays;
    return table;
}

constexpr std::array<ArrayArmEntry, no_array_arm> array_arm_table = make_array_arm_entries();

}  // namespace

const std::array<FamilyEvaluator, function_family_count>& family_evaluators() {
    return family_evaluator_table;
}

const std::array<ArrayArmEntry, no_array_arm>& array_arm_entries() {
    return array_arm_table;
}

std::expected<ArrayValue, Kind> lift_over_arrays(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args,
    const std::function<EvalValue(std::span<const Expr>)>& evaluate_element) {
    std::vector<ArrayValue> arrays;
    arrays.reserve(args.size());
    std::uint64_t rows = 1, columns = 1;
    for (const Expr& arg : args) {
        GRIDMINT_TRY_BIND(array, evaluate_value(context, frame, arg));
        rows = std::max<std::uint64_t>(rows, array->rows);
        columns = std::max<std::uint64_t>(columns, array->columns);
        arrays.push_back(std::move(*array));
    }
    const auto& limits = context.options.limits;
    const std::uint64_t cells = rows * columns;  // each below 2^32: no overflow
    if (cells > limits.max_array_cells)
        return std::unexpected(resource_limit(CalculationLimitKind::ArrayCells));
    const std::uint64_t per_cell = std::max<std::uint64_t>(args.size(), 1);
    if (cells > std::numeric_limits<std::uint64_t>::max() / per_cell)
        return std::unexpected(Kind::Num);
    if (!charge_function_iterations(frame.work(), limits, cells * per_cell))
        return std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations));
    ArrayValue result;
    result.rows = static_cast<std::uint32_t>(rows);
    result.columns = static_cast<std::uint32_t>(columns);
    result.values.reserve(cells);
    std::vector<Expr> element_args(args.size(), Expr(expr::Omitted{}));
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < columns; ++c) {
            for (std::size_t i = 0; i < arrays.size(); ++i) {
                const ArrayValue& a = arrays[i];
                const std::uint64_t ar = a.rows == 1 ? 0 : r, ac = a.columns == 1 ? 0 : c;
                element_args[i] = ar < a.rows && ac < a.columns
                                      ? element_literal(a.values[ar * a.columns + ac])
                                      : Expr(expr::ErrorLiteral{Kind::NA});
            }
            result.values.push_back(evaluate_element(element_args));
        }
    }
    result.exacts.assign(result.values.size(), std::nullopt);
    return result;
}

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
        if (auto literal = default_literal(*value, prepared.nodes()))
            prepared.replace(i, std::move(*literal));
    }
    if (!row.max_args) return;
    while (prepared.nodes().size() < *row.max_args) {
        const DefaultValue* value =
            row.find_default(prepared.nodes().size(), OmittedSituation::Absent);
        if (value == nullptr) return;
        auto literal = default_literal(*value, prepared.nodes());
        if (!literal) return;
        prepared.append(std::move(*literal));
    }
}

std::optional<PreparedArguments> evaluate_call_arguments_by_kind(FunctionFamily family,
                                                                 std::uint8_t index,
                                                                 std::span<const Expr> args) {
    for (const FunctionDescriptor& row : builtin_functions()) {
        if (row.family != family || row.index != index) continue;
        if (!call_fits_row(row, args)) return std::nullopt;
        PreparedArguments prepared(args);
        prepare_call_arguments(row, prepared);
        return prepared;
    }
    return std::nullopt;
}

EvalResult propagate_fatal_argument_error(const EvaluationContext& context,
                                          const EvaluationFrame& frame, const EvaluatedValue& value,
                                          std::span<const Expr> args) {
    return finish_result(context, frame, apply_called_value(context, frame, value, args));
}

bool call_fits_row(const FunctionDescriptor& row, std::span<const Expr> args) {
    if (!accepts_argument_count(row, args.size())) return false;
    // Most calls have a handful of arguments: their view needs no allocation.
    constexpr std::size_t inline_arguments = 8;
    if (args.size() > inline_arguments)
        return arguments_fit_shape(row, scope::call_arguments(args));
    std::array<CallArgument, inline_arguments> view;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (const auto* name = args[i].get_if<expr::Name>())
            view[i] = {ArgumentForm::BareName, name->name};
        else if (args[i].is<expr::Omitted>())
            view[i] = {ArgumentForm::Omitted, {}};
    }
    return arguments_fit_shape(row, std::span<const CallArgument>(view.data(), args.size()));
}

std::optional<Kind> refused_sheet_span(const EvaluationContext& context,
                                       const EvaluationFrame& frame, const FunctionDescriptor& row,
                                       std::span<const Expr> args) {
    if (row.sheet_span_policy == SheetSpanPolicy::SpanAccepted) return std::nullopt;
    if (row.reference_semantics.tag == ReferenceSemanticsTag::ReferenceMetadata &&
        row.reference_semantics.kind <= 1)
        return std::nullopt;  // ISREF and ISFORMULA
    // Resolved from the syntax alone: calls met on the way are not evaluated here (the
    // family evaluates its arguments itself), and nothing is charged twice. The frame is
    // made for the first argument that needs resolving.
    std::optional<EvaluationFrame> structural;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Expr& n = without_parentheses(args[i]);
        // An operator resolves to no area list, as a literal does.
        if (is_plain_literal(n) || n.is<expr::Binary>() || n.is<expr::Unary>() || is_let_call(n))
            continue;
        // A reference naming no sheet range denotes one sheet or fails to resolve: it is
        // never refused, and its area list is not built to find that out.
        if (const auto* reference = n.get_if<expr::Reference>();
            reference != nullptr && !reference->last_sheet)
            continue;
        auto kind = row.argument_kind(i, args.size());
        if (kind == ArgumentKind::Lambda || kind == ArgumentKind::Deferred ||
            kind == ArgumentKind::Name)
            continue;
        if (!structural) {
            structural.emplace(frame);
            structural->resolve_calls = false;
            structural->charge_iterations = false;
        }
        auto list = resolve_sheet_span(context, *structural, n);
        if (!list || !*list) continue;
        for (const auto& area : **list) {
            if (!spans_sheets(area)) continue;
            switch (row.sheet_span_policy) {
                case SheetSpanPolicy::SpanRefError:
                    return Kind::Ref;
                case SheetSpanPolicy::SpanValueError:
                    return Kind::Value;
                default:
                    return Kind::Unsupported;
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

namespace {

// An argument whose form alone settles the dispatcher's checks: neither a bare name nor an
// omitted argument (the argument-form check tells them from the rest) and nothing that
// could denote a reference over several sheets without being evaluated (a literal, an
// operator, a call, or a reference naming no sheet range). Parentheses are left to the
// general path.
bool settled_by_form(const Expr& arg) {
    if (arg.is<expr::Omitted>()) return false;
    if (is_plain_literal(arg) || arg.is<expr::Binary>() || arg.is<expr::Unary>() ||
        arg.is<expr::Call>())
        return true;
    const auto* reference = arg.get_if<expr::Reference>();
    return reference != nullptr && !reference->last_sheet;
}

// What the checks of dispatch_resolved answer for a call of one row whose arguments are
// all settled by their form: this depends on the row and the argument count alone.
struct SettledCall {
    bool fits = false;       // the arity rule and the argument-form check pass
    bool unchanged = false;  // no default is filled in or appended
};

// Worked out from the first such call of each row and count and kept: a filled-down column
// calls the same few rows with the same counts millions of times.
SettledCall settled_call(const FunctionDescriptor& row, std::span<const Expr> args) {
    struct Slot {
        const FunctionDescriptor* row = nullptr;
        std::size_t count = 0;
        SettledCall answer;
    };
    constexpr std::size_t slot_count = 64;
    thread_local std::array<Slot, slot_count> slots;
    const auto hash =
        (reinterpret_cast<std::uintptr_t>(&row) / alignof(FunctionDescriptor)) * 31 + args.size();
    Slot& slot = slots[hash % slot_count];
    if (slot.row != &row || slot.count != args.size()) {
        SettledCall answer;
        answer.fits = call_fits_row(row, args);
        if (answer.fits) {
            PreparedArguments prepared(args);
            prepare_call_arguments(row, prepared);
            answer.unchanged =
                prepared.nodes().data() == args.data() && prepared.nodes().size() == args.size();
        }
        slot = {&row, args.size(), answer};
    }
    return slot.answer;
}

}  // namespace

EvalResult FunctionDispatcher::dispatch_builtin(const EvaluationContext& context,
                                                const EvaluationFrame& frame, std::string_view name,
                                                std::span<const Expr> args) const {
    return dispatch_resolved(context, frame, name, lookup_builtin_function(name), args);
}

EvalResult FunctionDispatcher::dispatch_resolved(const EvaluationContext& context,
                                                 const EvaluationFrame& frame, std::string_view,
                                                 const FunctionDescriptor* row,
                                                 std::span<const Expr> args) const {
    if (row == nullptr) return EvalResult::error(Kind::Unsupported);
    // A call whose arguments settle every check by their form (the common case) passes
    // them to the family as written: no sheet-range check can refuse such arguments.
    if (row->family != FunctionFamily::Dynamic && std::ranges::all_of(args, settled_by_form)) {
        const SettledCall settled = settled_call(*row, args);
        if (!settled.fits) return EvalResult::error(Kind::Value);
        if (settled.unchanged) {
            FamilyEvaluator evaluator =
                family_evaluator_table[static_cast<std::size_t>(row->family)];
            if (evaluator == nullptr) return EvalResult::error(Kind::Unsupported);
            return EvalResult::of(evaluator(context, frame, row->index, args));
        }
    }
    if (!call_fits_row(*row, args)) return EvalResult::error(Kind::Value);
    PreparedArguments prepared(args);
    prepare_call_arguments(*row, prepared);
    if (auto refused = refused_sheet_span(context, frame, *row, prepared.nodes()))
        return EvalResult::error(*refused);
    // LAMBDA and LET keep their whole result (a LET's exact decimal included).
    if (row->family == FunctionFamily::Dynamic && row->index == lambda_member.index)
        return finish_result(context, frame, dynamic::create_lambda(frame, prepared.nodes()));
    if (row->family == FunctionFamily::Dynamic && row->index == let_member.index)
        return finish_result(context, frame,
                             dynamic::evaluate_let(context, frame, prepared.nodes()));
    FamilyEvaluator evaluator = family_evaluator_table[static_cast<std::size_t>(row->family)];
    if (evaluator == nullptr) return EvalResult::error(Kind::Unsupported);
    return EvalResult::of(evaluator(context, frame, row->index, prepared.nodes()));
}

std::optional<std::expected<ArrayValue, Kind>> FunctionDispatcher::dispatch_builtin_array_aware(
    const EvaluationContext& context, const EvaluationFrame& frame, std::string_view name,
    std::span<const Expr> args) const {
    return dispatch_resolved_array_aware(context, frame, name, lookup_builtin_function(name), args);
}

std::optional<std::expected<ArrayValue, Kind>> FunctionDispatcher::dispatch_resolved_array_aware(
    const EvaluationContext& context, const EvaluationFrame& frame, std::string_view,
    const FunctionDescriptor* row, std::span<const Expr> args) const {
    // A refused call of a row without an array arm also declines: the eager path answers it.
    if (row == nullptr || row->array_arm >= no_array_arm) return std::nullopt;
    if (!call_fits_row(*row, args)) return std::unexpected(Kind::Value);
    // An arm not built yet declines as well: its rows are answered by the eager path.
    ArrayArmEntry entry = array_arm_table[row->array_arm];
    if (entry == nullptr) return std::nullopt;
    PreparedArguments prepared(args);
    prepare_call_arguments(*row, prepared);
    return entry(context, frame, row->array_mode, prepared.nodes());
}

EvalValue FunctionDispatcher::apply_builtin_callable(const EvaluationContext& context,
                                                     const EvaluationFrame& frame,
                                                     const FunctionDescriptor& row,
                                                     std::span<const EvaluatedValue> values) const {
    if (row.family == FunctionFamily::Aggregate && (row.index <= 5 || row.index == 7))
        return apply_callable_aggregate(context, frame, row.index, values);
    if (row.family == FunctionFamily::Grouped && row.index == 1)
        return apply_grouped_callable(context, frame, values);
    throw std::logic_error("BuiltinCallable descriptor must use a callable evaluator");
}

const FunctionDispatcher& builtin_dispatcher() {
    static const FunctionDispatcher dispatcher;
    return dispatcher;
}

}  // namespace gridmint::calculation::functions
