// The gamma and beta distribution members. The beta members place x inside [A, B]
// through `beta_interval_position`, which rescales the bounds when B - A overflows.

#include <algorithm>
#include <cmath>

#include "calculation/functions/distribution/distribution_members.hpp"
#include "calculation/functions/distribution/quantile_solver.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions::distribution {

namespace {

// Where x lies in [A, B]: the fraction t, the logarithms of t and of 1 - t, and the interval's
// width. The width can be infinite while ln_width stays finite, so code that divides by it has to
// test it first.
struct IntervalPosition {
    double t, ln_t, ln_1mt, ln_width, width;
    bool at_lower, at_upper;
};

// Callers make sure that lower < upper, which keeps the width above 0. An x equal to a bound is
// accepted and flagged, since the density needs separate handling there.
std::expected<IntervalPosition, Kind> beta_interval_position(double x, double lower, double upper) {
    if (x < lower || x > upper) return std::unexpected(Kind::Num);
    IntervalPosition out{};
    out.at_lower = x == lower;
    out.at_upper = x == upper;
    const double w = upper - lower;
    out.width = w;
    if (std::isfinite(w)) {
        out.t = (x - lower) / w;
        // Measured from the upper bound rather than as 1 - t, so that an x close to the upper
        // bound keeps its digits.
        const double complement = (upper - x) / w;
        out.ln_t = std::log(out.t);
        out.ln_1mt = std::log(complement);
        out.ln_width = std::log(w);
    } else {
        // Dividing by the larger bound brings both into [-1, 1]. For bounds -1e308 and 1e308 with
        // x = 0, ws is 2, t is 0.5 and ln_width is ln(1e308) + ln 2, about 709.89.
        const double s = std::max(std::fabs(lower), std::fabs(upper));
        const double a = lower / s, b = upper / s, xs = x / s;
        const double ws = b - a;
        out.t = (xs - a) / ws;
        out.ln_t = std::log(xs - a) - std::log(ws);
        out.ln_1mt = std::log(b - xs) - std::log(ws);
        out.ln_width = std::log(s) + std::log(ws);
    }
    return out;
}

KernelResult beta_density(double alpha, double beta, const IntervalPosition& at) {
    // The density at a bound, where near is the shape belonging to that bound. It is infinite for
    // near < 1, 0 for near > 1 and far / width for near == 1: alpha = 1 and beta = 3 on [2, 6]
    // give 0.75 at x = 2. The general formula would multiply 0 by minus infinity there and yield
    // NaN.
    auto edge = [&](double near, double far) -> KernelResult {
        if (near < 1) return std::unexpected(Kind::Num);
        if (near > 1) return 0.0;
        if (std::isfinite(at.width)) return far / at.width;
        return std::exp(std::log(far) - at.ln_width);
    };
    if (at.at_lower) return edge(alpha, beta);
    if (at.at_upper) return edge(beta, alpha);
    auto lb = ln_beta(alpha, beta);
    if (!lb) return lb;
    return std::exp((alpha - 1) * at.ln_t + (beta - 1) * at.ln_1mt - *lb - at.ln_width);
}

// The shape parameters alpha and beta of both distributions must be positive.
bool valid_shape(double alpha, double beta) {
    // The gamma members use this too, with their scale in the second place. NaN fails both
    // comparisons.
    return alpha > 0 && beta > 0;
}

}  // namespace

KernelResult gamma_density(double x, double alpha, double beta) {
    if (x == 0) {
        if (alpha < 1) return std::unexpected(Kind::Num);
        return alpha == 1 ? 1 / beta : 0.0;
    }
    // t is ln(x / beta) without forming the quotient. Past the overflow limit of exp, the factor
    // e^-(x / beta) has driven the density to 0.
    const double t = std::log(x) - std::log(beta);
    if (t > exp_overflow_log) return 0.0;
    auto lg = ln_gamma(alpha);
    if (!lg) return lg;
    // For x = 3, alpha = 2 and beta = 3, t is 0 and the sum is -1 - ln 3, so the density is about
    // 0.1226.
    return std::exp((alpha - 1) * t - std::exp(t) - *lg - std::log(beta));
}

