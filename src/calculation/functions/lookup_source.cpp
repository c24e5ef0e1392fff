/*
 * Sorts one argument into a lookup source in two steps: a written reference is resolved to its
 * area, and anything else is evaluated once and sorted by the kind of result. Each source returned
 * has either an area or a non-null array, which LookupSource relies on when it dereferences the
 * array.
 */
#include "calculation/functions/lookup_source.hpp"

#include <utility>
#include <variant>

#include "base/propagate.hpp"

namespace gridmint::calculation::functions {

std::expected<LookupSource, CalculationErrorKind> lookup_source(const EvaluationContext& context,
                                                                const EvaluationFrame& frame,
                                                                const Expr& node) {
    using Kind = CalculationErrorKind;
    // Stripped first, so that (A1:A9) still counts as a reference.
    const Expr& n = without_parentheses(node);
    if (n.is<expr::Reference>() || n.is<expr::ImplicitIntersection>()) {
        GRIDMINT_TRY_BIND(area, evaluate_reference(context, frame, n));
        return LookupSource{*area, nullptr};
    }
    EvaluatedValue value = evaluate_call(context, frame, n);
    if (auto* list = std::get_if<runtime::ReferenceList>(&value)) {
        auto area = runtime::single_reference_area(std::move(*list));
        // Ref is kept, and any other failure becomes Value.
        if (!area) return std::unexpected(area.error() == Kind::Ref ? Kind::Ref : Kind::Value);
        return LookupSource{*area, nullptr};
    }
    if (auto* array = std::get_if<std::shared_ptr<const ArrayValue>>(&value)) {
        // Refused here, so at() has an element to index.
        if ((*array)->values.empty()) return std::unexpected(Kind::Value);
        return LookupSource{std::nullopt, std::move(*array)};
    }
    if (auto* scalar = std::get_if<EvalResult>(&value)) {
        if (scalar->value.is_error()) return std::unexpected(scalar->value.as_error());
        return LookupSource{std::nullopt,
                            std::make_shared<ArrayValue>(ArrayValue::single(std::move(*scalar)))};
    }
    return std::unexpected(Kind::Value);
}

}  // namespace gridmint::calculation::functions
