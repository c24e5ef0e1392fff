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

// A number argument that must be greater than 0 (`strict`) or at least 0.
std::expected<double, Kind> read_bounded(const EvaluationContext& context, const EvaluationFrame& frame,
                                         const Expr& node, bool strict) {
    auto v = read_number(context, frame, node);
    if (!v) return v;
    if (strict ? !(*v > 0) : !(*v >= 0)) return std::unexpected(Kind::Num);
    return v;
}

KernelResult gamma_density(double x, double alpha, double beta) {
    if (x == 0) {
        if (alpha < 1) return std::unexpected(Kind::Num);
        return alpha == 1 ? 1 / beta : 0.0;
    }
    const double t = std::log(x) - std::log(beta);
    if (t > exp_overflow_log) return 0.0;
    auto lg = ln_gamma(alpha);
    if (!lg) return lg;
    return std::exp((alpha - 1) * t - std::exp(t) - *lg - std::log(beta));
}

struct IntervalPosition {
    double t, ln_t, ln_1mt, ln_width, width;
    bool at_lower, at_upper;
};

std::expected<IntervalPosition, Kind> beta_interval_position(double x, double lower, double upper) {
    if (x < lower || x > upper) return std::unexpected(Kind::Num);
    IntervalPosition out{};
    out.at_lower = x == lower;
    out.at_upper = x == upper;
    const double w = upper - lower;
    out.width = w;
    if (std::isfinite(w)) {
        out.t = (x - lower) / w;
        const double complement = (upper - x) / w;
        out.ln_t = std::log(out.t);
        out.ln_1mt = std::log(complement);
        out.ln_width = std::log(w);
    } else {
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

struct BetaShape {
    double alpha, beta;
};

std::expected<BetaShape, Kind> read_shape(const EvaluationContext& context, const EvaluationFrame& frame, Args args,
                                          std::size_t first) {
    auto alpha = read_bounded(context, frame, args[first], true);
    if (!alpha) return std::unexpected(alpha.error());
    auto beta = read_bounded(context, frame, args[first + 1], true);
    if (!beta) return std::unexpected(beta.error());
    return BetaShape{*alpha, *beta};
}

std::expected<std::pair<double, double>, Kind> read_bounds(const EvaluationContext& context,
                                                           const EvaluationFrame& frame, Args args,
                                                           std::size_t first) {
    auto lower = read_number(context, frame, args[first]);
    if (!lower) return std::unexpected(lower.error());
    auto upper = read_number(context, frame, args[first + 1]);
    if (!upper) return std::unexpected(upper.error());
    if (!(*lower < *upper)) return std::unexpected(Kind::Num);
    return std::pair{*lower, *upper};
}

}  // namespace

EvalValue gamma_dist(const EvaluationContext& context, const EvaluationFrame& frame, Args args) {
    if (args.size() != 4) return error(Kind::Value);
    auto x = read_bounded(context, frame, args[0], false);
    if (!x) return error(x.error());
    auto alpha = read_bounded(context, frame, args[1], true);
    if (!alpha) return error(alpha.error());
    auto beta = read_bounded(context, frame, args[2], true);
    if (!beta) return error(beta.error());
    auto cumulative = read_flag(context, frame, args[3]);
    if (!cumulative) return error(cumulative.error());
    if (!*cumulative) return kernel_value(gamma_density(*x, *alpha, *beta));
    if (*x == 0) return EvalValue::number(0);
    return kernel_value(incomplete_gamma(IterationBudget{context, frame}, *alpha, std::log(*x) - std::log(*beta)));
}

EvalValue gamma_inv(const EvaluationContext& context, const EvaluationFrame& frame, Args args) {
    if (args.size() != 3) return error(Kind::Value);
    auto p = read_bounded(context, frame, args[0], false);
    if (!p) return error(p.error());
    if (*p > 1) return error(Kind::Num);
    auto alpha = read_bounded(context, frame, args[1], true);
    if (!alpha) return error(alpha.error());
    auto beta = read_bounded(context, frame, args[2], true);
    if (!beta) return error(beta.error());
    if (*p == 0) return EvalValue::number(0);
    if (*p == 1) return error(Kind::Num);
    const IterationBudget budget{context, frame};
    const double shape = *alpha;
    auto x = solve_quantile(
        budget, *p, [&budget, shape](double v) { return incomplete_gamma_for_inverse(budget, shape, v); },
        QuantileGuess{shape});
    if (!x) return error(quantile_failure(x.error()));
    return finite_or_num(*beta * *x);
}

EvalValue beta_dist(const EvaluationContext& context, const EvaluationFrame& frame, Args args) {
    if (args.size() != 6) return error(Kind::Value);
    auto x = read_number(context, frame, args[0]);
    if (!x) return error(x.error());
    auto shape = read_shape(context, frame, args, 1);
    if (!shape) return error(shape.error());
    auto cumulative = read_flag(context, frame, args[3]);
    if (!cumulative) return error(cumulative.error());
    auto bounds = read_bounds(context, frame, args, 4);
    if (!bounds) return error(bounds.error());
    auto at = beta_interval_position(*x, bounds->first, bounds->second);
    if (!at) return error(at.error());
    if (*cumulative)
        return kernel_value(regularized_incomplete_beta(IterationBudget{context, frame}, shape->alpha, shape->beta,
                                                        at->t));
    return kernel_value(beta_density(shape->alpha, shape->beta, *at));
}

EvalValue betadist(const EvaluationContext& context, const EvaluationFrame& frame, Args args) {
    if (args.size() != 5) return error(Kind::Value);
    auto x = read_number(context, frame, args[0]);
    if (!x) return error(x.error());
    auto shape = read_shape(context, frame, args, 1);
    if (!shape) return error(shape.error());
    auto bounds = read_bounds(context, frame, args, 3);
    if (!bounds) return error(bounds.error());
    auto at = beta_interval_position(*x, bounds->first, bounds->second);
    if (!at) return error(at.error());
    return kernel_value(
        regularized_incomplete_beta(IterationBudget{context, frame}, shape->alpha, shape->beta, at->t));
}

EvalValue beta_inv(const EvaluationContext& context, const EvaluationFrame& frame, Args args) {
    if (args.size() != 5) return error(Kind::Value);
    auto p = read_number(context, frame, args[0]);
    if (!p) return error(p.error());
    if (!(*p > 0 && *p <= 1)) return error(Kind::Num);
    auto shape = read_shape(context, frame, args, 1);
    if (!shape) return error(shape.error());
    auto bounds = read_bounds(context, frame, args, 3);
    if (!bounds) return error(bounds.error());
    const auto [lower, upper] = *bounds;
    if (*p == 1) return finite_or_num(upper);
    const IterationBudget budget{context, frame};
    const BetaShape s = *shape;
    auto t = solve_quantile(
        budget, *p, [&budget, s](double v) { return regularized_incomplete_beta(budget, s.alpha, s.beta, v); },
        QuantileInterval{0, 1});
    if (!t) return error(quantile_failure(t.error()));
    if (*t == 0) return finite_or_num(lower);
    if (*t == 1) return finite_or_num(upper);
    const double width = upper - lower;
    if (std::isfinite(width)) return finite_or_num(lower + *t * width);
    return finite_or_num(*t * upper + (1 - *t) * lower);
}

}  // namespace gridmint::calculation::functions::distribution
