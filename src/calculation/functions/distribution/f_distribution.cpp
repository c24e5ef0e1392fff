// The F distribution reduced to the incomplete beta: P(F <= x) = I_y(d1 / 2, d2 / 2) with
// y = d1 x / (d1 x + d2).

#include <cmath>

#include "base/propagate.hpp"
#include "calculation/functions/distribution/distribution_family.hpp"
#include "calculation/functions/distribution/distribution_members.hpp"
#include "calculation/functions/distribution/quantile_solver.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions::distribution {

namespace {

// The beta variable y, its complement and both logarithms. The complement is stored separately
// since 1 - y would be 0 once y rounds to 1, and the logarithms stay usable when y or its
// complement underflows.
struct BetaArgument {
    double y, one_minus_y, ln_y, ln_1my;
};

// Maps an F value to y = d1 x / (d1 x + d2). For x = 1 and d1 = d2 = 2 this gives y = 0.5. At x =
// 0 the fields are set directly, as ln x has no finite value.
BetaArgument f_beta_argument(double x, double d1, double d2) {
    if (x == 0) return {0.0, 1.0, -HUGE_VAL, 0.0};
    BetaArgument out{};
    const double xd1 = x * d1;
    if (std::isfinite(xd1)) {
        out.y = xd1 / (xd1 + d2);
        out.one_minus_y = d2 / (xd1 + d2);
    } else {
        // The product x * d1 overflowed, so the ratio d2 / d1 is taken first. For x = 1e300, d1 =
        // 1e9 and d2 = 4, v is 4e-309: y rounds to 1 while one_minus_y keeps 4e-309.
        const double r = d2 / d1;
        if (x <= r) {
            const double u = x * (d1 / d2);
            out.y = u / (u + 1);
            out.one_minus_y = 1 / (u + 1);
        } else {
            const double v = r / x;
            out.y = 1 / (v + 1);
            out.one_minus_y = v / (v + 1);
        }
    }
    // t is ln(y / (1 - y)). Picking the branch by its sign keeps the argument of exp at or below
    // 0, so the exponential stays within 1 and cannot overflow.
    const double t = std::log(x) + std::log(d1) - std::log(d2);
    if (t <= 0) {
        out.ln_1my = -std::log1p(std::exp(t));
        out.ln_y = t - std::log1p(std::exp(t));
    } else {
        out.ln_y = -std::log1p(std::exp(-t));
        out.ln_1my = out.ln_y - t;
    }
    return out;
}

// Arguments that passed checked_f_arguments: x is finite and at least 0, and both degrees of
// freedom are already truncated to whole numbers.
struct FArguments {
    double x, d1, d2;
};

// x, d1, d2 (and the cumulative flag of F.DIST), all read before any is checked: x finite
// and not negative, then both degrees of freedom.
std::expected<FArguments, Kind> checked_f_arguments(const Values& v) {
    const double x = v[0], first = v[1], second = v[2];
    if (!std::isfinite(x) || x < 0) return std::unexpected(Kind::Num);
    GRIDMINT_TRY_BIND(d1, checked_degrees(first));
    GRIDMINT_TRY_BIND(d2, checked_degrees(second));
    return FArguments{x, *d1, *d2};
}

KernelResult f_cdf(const IterationBudget& budget, double x, double d1, double d2) {
    const BetaArgument b = f_beta_argument(x, d1, d2);
    // A positive x whose y rounded to 0 or 1 still has a real probability. Flagging the logarithms
    // as supplied keeps the incomplete beta from answering exactly 0 or 1 and lets it work from ln
    // y instead. At x = 0 the flag stays false and the exact 0 is used.
    const bool lost = x > 0 && (b.y == 0 || b.one_minus_y == 0 || b.y == 1);
    return regularized_incomplete_beta(budget, d1 / 2, d2 / 2, b.y, SuppliedLog{lost, b.ln_y},
                                       SuppliedLog{lost, b.ln_1my});
}

KernelResult f_density(double x, double d1, double d2) {
    if (x == 0) {
        // At 0 the density is infinite for one degree of freedom, 1 for two and 0 above that.
        if (d1 < 2) return std::unexpected(Kind::Num);
        return d1 == 2 ? 1.0 : 0.0;
    }
    const BetaArgument b = f_beta_argument(x, d1, d2);
    auto l = ln_beta_density(d1 / 2, d2 / 2, b.y, b.ln_y, b.ln_1my);
    if (!l) return l;
    // The beta density at y times dy/dx, which is y (1 - y) / x. With x = 1 and d1 = d2 = 2 the
    // beta density is 1, so the result is 0.5 * 0.5 / 1 = 0.25.
    return std::exp(b.ln_1my + (b.ln_y + *l) - std::log(x));
}

}  // namespace

