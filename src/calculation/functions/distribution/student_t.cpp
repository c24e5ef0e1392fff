// Student's t distribution reduced to the incomplete beta: for nu degrees of freedom
// P(|T| > t) = I_y(nu / 2, 1 / 2) with y = nu / (nu + t^2).

#include <cmath>

#include "base/propagate.hpp"
#include "calculation/functions/distribution/distribution_family.hpp"
#include "calculation/functions/distribution/distribution_members.hpp"
#include "calculation/functions/distribution/quantile_solver.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions::distribution {

namespace {

struct BetaArgument {
    double y, ln_y, ln_1my;
};

// y = nu / (nu + t^2) with its logarithms, formed from ln(t^2 / nu) so that neither y nor
// 1 - y loses digits, and with a scaled form when t^2 overflows.
BetaArgument t_beta_argument(double t, double nu) {
    if (t == 0) return {1.0, 0.0, -HUGE_VAL};
    const double abs_t = std::fabs(t);
    double y = 0.0;
    const double t2 = t * t;
    if (std::isfinite(t2)) {
        y = nu / (t2 + nu);
    } else {
        const double scaled = abs_t / std::sqrt(nu);
        const double r = scaled * scaled;
        y = std::isfinite(r) ? 1 / (r + 1) : 0.0;
    }
    const double lt = std::log(abs_t);
    const double u = lt + lt - std::log(nu);
    if (u <= 0) return {y, -std::log1p(std::exp(u)), u - std::log1p(std::exp(u))};
    const double ln_1my = -std::log1p(std::exp(-u));
    return {y, ln_1my - u, ln_1my};
}

// x and the degrees of freedom, once every argument has been read: x must be finite and,
// unless `any_sign`, not negative.
std::expected<std::pair<double, double>, Kind> checked_x_and_degrees(double x, double degrees,
                                                                     bool any_sign) {
    if (!std::isfinite(x) || (!any_sign && x < 0)) return std::unexpected(Kind::Num);
    GRIDMINT_TRY_BIND(nu, checked_degrees(degrees));
    return std::pair{x, *nu};
}

// The beta argument x of the two-tailed probability q (and 1 - x), solved on the form
// whose target is the smaller tail.
std::expected<std::pair<double, double>, Kind> solve_t_beta(const IterationBudget& budget, double q,
                                                            double nu) {
    const double c = nu * 0.5;
    auto with_logs = [&budget](double a, double b) {
        return [&budget, a, b](double x) {
            return regularized_incomplete_beta(budget, a, b, x, SuppliedLog{true, std::log(x)},
                                               SuppliedLog{true, std::log1p(-x)});
        };
    };
    if (q <= 0.5) {
        auto x = solve_quantile(budget, q, with_logs(c, 0.5), QuantileInterval{0, 1});
        if (!x) return std::unexpected(quantile_failure(x.error()));
        return std::pair{*x, std::exp(std::log1p(-*x))};
    }
    auto y = solve_quantile(budget, 1 - q, with_logs(0.5, c), QuantileInterval{0, 1});
    if (!y) return std::unexpected(quantile_failure(y.error()));
    return std::pair{1 - *y, *y};
}

// t > 0 from the solved beta argument (x, 1 - x).
KernelResult t_from_beta(const std::expected<std::pair<double, double>, Kind>& solved, double nu) {
    if (!solved) return std::unexpected(solved.error());
    return std::sqrt(nu) * (std::sqrt(solved->second) / std::sqrt(solved->first));
}

EvalValue signed_t(const KernelResult& t, bool negative) {
    if (!t) return error(t.error());
    if (!std::isfinite(*t)) return error(Kind::Num);
    return EvalValue::number(negative ? -*t : *t);
}

}  // namespace

KernelResult t_two_tailed_probability(const IterationBudget& budget, double t, double nu) {
    const BetaArgument b = t_beta_argument(t, nu);
    return regularized_incomplete_beta(budget, nu / 2, 0.5, b.y, SuppliedLog{true, b.ln_y},
                                       SuppliedLog{true, b.ln_1my});
}

KernelResult t_two_tailed_quantile(const IterationBudget& budget, double q, double nu) {
    return t_from_beta(solve_t_beta(budget, q, nu), nu);
}

EvalValue t_dist(const Values& v) {
    const double given_x = v[0], degrees = v[1];
    const bool cumulative = v.logical(2);
    auto read = checked_x_and_degrees(given_x, degrees, true);
    if (!read) return error(read.error());
    const auto [x, nu] = *read;
    if (cumulative) {
        auto r = t_two_tailed_probability(IterationBudget{v.context(), v.frame()}, x, nu);
        if (!r) return error(r.error());
        return finite_or_num(x < 0 ? *r * 0.5 : 1 - *r * 0.5);
    }
    double w = 0.0;
    if (x != 0) {
        const double lx = std::log(std::fabs(x));
        const double u = lx + lx - std::log(nu);
        w = u <= 0 ? -std::log1p(std::exp(u)) : -std::log1p(std::exp(-u)) - u;
    }
    auto lb = ln_beta(0.5, nu / 2);
    if (!lb) return error(lb.error());
    return finite_or_num(std::exp(((nu + 1) * 0.5) * w - 0.5 * std::log(nu) - *lb));
}

EvalValue t_dist_tail(const Values& v, bool two_tailed) {
    // The right tail of a negative x is the complement of the right tail of -x; the two
    // tails together have no negative x.
    auto read = checked_x_and_degrees(v[0], v[1], !two_tailed);
    if (!read) return error(read.error());
    const auto [x, nu] = *read;
    auto r = t_two_tailed_probability(IterationBudget{v.context(), v.frame()}, x, nu);
    if (!r) return error(r.error());
    if (two_tailed) return finite_or_num(*r);
    return finite_or_num(x < 0 ? 1 - *r * 0.5 : *r * 0.5);
}

EvalValue tdist(const Values& v) {
    const double x = v[0], degrees = v[1], tails = v[2];
    auto read = checked_x_and_degrees(x, degrees, false);
    if (!read) return error(read.error());
    const double t = std::trunc(tails);
    if (t != 1 && t != 2) return error(Kind::Num);
    auto r = t_two_tailed_probability(IterationBudget{v.context(), v.frame()}, read->first,
                                      read->second);
    if (!r) return error(r.error());
    return finite_or_num(t == 1 ? *r * 0.5 : *r);
}

EvalValue t_inv(const Values& v) {
    const double p = v[0];
    auto nu = checked_degrees(v[1]);
    if (!nu) return error(nu.error());
    if (p == 0.5) return EvalValue::number(0);
    if (!(p > 0 && p < 1)) return error(Kind::Num);
    const double q = 2 * std::min(p, 1 - p);
    return signed_t(t_two_tailed_quantile(IterationBudget{v.context(), v.frame()}, q, *nu),
                    p < 0.5);
}

EvalValue t_inv_2t(const Values& v) {
    const double p = v[0];
    auto nu = checked_degrees(v[1]);
    if (!nu) return error(nu.error());
    if (p == 1) return EvalValue::number(0);
    if (!(p > 0 && p < 1)) return error(Kind::Num);
    return signed_t(t_two_tailed_quantile(IterationBudget{v.context(), v.frame()}, p, *nu), false);
}

}  // namespace gridmint::calculation::functions::distribution
