/*
 * Finds the yield at which discounted cash flows, less accrued interest, equal a given price.
 * solve_yield runs Newton's method first and hands over to bracket_and_bisect when a step is
 * unusable or would leave the allowed range. Both evaluate through one CountedObjective, so the
 * fallback gets just the evaluations Newton left over. A yield is returned when the price
 * difference is within the tolerance; running out of evaluations gives "#NUM!".
 */
#include "calculation/functions/securities/yield_solver.hpp"

#include <algorithm>
#include <cmath>

#include "base/propagate.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions::securities {

namespace {

using Kind = CalculationErrorKind;

// Slopes smaller than this would make value / derivative too large to be a useful step.
constexpr double flat_derivative = 1e-14;
// The search starts slightly above the lower limit, because at the limit itself 1 + y / f is 0 and
// discounting breaks down.
constexpr double bracket_offset = 1e-9;
constexpr int max_bracket_adjustments = 64;

struct ObjectiveValue {
    double value;
    double derivative;
};

// Evaluates the objective, counting every evaluation against the settings' cap and
// charging the cash flows against the function-iteration budget.
class CountedObjective {
public:
    // Keeps references and copies nothing, so the four arguments must outlive the object.
    CountedObjective(const EvaluationContext& context, const EvaluationFrame& frame,
                     const YieldSolverSettings& settings, const YieldObjective& objective)
        : context_(context), frame_(frame), settings_(settings), objective_(objective) {}

    bool exhausted() const { return evaluations_ >= settings_.max_evaluations; }

    std::expected<ObjectiveValue, Kind> operator()(double y) {
        if (exhausted()) return std::unexpected(Kind::Num);
        if (frame_.cancellation()) return std::unexpected(iteration_limit_error);
        // The cost of an evaluation is its number of cash flows, paid before the work is done; an
        // empty schedule still costs 1.
        const std::uint64_t units = std::max<std::uint64_t>(objective_.flows.size(), 1);
        if (!charge_function_iterations(frame_.work(), context_.options.limits, units))
            return std::unexpected(iteration_limit_error);
        ++evaluations_;
        const double f = objective_.coupons_per_year;
        GRIDMINT_TRY_BIND(sums, discount_cash_flows(objective_.flows, frame_, f, y));
        // The second member is the exact slope of the first with respect to y. For one flow of 103
        // at time 1, y 0.06 and f 2, weighted is 100 and the slope -100 / 2.06, about -48.5.
        return ObjectiveValue{sums->present_value - objective_.accrued - objective_.price,
                              -sums->weighted / (f * (y / f + 1))};
    }

private:
    const EvaluationContext& context_;
    const EvaluationFrame& frame_;
    const YieldSolverSettings& settings_;
    const YieldObjective& objective_;
    std::uint64_t evaluations_ = 0;
};

// Brackets a sign change above `lower` and bisects it; `x` is where Newton's method stopped.
std::expected<double, Kind> bracket_and_bisect(CountedObjective& g, double lower, double x,
                                               double tolerance) {
    double lo = lower + bracket_offset;
    GRIDMINT_TRY_BIND(at_lo, g(lo));
    double g_lo = at_lo->value;
    // Newton's last point is reused as the upper end when it lies above lo; otherwise the bracket
    // starts one unit wide.
    double hi = std::isfinite(x) && x > lo ? x : lo + 1;
    GRIDMINT_TRY_BIND(at_hi, g(hi));
    double g_hi = at_hi->value;
    for (int adjustments = 0; adjustments < max_bracket_adjustments; ++adjustments) {
        std::expected<ObjectiveValue, Kind> moved;
        if (!std::isfinite(g_lo)) {
            lo = lower + (lo - lower) * 0.5;
            moved = g(lo);
            if (!moved) return std::unexpected(moved.error());
            g_lo = moved->value;
        } else if (!std::isfinite(g_hi)) {
            hi = (lo + hi) / 2;
            moved = g(hi);
            if (!moved) return std::unexpected(moved.error());
            g_hi = moved->value;
        } else if (g_lo * g_hi > 0) {
            // Equal signs mean no root is enclosed yet, so the distance from the lower limit
            // doubles: with lower -2, hi goes from 1 to 4 to 10. Each move spends one evaluation.
            hi = lower + 2 * (hi - lower);
            moved = g(hi);
            if (!moved) return std::unexpected(moved.error());
            g_hi = moved->value;
        } else {
            break;
        }
    }
    // The loop can also end by using up its adjustments, so the signs are tested again.
    if (std::isfinite(g_lo) && std::isfinite(g_hi) && g_lo * g_hi > 0)
        return std::unexpected(Kind::Num);
    while (!g.exhausted()) {
        const double mid = (lo + hi) / 2;
        GRIDMINT_TRY_BIND(at_mid, g(mid));
        const double g_mid = at_mid->value;
        if (!std::isfinite(g_mid)) return std::unexpected(Kind::Num);
        if (std::abs(g_mid) <= tolerance) return mid;
        // Comparing with g_lo alone is enough to choose the half, which is why g_hi is not updated
        // when hi moves.
        if (g_lo * g_mid > 0) {
            lo = mid;
            g_lo = g_mid;
        } else {
            hi = mid;
        }
    }
    return std::unexpected(Kind::Num);
}

}  // namespace

YieldSolverSettings yield_solver_settings(FinancialSolverSemantics semantics) {
    switch (semantics) {
        case FinancialSolverSemantics::ExtendedSearch:
            return {1000, 0.1, 1e-12};
        case FinancialSolverSemantics::ExcelIterationBudget:
            break;
    }
    // Also serves any value the switch does not name.
    return {100, 0.1, 1e-7};
}

std::expected<double, Kind> solve_yield(const EvaluationContext& context,
                                        const EvaluationFrame& frame, double lower,
                                        const YieldSolverSettings& settings,
                                        const YieldObjective& objective) {
    if (settings.max_evaluations == 0) return std::unexpected(Kind::Num);
    CountedObjective g(context, frame, settings, objective);
    const double tolerance = settings.tolerance;
    // A guess at or below the limit could not be discounted, so the search then begins one unit
    // above it.
    double x = settings.initial_guess > lower ? settings.initial_guess : lower + 1;
    while (!g.exhausted()) {
        GRIDMINT_TRY_BIND(at_x, g(x));
        const auto [value, derivative] = *at_x;
        if (std::abs(value) <= tolerance) return x;
        if (!std::isfinite(value) || !std::isfinite(derivative) ||
            std::abs(derivative) < flat_derivative)
            return bracket_and_bisect(g, lower, x, tolerance);
        // One flow of 103 at time 1 with f 1, price 100 and no accrued interest gives value -6.364
        // and slope -85.12 at 0.1, so next is about 0.0252, near the root 0.03.
        const double next = x - value / derivative;
        if (!std::isfinite(next) || next <= lower)
            return bracket_and_bisect(g, lower, x, tolerance);
        // A tiny step alone does not prove a root; next is accepted only if its own price
        // difference is within the tolerance, otherwise the iteration goes on from it.
        if (std::abs(next - x) <= tolerance) {
            GRIDMINT_TRY_BIND(at_next, g(next));
            if (std::abs(at_next->value) <= tolerance) return next;
        }
        x = next;
    }
    return std::unexpected(Kind::Num);
}

}  // namespace gridmint::calculation::functions::securities
