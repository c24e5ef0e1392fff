#include "calculation/functions/dispatch.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/decimal.hpp"
#include "calculation/functions/aggregate.hpp"
#include "calculation/functions/call_check.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/legacy.hpp"
#include "calculation/functions/math.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/scope.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

bool is_let_call(const Expr& n) {
    const auto* call = std::get_if<expr::Call>(&n.node);
    return call != nullptr && builtin_role_of(call->name) == BuiltinRole::Let;
}

bool spans_sheets(const runtime::ReferenceArea& area) {
    const auto* span = std::get_if<runtime::SpanArea>(&area);
    return span != nullptr && span->sheets.first != span->sheets.last;
}

}  // namespace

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
    // kernel evaluates its arguments itself), and nothing is charged twice. The frame is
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

// Whether a call of `argc` arguments that are all settled by their form passes the arity
// rule and the argument-form check: every position has a kind, and none is a name (which
// only a bare name fits). This depends on the row and the count alone.
bool settled_call_fits(const FunctionDescriptor& row, std::size_t argc) {
    if (!accepts_argument_count(row, argc)) return false;
    for (std::size_t i = 0; i < argc; ++i) {
        const std::optional<ArgumentKind> kind = row.argument_kind(i, argc);
        if (!kind || *kind == ArgumentKind::Name) return false;
    }
    return true;
}

// settled_call_fits for a row of the catalog, from a table of the counts below 64 made once:
// every call whose arguments settle by their form asks it.
bool settled_call_fits_row(const FunctionDescriptor& row, std::size_t argc) {
    struct FittingCounts {
        std::uintptr_t first = 0;
        std::uintptr_t end = 0;
        std::vector<std::uint64_t> counts;  // per row, a bit per count
    };
    static const FittingCounts table = [] {
        const std::span<const FunctionDescriptor> rows = builtin_functions();
        FittingCounts made{reinterpret_cast<std::uintptr_t>(rows.data()),
                           reinterpret_cast<std::uintptr_t>(rows.data() + rows.size()),
                           std::vector<std::uint64_t>(rows.size(), 0)};
        for (std::size_t r = 0; r < rows.size(); ++r)
            for (std::size_t count = 0; count < 64; ++count)
                if (settled_call_fits(rows[r], count)) made.counts[r] |= std::uint64_t{1} << count;
        return made;
    }();
    const auto at = reinterpret_cast<std::uintptr_t>(&row);
    if (argc >= 64 || at < table.first || at >= table.end) return settled_call_fits(row, argc);
    return (table.counts[(at - table.first) / sizeof(FunctionDescriptor)] >> argc & 1) != 0;
}

// The commonest calls of filled-down formulas, answered where a scalar is wanted without
// the argument view, the preparation of the argument nodes and the collection's walk, once
// their arguments have settled every check by their form. A direct call answers none to
// leave the call to its row's kernel. A row takes a direct call only while no parameter of
// it is a name, so that the argument count alone settles its argument-form check.
using DirectCall = std::optional<EvalValue> (*)(const EvaluationContext& context,
                                                const EvaluationFrame& frame,
                                                const FunctionDescriptor& row,
                                                std::span<const Expr> args);

struct DirectRow {
    std::string_view name;
    DirectCall call;
};

constexpr std::array<DirectRow, 2> direct_rows = {{
    {"IF", if_of_settled_arguments},
    {"SUM", sum_of_settled_arguments},
}};

DirectCall direct_call_of(const FunctionDescriptor& row) {
    static const std::array<const FunctionDescriptor*, direct_rows.size()> rows = [] {
        std::array<const FunctionDescriptor*, direct_rows.size()> found{};
        for (std::size_t i = 0; i < direct_rows.size(); ++i) {
            const FunctionDescriptor* candidate = lookup_builtin_function(direct_rows[i].name);
            // Past the row's largest count both refuse the call.
            bool count_settles = candidate != nullptr && candidate->max_args.has_value();
            const std::size_t last = count_settles ? *candidate->max_args : 0;
            for (std::size_t argc = 0; count_settles && argc <= last; ++argc)
                count_settles =
                    settled_call_fits(*candidate, argc) == accepts_argument_count(*candidate, argc);
            found[i] = count_settles ? candidate : nullptr;
        }
        return found;
    }();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i] == &row) return direct_rows[i].call;
    return nullptr;
}

