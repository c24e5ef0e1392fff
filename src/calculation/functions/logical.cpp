/*
 * Evaluates the logical worksheet functions and hands out their descriptor rows. NOT receives its
 * value ready evaluated, while IFNA, IFS and SWITCH pull their arguments one by one through an
 * ArgumentView, so an untaken branch costs nothing and its errors stay unseen. OR and XOR share
 * one evaluator that walks the argument expressions, counts the true values and decides at the
 * end.
 */
#include "calculation/functions/logical.hpp"

#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// The value, unless it is #N/A: then the fallback.
EvalValue if_not_available(ArgumentView& a) {
    GRIDMINT_ARG(value, a.scalar(0));
    // Only #N/A selects the fallback; any other error is returned as it is.
    if (value->is_error() && value->as_error() == Kind::NA) {
        GRIDMINT_ARG(fallback, a.scalar(1));
        return *fallback;
    }
    return *value;
}

// The value after the first true condition; conditions after it are never read.
EvalValue first_true_condition(ArgumentView& a) {
    // Conditions sit at even positions, each with its value right after it. The row's step of two
    // keeps i + 1 inside the arguments.
    for (std::size_t i = 0; i < a.size(); i += 2) {
        GRIDMINT_ARG(condition, a.logical(i));
        if (*condition) {
            GRIDMINT_ARG(value, a.scalar(i + 1));
            return *value;
        }
    }
    return EvalValue::error(Kind::NA);
}

// The subject compared with each case in turn; an even count ends with a default.
EvalValue switch_cases(ArgumentView& a) {
    // The subject takes one position, so 4 arguments are a subject, one pair and a default, while
    // 5 are a subject and two pairs.
    const bool has_default = a.size() % 2 == 0;
    GRIDMINT_ARG(subject, a.scalar(0));
    // An error as the subject ends the call before a case is read.
    if (subject->is_error()) return *subject;
    const std::size_t pairs = (a.size() - 1) / 2;
    for (std::size_t k = 0; k < pairs; ++k) {
        GRIDMINT_ARG(candidate, a.scalar(1 + 2 * k));
        auto order = runtime::compare_values(*subject, *candidate);
        // A case that can't be compared with the subject stops the search, even if a later case
        // would be equal.
        if (!order) return EvalValue::error(order.error());
        if (*order == 0) {
            GRIDMINT_ARG(value, a.scalar(2 + 2 * k));
            return *value;
        }
    }
    if (has_default) {
        GRIDMINT_ARG(value, a.scalar(a.size() - 1));
        return *value;
    }
    // Reached with an odd argument count and no equal case.
    return EvalValue::error(Kind::NA);
}

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    row("TRUE", arity(0), {}, eager([](const Values&) { return EvalValue::logical(true); })),
    row("FALSE", arity(0), {}, eager([](const Values&) { return EvalValue::logical(false); })),
    row("NOT", arity(1), {logical()}, eager([](const Values& v) {
            return EvalValue::logical(!v.logical(0));
        })),
    row("OR", arity(1, 255), uniform(collected()), nodes(with_mode<evaluate_or_xor, false>)),
    row("XOR", arity(1, 254), uniform(collected()), nodes(with_mode<evaluate_or_xor, true>)),
    row("IFNA", arity(2), {deferred(), deferred()}, lazy(if_not_available)),
    row("IFS", arity(2, 255).in_steps_of(2), repeating({}, {logical(), deferred()}),
        lazy(first_true_condition)),
    row("SWITCH", arity(3, 254), repeating({scalar()}, {scalar(), deferred()}, {deferred()}),
        lazy(switch_cases)),
};
// clang-format on

}  // namespace

EvalValue evaluate_or_xor(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const Expr> args, bool exclusive) {
    std::uint64_t considered = 0;
    std::uint64_t true_count = 0;
    std::optional<Kind> failure;
    auto walked = for_each_collected_value(
        context, frame, args,
        [&](const EvalValue& v, const std::optional<Decimal>&, bool indirect) {
            switch (v.kind()) {
                case EvalValueKind::Blank:
                    // A blank given directly counts as a false value; one found in a reference or
                    // array doesn't count.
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
                        // Returning false ends the walk, and the error kept here is reported after
                        // it.
                        failure = Kind::Value;
                        return false;
                    }
                    ++considered;
                    if (*logical) ++true_count;
                    return true;
                }
                case EvalValueKind::Logical:
                    // Counted without consulting `indirect`, unlike blanks and texts.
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
    // An error of the walk itself comes before one kept by the callback.
    if (!walked) return EvalValue::error(walked.error());
    if (failure) return EvalValue::error(*failure);
    // With nothing counted there is no truth value to give, as when the arguments hold only
    // ignored texts.
    if (considered == 0) return EvalValue::error(Kind::Value);
    // XOR is true for an odd number of true values: three give TRUE, two give FALSE.
    return EvalValue::logical(exclusive ? true_count % 2 == 1 : true_count != 0);
}

std::span<const FunctionDescriptor> logical_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
