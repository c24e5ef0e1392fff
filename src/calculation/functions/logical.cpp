#include "calculation/functions/logical.hpp"

#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

EvalValue scalar_of(const EvaluationContext& context, const EvaluationFrame& frame,
                    const Expr& node) {
    return evaluate_scalar_value(context, frame, node);
}

EvalValue constant(std::span<const Expr> args, bool value) {
    if (!args.empty()) return EvalValue::error(Kind::Value);
    return EvalValue::logical(value);
}

EvalValue negation(const EvaluationContext& context, const EvaluationFrame& frame,
                   std::span<const Expr> args) {
    if (args.size() != 1) return EvalValue::error(Kind::Value);
    auto logical = runtime::coerce_to_logical(scalar_of(context, frame, args[0]));
    if (!logical) return EvalValue::error(logical.error());
    return EvalValue::logical(!*logical);
}

EvalValue if_not_available(const EvaluationContext& context, const EvaluationFrame& frame,
                           std::span<const Expr> args) {
    if (args.size() != 2) return EvalValue::error(Kind::Value);
    EvalValue value = scalar_of(context, frame, args[0]);
    if (value.is_error() && value.as_error() == Kind::NA) return scalar_of(context, frame, args[1]);
    return value;
}

EvalValue first_true_condition(const EvaluationContext& context, const EvaluationFrame& frame,
                               std::span<const Expr> args) {
    if (args.size() < 2 || args.size() % 2 != 0) return EvalValue::error(Kind::Value);
    for (std::size_t i = 0; i < args.size(); i += 2) {
        auto condition = runtime::coerce_to_logical(scalar_of(context, frame, args[i]));
        if (!condition) return EvalValue::error(condition.error());
        if (*condition) return scalar_of(context, frame, args[i + 1]);
    }
    return EvalValue::error(Kind::NA);
}

EvalValue switch_cases(const EvaluationContext& context, const EvaluationFrame& frame,
                       std::span<const Expr> args) {
    if (args.size() < 3) return EvalValue::error(Kind::Value);
    const bool has_default = args.size() % 2 == 0;
    EvalValue subject = scalar_of(context, frame, args[0]);
    if (subject.is_error()) return subject;
    const std::size_t pairs = (args.size() - 1) / 2;
    for (std::size_t k = 0; k < pairs; ++k) {
        EvalValue candidate = scalar_of(context, frame, args[1 + 2 * k]);
        auto order = runtime::compare_values(subject, candidate);
        if (!order) return EvalValue::error(order.error());
        if (*order == 0) return scalar_of(context, frame, args[2 + 2 * k]);
    }
    if (has_default) return scalar_of(context, frame, args.back());
    return EvalValue::error(Kind::NA);
}

}  // namespace

EvalValue evaluate_or_xor(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const Expr> args, bool exclusive) {
    const std::size_t most = exclusive ? 254 : 255;
    if (args.empty() || args.size() > most) return EvalValue::error(Kind::Value);
    std::uint64_t considered = 0;
    std::uint64_t true_count = 0;
    std::optional<Kind> failure;
    auto walked = for_each_collected_value(
        context, frame, args,
        [&](const EvalValue& v, const std::optional<Decimal>&, bool indirect) {
            switch (v.kind()) {
                case EvalValueKind::Blank:
                    if (!indirect) ++considered;
                    return true;
                case EvalValueKind::Number:
                    ++considered;
                    if (v.as_number() != 0) ++true_count;  // NaN counts as true
                    return true;
                case EvalValueKind::Text: {
                    if (indirect) return true;
                    auto logical = runtime::coerce_to_logical(v);
                    if (!logical) {
                        failure = Kind::Value;
                        return false;
                    }
                    ++considered;
                    if (*logical) ++true_count;
                    return true;
                }
                case EvalValueKind::Logical:
                    ++considered;
                    if (v.as_logical()) ++true_count;
                    return true;
                case EvalValueKind::Error:
                    failure = v.as_error();
                    return false;
            }
            return true;
        },
        false);
    if (!walked) return EvalValue::error(walked.error());
    if (failure) return EvalValue::error(*failure);
    if (considered == 0) return EvalValue::error(Kind::Value);
    return EvalValue::logical(exclusive ? true_count % 2 == 1 : true_count != 0);
}

EvalValue evaluate_logical_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                  std::uint8_t index, std::span<const Expr> args) {
    switch (index) {
        case 0:
            return constant(args, true);
        case 1:
            return constant(args, false);
        case 2:
            return negation(context, frame, args);
        case 3:
            return evaluate_or_xor(context, frame, args, false);
        case 4:
            return evaluate_or_xor(context, frame, args, true);
        case 5:
            return if_not_available(context, frame, args);
        case 6:
            return first_true_condition(context, frame, args);
        case 7:
            return switch_cases(context, frame, args);
        default:
            return EvalValue::error(Kind::Unsupported);
    }
}

}  // namespace gridmint::calculation::functions
