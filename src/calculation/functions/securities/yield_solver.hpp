#pragma once

// The root finder of YIELD and ODDFYIELD: the yield y at which a bond's discounted cash
// flows, less its accrued amount and its price, are zero. A guarded Newton iteration with
// a bracketing fallback, under an objective-evaluation cap chosen by the financial solver
// option; every objective evaluation is charged as one function iteration per cash flow.

#include <cstdint>
#include <expected>
#include <span>

#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/securities/odd_period.hpp"

namespace gridmint::calculation::functions::securities {

struct YieldSolverSettings {
    std::uint64_t max_evaluations;
    double initial_guess;
    double tolerance;
};

YieldSolverSettings yield_solver_settings(FinancialSolverSemantics semantics);

// g(y) = PV(y) - accrued - price over the cash flows, discounted with f coupons a year.
struct YieldObjective {
    std::span<const CashFlowPoint> flows;
    double coupons_per_year;
    double accrued;
    double price;
};

// The yield above `lower` (where the discount factor 1 + y / f reaches 0) that zeroes the
// objective, under the settings of the context's financial solver option. "#NUM!" when the
// evaluations run out, no bracket is found or the objective is not finite while
// bisecting; the function-iteration limit error when the budget is spent or the
// calculation is cancelled.
std::expected<double, CalculationErrorKind> solve_yield(const EvaluationContext& context,
                                                        const EvaluationFrame& frame, double lower,
                                                        const YieldSolverSettings& settings,
                                                        const YieldObjective& objective);

}  // namespace gridmint::calculation::functions::securities