KernelResult f_upper_tail_from_log_ratio(const IterationBudget& budget, double t, double d1,
                                         double d2) {
    // u is ln(d1 F / d2), built from logarithms so that F = e^t is not formed and a large t cannot
    // overflow.
    const double u = t + std::log(d1) - std::log(d2);
    double ln_x = 0.0, ln_1mx = 0.0;
    if (u > 0) {
        ln_1mx = -std::log1p(std::exp(-u));
        ln_x = ln_1mx - u;
    } else {
        ln_x = -std::log1p(std::exp(u));
        ln_1mx = u - std::log1p(std::exp(u));
    }
    // The upper tail is the incomplete beta at 1 - y with the shapes exchanged. Both logarithms go
    // along as supplied, so an exp(ln_x) that underflows to 0 still gives a result from ln_x.
    return regularized_incomplete_beta(budget, d2 / 2, d1 / 2, std::exp(ln_x),
                                       SuppliedLog{true, ln_x}, SuppliedLog{true, ln_1mx});
}

EvalValue f_dist(const Values& v) {
    auto read = checked_f_arguments(v);
    if (!read) return error(read.error());
    if (v.logical(3))
        return kernel_value(
            f_cdf(IterationBudget{v.context(), v.frame()}, read->x, read->d1, read->d2));
    return kernel_value(f_density(read->x, read->d1, read->d2));
}

// Computes the right tail directly instead of as 1 minus f_cdf, so a tiny tail keeps its digits.
// At x = 0 the supplied ln y is minus infinity, the lower tail comes out as 0 and the result is 1.
EvalValue f_dist_rt(const Values& v) {
    auto read = checked_f_arguments(v);
    if (!read) return error(read.error());
    const BetaArgument b = f_beta_argument(read->x, read->d1, read->d2);
    return kernel_value(regularized_incomplete_beta_upper(
        IterationBudget{v.context(), v.frame()}, read->d1 / 2, read->d2 / 2, b.y,
        SuppliedLog{true, b.ln_y}, SuppliedLog{true, b.ln_1my}));
}

EvalValue f_inv(const Values& v, bool right_tail) {
    const double p = v[0], first = v[1], second = v[2];
    // Each direction leaves out the end whose quantile is infinite: 1 for the left tail, 0 for the
    // right.
    const bool in_range = right_tail ? (p > 0 && p <= 1) : (p >= 0 && p < 1);
    if (!in_range) return error(Kind::Num);
    auto d1 = checked_degrees(first);
    if (!d1) return error(d1.error());
    auto d2 = checked_degrees(second);
    if (!d2) return error(d2.error());
    // The end that maps to x = 0 is answered only after the degrees of freedom are checked, so bad
    // degrees are an error here as well.
    if (p == (right_tail ? 1.0 : 0.0)) return EvalValue::number(0);
    const IterationBudget budget{v.context(), v.frame()};
    // The right tail solves for 1 - y with the shapes exchanged, so a small p reaches the solver
    // as it is. That is why w and one_minus_w trade places in the two results below.
    auto pair = right_tail ? beta_quantile_pair(budget, *d2 / 2, *d1 / 2, p)
                           : beta_quantile_pair(budget, *d1 / 2, *d2 / 2, p);
    if (!pair) return error(quantile_failure(pair.error()));
    const auto [w, one_minus_w] = *pair;
    if (right_tail) return finite_or_num(*d2 / *d1 * one_minus_w / w);
    // Inverts y = d1 x / (d1 x + d2). For p = 0.5 and d1 = d2 = 2, w is 0.5 and x is 1.
    return finite_or_num(*d2 / *d1 * w / one_minus_w);
}

}  // namespace gridmint::calculation::functions::distribution