EvalValue gamma_dist(const Values& v) {
    const double x = v[0], alpha = v[1], beta = v[2];
    if (!(x >= 0) || !valid_shape(alpha, beta)) return error(Kind::Num);
    if (!v.logical(3)) return kernel_value(gamma_density(x, alpha, beta));
    // ln 0 is minus infinity, which incomplete_gamma refuses, so the cumulative value at 0 is
    // given here. The density branch above deals with x = 0 itself.
    if (x == 0) return EvalValue::number(0);
    return kernel_value(incomplete_gamma(IterationBudget{v.context(), v.frame()}, alpha,
                                         std::log(x) - std::log(beta)));
}

EvalValue gamma_inv(const Values& args) {
    const double p = args[0], alpha = args[1], beta = args[2];
    if (!(p >= 0 && p <= 1) || !valid_shape(alpha, beta)) return error(Kind::Num);
    if (p == 0) return EvalValue::number(0);
    if (p == 1) return error(Kind::Num);  // the quantile is infinite
    const IterationBudget budget{args.context(), args.frame()};
    // Solved for scale 1, starting from a guess based on alpha; the scale is multiplied in at the
    // end.
    auto x = solve_quantile(
        budget, p,
        [&budget, alpha](double v) { return incomplete_gamma_for_inverse(budget, alpha, v); },
        QuantileGuess{alpha});
    if (!x) return error(quantile_failure(x.error()));
    return finite_or_num(beta * *x);
}

EvalValue beta_dist(const Values& v) {
    // The cumulative flag sits at index 3 in this row, so the bounds follow at 4 and 5. In
    // betadist, which has no flag, they are at 3 and 4.
    const double x = v[0], alpha = v[1], beta = v[2], lower = v[4], upper = v[5];
    if (!valid_shape(alpha, beta) || !(lower < upper)) return error(Kind::Num);
    auto at = beta_interval_position(x, lower, upper);
    if (!at) return error(at.error());
    if (v.logical(3))
        return kernel_value(regularized_incomplete_beta(IterationBudget{v.context(), v.frame()},
                                                        alpha, beta, at->t));
    return kernel_value(beta_density(alpha, beta, *at));
}

// The cumulative form without a flag. It needs just the fraction t, since the probability does not
// depend on the interval's width.
EvalValue betadist(const Values& v) {
    const double x = v[0], alpha = v[1], beta = v[2], lower = v[3], upper = v[4];
    if (!valid_shape(alpha, beta) || !(lower < upper)) return error(Kind::Num);
    auto at = beta_interval_position(x, lower, upper);
    if (!at) return error(at.error());
    return kernel_value(
        regularized_incomplete_beta(IterationBudget{v.context(), v.frame()}, alpha, beta, at->t));
}

EvalValue beta_inv(const Values& args) {
    const double p = args[0], alpha = args[1], beta = args[2], lower = args[3], upper = args[4];
    // Both ends are open: the quantile of probability 1 is refused like that of 0.
    if (!(p > 0 && p < 1) || !valid_shape(alpha, beta) || !(lower < upper)) return error(Kind::Num);
    const IterationBudget budget{args.context(), args.frame()};
    // The quantile is found on the unit interval and moved to [lower, upper] afterwards.
    auto t = solve_quantile(
        budget, p,
        [&budget, alpha, beta](double v) {
            return regularized_incomplete_beta(budget, alpha, beta, v);
        },
        QuantileInterval{0, 1});
    if (!t) return error(quantile_failure(t.error()));
    // An end of the unit interval returns the bound itself, free of rounding.
    if (*t == 0) return finite_or_num(lower);
    if (*t == 1) return finite_or_num(upper);
    const double width = upper - lower;
    if (std::isfinite(width)) return finite_or_num(lower + *t * width);
    // When the width overflows, a weighted mean of the bounds stays in range: for t = 0.75 between
    // -1e308 and 1e308 it gives 5e307.
    return finite_or_num(*t * upper + (1 - *t) * lower);
}

}  // namespace gridmint::calculation::functions::distribution