// LET, LAMBDA and the built-ins that take a LAMBDA, which the checks always look at whole.
bool opens_scope(const FunctionDescriptor& row) {
    return takes_or_makes_lambdas(row.builtin_role());
}

}  // namespace

bool has_direct_call(const FunctionDescriptor& row) {
    return !opens_scope(row) && direct_call_of(row) != nullptr;
}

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
    // A call whose arguments settle every check by their form (the common case) needs no
    // sheet-range check: no such argument can be refused.
    if (!opens_scope(*row) && std::ranges::all_of(args, settled_by_form)) {
        if (const DirectCall direct = direct_call_of(*row)) {
            if (!accepts_argument_count(*row, args.size())) return EvalResult::error(Kind::Value);
            if (auto value = direct(context, frame, *row, args))
                return EvalResult::of(std::move(*value));
            return EvalResult::of(call_row_for_scalar(context, frame, *row, args));
        }
        if (!settled_call_fits_row(*row, args.size())) return EvalResult::error(Kind::Value);
        return EvalResult::of(call_row_for_scalar(context, frame, *row, args));
    }
    if (!call_fits_row(*row, args)) return EvalResult::error(Kind::Value);
    PreparedArguments prepared(args);
    prepare_call_arguments(*row, prepared);
    if (auto refused = refused_sheet_span(context, frame, *row, prepared.nodes()))
        return EvalResult::error(*refused);
    // LAMBDA and LET keep their whole result (a LET's exact decimal included).
    if (row->builtin_role() == BuiltinRole::Lambda)
        return finish_result(context, frame, dynamic::create_lambda(frame, prepared.nodes()));
    if (row->builtin_role() == BuiltinRole::Let)
        return finish_result(context, frame,
                             dynamic::evaluate_let(context, frame, prepared.nodes()));
    // The row reads its defaults itself.
    return EvalResult::of(call_row_for_scalar(context, frame, *row, args));
}

std::optional<std::expected<ArrayValue, Kind>> FunctionDispatcher::dispatch_builtin_array_aware(
    const EvaluationContext& context, const EvaluationFrame& frame, std::string_view name,
    std::span<const Expr> args) const {
    return dispatch_resolved_array_aware(context, frame, name, lookup_builtin_function(name), args);
}

std::optional<std::expected<ArrayValue, Kind>> FunctionDispatcher::dispatch_resolved_array_aware(
    const EvaluationContext& context, const EvaluationFrame& frame, std::string_view,
    const FunctionDescriptor* row, std::span<const Expr> args) const {
    if (row == nullptr) return std::nullopt;
    if (row->array_kernel) {
        if (!call_fits_row(*row, args)) return std::unexpected(Kind::Value);
        PreparedArguments prepared(args);
        prepare_call_arguments(*row, prepared);
        return row->array_kernel(context, frame, prepared.nodes());
    }
    // A row without a scalar parameter has nothing to lift: the eager path answers.
    if (!row->parameters.any_scalar() || !(row->kernel.eager || row->kernel.lazy))
        return std::nullopt;
    if (!call_fits_row(*row, args)) return std::unexpected(Kind::Value);
    if (auto refused = refused_sheet_span(context, frame, *row, args))
        return std::unexpected(*refused);
    return call_row_for_array(context, frame, *row, args);
}

EvalValue FunctionDispatcher::apply_builtin_callable(const EvaluationContext& context,
                                                     const EvaluationFrame& frame,
                                                     const FunctionDescriptor& row,
                                                     std::span<const EvaluatedValue> values) const {
    if (row.callable_kernel != nullptr)
        return row.callable_kernel(context, frame, CallableValues{values});
    throw std::logic_error("BuiltinCallable descriptor must use a callable evaluator");
}

const FunctionDispatcher& builtin_dispatcher() {
    static const FunctionDispatcher dispatcher;
    return dispatcher;
}

}  // namespace gridmint::calculation::functions
