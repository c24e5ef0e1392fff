#include "calculation/functions/distribution/distribution_family.hpp"

#include <cmath>

#include "base/propagate.hpp"
#include "calculation/functions/distribution/distribution_members.hpp"
#include "calculation/functions/distribution/quantile_solver.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions::distribution {

namespace {

constexpr double ln_pi = 1.1447298858494002;

// GAMMA: exp(ln Gamma(x + 1) - ln x) for x > 0, the reflection formula below 0.
EvalValue gamma_value(const EvaluationContext& context, const EvaluationFrame& frame, Args args) {
    auto x = numeric_argument_value(context, frame, args[0]);
    if (!x) return error(x.error());
    if (!std::isfinite(*x)) return error(Kind::Num);
    if (*x > 0) return finite_or_num(std::exp(lanczos_ln_gamma_plus_one(*x) - std::log(*x)));
    if (*x == std::trunc(*x)) return error(Kind::Num);
    const double m = std::round(*x);
    const double s = std::sin(M_PI * (*x - m));
    const double y = 1 - *x;
    const double magnitude =
        std::exp(ln_pi - std::log(std::fabs(s)) + std::log(y) - lanczos_ln_gamma_plus_one(y));
    const bool m_even = std::fmod(m, 2.0) == 0;
    const bool negative = m_even ? s < 0 : s > 0;
    return finite_or_num(negative ? -magnitude : magnitude);
}

EvalValue gammaln_precise(const EvaluationContext& context, const EvaluationFrame& frame,
                          Args args) {
    if (args.size() != 1) return error(Kind::Value);
    auto x = numeric_argument_value(context, frame, args[0]);
    if (!x) return error(x.error());
    return kernel_value(ln_gamma(*x));
}

EvalValue norm_s_inv(const EvaluationContext& context, const EvaluationFrame& frame, Args args) {
    auto p = numeric_argument_value(context, frame, args[0]);
    if (!p) return error(p.error());
    if (!(*p > 0 && *p < 1)) return error(Kind::Num);
    return kernel_value(inverse_standard_normal(IterationBudget{context, frame}, *p));
}

}  // namespace

std::expected<double, Kind> checked_degrees(double value) {
    const double d = std::trunc(value);
    if (!(d >= 1 && d < 1e10)) return std::unexpected(Kind::Num);
    return d;
}

EvalValue kernel_value(const KernelResult& result) {
    if (!result) return error(result.error());
    return finite_or_num(*result);
}

EvalValue norm_inv_value(const EvaluationContext& context, const EvaluationFrame& frame, Args args,
                         bool logarithmic) {
    if (args.size() != 3) return error(Kind::Value);
    auto read = read_arguments<3>(context, frame, args);
    if (!read) return error(read.error());
    const auto [p, mean, sigma] = *read;
    if (!(p > 0 && p < 1) || !(sigma > 0)) return error(Kind::Num);
    auto z = inverse_standard_normal(IterationBudget{context, frame}, p);
    if (!z) return error(z.error());
    const double value = std::fma(*z, sigma, mean);
    if (!std::isfinite(value)) return error(Kind::Num);
    return finite_or_num(logarithmic ? std::exp(value) : value);
}

EvalValue lognorm_dist(const EvaluationContext& context, const EvaluationFrame& frame, Args args,
                       int mode) {
    if (args.size() != (mode == 0 ? 4u : 3u)) return error(Kind::Value);
    auto read = read_arguments<4>(context, frame, args, flag_at(3));
    if (!read) return error(read.error());
    const auto [x, mean, sigma, flag] = *read;
    if (!(x > 0) || !(sigma > 0)) return error(Kind::Num);
    const bool cumulative = mode != 0 || flag != 0;
    const double lx = std::log(x);
    const double z = (lx - mean) / sigma;
    if (cumulative) return finite_or_num(0.5 * std::erfc(z / -1.4142135623730951));
    return finite_or_num(std::exp(z * (z * -0.5) - lx - std::log(sigma) - 0.9189385332046727));
}

std::expected<std::pair<double, double>, Kind> beta_quantile_pair(const IterationBudget& budget,
                                                                  double a, double b, double p) {
    if (!(std::isfinite(a) && a > 0) || !(std::isfinite(b) && b > 0) || !std::isfinite(p))
        return std::unexpected(Kind::Num);
    if (p == 0) return std::pair{0.0, 1.0};
    if (p == 1) return std::pair{1.0, 0.0};
    auto beta_cdf = [&](double first, double second) {
        return [&budget, first, second](double x) {
            return regularized_incomplete_beta(budget, first, second, x);
        };
    };
    if (p <= 0.5) {
        GRIDMINT_TRY_BIND(w, solve_quantile(budget, p, beta_cdf(a, b), QuantileInterval{0, 1}));
        return std::pair{*w, 1 - *w};
    }
    GRIDMINT_TRY_BIND(v, solve_quantile(budget, 1 - p, beta_cdf(b, a), QuantileInterval{0, 1}));
    return std::pair{1 - *v, *v};
}

EvalValue evaluate_distribution_family(const EvaluationContext& context,
                                       const EvaluationFrame& frame, std::uint8_t index,
                                       std::span<const Expr> args) {
    switch (index) {
        case 0:
            return norm_inv_value(context, frame, args, false);
        case 1:
            return args.size() == 1 ? norm_s_inv(context, frame, args) : error(Kind::Value);
        case 2:
            return lognorm_dist(context, frame, args, 0);
        case 3:
            return lognorm_dist(context, frame, args, 1);
        case 4:
            return norm_inv_value(context, frame, args, true);
        case 5:
            return beta_dist(context, frame, args);
        case 6:
            return betadist(context, frame, args);
        case 7:
            return beta_inv(context, frame, args);
        case 8:
            return binom_dist(context, frame, args);
        case 9:
            return binom_dist_range(context, frame, args);
        case 10:
            return binom_inv(context, frame, args);
        case 11:
            return f_dist(context, frame, args);
        case 12:
            return f_dist_rt(context, frame, args);
        case 13:
            return f_inv(context, frame, args, false);
        case 14:
            return f_inv(context, frame, args, true);
        case 15:
            return args.size() == 1 ? gamma_value(context, frame, args) : error(Kind::Value);
        case 16:
            return gamma_dist(context, frame, args);
        case 17:
            return gamma_inv(context, frame, args);
        case 18:
            return gammaln_precise(context, frame, args);
        case 19:
            return hypgeom_dist(context, frame, args, true);
        case 20:
            return args.size() == 4 ? hypgeom_dist(context, frame, args, false)
                                    : error(Kind::Value);
        case 21:
            return negbinom_dist(context, frame, args, true);
        case 22:
            return args.size() == 3 ? negbinom_dist(context, frame, args, false)
                                    : error(Kind::Value);
        case 23:
            return t_dist(context, frame, args);
        case 24:
            return t_dist_tail(context, frame, args, true);
        case 25:
            return t_dist_tail(context, frame, args, false);
        case 26:
            return t_inv(context, frame, args);
        case 27:
            return t_inv_2t(context, frame, args);
        case 28:
            return tdist(context, frame, args);
        default:
            return error(Kind::Unsupported);
    }
}

}  // namespace gridmint::calculation::functions::distribution
