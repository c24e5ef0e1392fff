/*
 * Binds the distribution functions' names to their kernels in one table, and computes the normal,
 * lognormal and GAMMA results itself. A row fixes the argument count, how the arguments are read
 * and which kernel receives them as Values, so an index read in a kernel has to match the position
 * in its row. The kernels here check their ranges first and then call the numeric code, handing it
 * an IterationBudget made from the call's context and frame. Failures travel as a Kind until error
 * or kernel_value turns them into a result. The F members also rely on checked_degrees and
 * beta_quantile_pair from here.
 */
#include "calculation/functions/distribution/distribution_family.hpp"

#include <cmath>

#include "base/propagate.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/distribution/distribution_members.hpp"
#include "calculation/functions/distribution/quantile_solver.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"

namespace gridmint::calculation::functions::distribution {

namespace {

// Numerator of the reflection formula, kept as a logarithm because gamma_value adds up logs and
// takes one exponential at the end.
constexpr double ln_pi = 1.1447298858494002;

// GAMMA: exp(ln Gamma(x + 1) - ln x) for x > 0, the reflection formula below 0.
EvalValue gamma_value(double x) {
    if (!std::isfinite(x)) return error(Kind::Num);
    if (x > 0) return finite_or_num(std::exp(lanczos_ln_gamma_plus_one(x) - std::log(x)));
    // Zero and the negative integers are poles. They must be refused before the sine below becomes
    // 0 and its logarithm minus infinity.
    if (x == std::trunc(x)) return error(Kind::Num);
    // Subtracting the nearest integer first keeps the sine's argument within pi/2 of 0, where no
    // digits are lost. The dropped factor (-1)^m comes back through m_even.
    const double m = std::round(x);
    const double s = std::sin(M_PI * (x - m));
    const double y = 1 - x;
    // Gamma(x) = pi / (sin(pi x) Gamma(y)) with y = 1 - x, and 1 / Gamma(y) is y / Gamma(y + 1),
    // hence the added ln y. For x = -0.5, m is -1, s is 1 and y is 1.5, which gives 3.5449; m is
    // odd and s positive, so the result is -3.5449.
    const double magnitude =
        std::exp(ln_pi - std::log(std::fabs(s)) + std::log(y) - lanczos_ln_gamma_plus_one(y));
    const bool m_even = std::fmod(m, 2.0) == 0;
    const bool negative = m_even ? s < 0 : s > 0;
    return finite_or_num(negative ? -magnitude : magnitude);
}

EvalValue norm_s_inv(const Values& v) {
    const double p = v[0];
    // Written as a negated range so that a NaN p, which fails both comparisons, is refused as
    // well.
    if (!(p > 0 && p < 1)) return error(Kind::Num);
    return kernel_value(inverse_standard_normal(IterationBudget{v.context(), v.frame()}, p));
}

}  // namespace

std::expected<double, Kind> checked_degrees(double value) {
    const double d = std::trunc(value);
    // The range is tested after truncation: 2.9 becomes 2 and passes, while 0.9 becomes 0 and is
    // refused. NaN fails the comparison too.
    if (!(d >= 1 && d < 1e10)) return std::unexpected(Kind::Num);
    return d;
}

EvalValue kernel_value(const KernelResult& result) {
    if (!result) return error(result.error());
    return finite_or_num(*result);
}

// The normal quantile is z scaled by sigma and shifted by mean in one rounding. With logarithmic
// set, the same value is the logarithm of the lognormal quantile. For p = 0.5, z is 0 and the
// result is mean, or e^mean.
EvalValue norm_inv_value(const Values& v, bool logarithmic) {
    const double p = v[0], mean = v[1], sigma = v[2];
    if (!(p > 0 && p < 1) || !(sigma > 0)) return error(Kind::Num);
    auto z = inverse_standard_normal(IterationBudget{v.context(), v.frame()}, p);
    if (!z) return error(z.error());
    const double value = std::fma(*z, sigma, mean);
    // Has to come before the exponential: exp of minus infinity is 0, a finite number that the
    // last check would let through.
    if (!std::isfinite(value)) return error(Kind::Num);
    return finite_or_num(logarithmic ? std::exp(value) : value);
}

EvalValue lognorm_dist(const Values& v, int mode) {
    const double x = v[0], mean = v[1], sigma = v[2];
    if (!(x > 0) || !(sigma > 0)) return error(Kind::Num);
    // A nonzero mode short-circuits the flag read. LOGNORMDIST passes mode 1 because its row has
    // three arguments and index 3 does not exist there.
    const bool cumulative = mode != 0 || v.logical(3);
    const double lx = std::log(x);
    const double z = (lx - mean) / sigma;
    if (cumulative) return finite_or_num(0.5 * std::erfc(z / -1.4142135623730951));
    // The density is summed as logarithms, -z^2/2 - ln x - ln sigma - ln sqrt(2 pi), so that x *
    // sigma is not formed and cannot overflow or underflow.
    return finite_or_num(std::exp(z * (z * -0.5) - lx - std::log(sigma) - 0.9189385332046727));
}

// Returns the quantile w of the beta distribution together with 1 - w, because F quantiles need
// the ratio of the two. The equation is solved for the tail holding at most half the probability.
// Callers pass p between 0 and 1; f_inv checks that before calling.
std::expected<std::pair<double, double>, Kind> beta_quantile_pair(const IterationBudget& budget,
                                                                  double a, double b, double p) {
    if (!(std::isfinite(a) && a > 0) || !(std::isfinite(b) && b > 0) || !std::isfinite(p))
        return std::unexpected(Kind::Num);
    if (p == 0) return std::pair{0.0, 1.0};
    if (p == 1) return std::pair{1.0, 0.0};
    auto beta_cdf = [&](double first, double second) {
        // The shapes are captured by value since they are parameters of the outer lambda and end
        // when it returns. The budget outlives the solve and stays a reference.
        return [&budget, first, second](double x) {
            return regularized_incomplete_beta(budget, first, second, x);
        };
    };
    if (p <= 0.5) {
        GRIDMINT_TRY_BIND(w, solve_quantile(budget, p, beta_cdf(a, b), QuantileInterval{0, 1}));
        return std::pair{*w, 1 - *w};
    }
    // By symmetry, 1 - w is the quantile of 1 - p with the shapes exchanged. For p = 0.9 the
    // solver looks for probability 0.1 under (b, a), and the pair is put back in order afterwards.
    GRIDMINT_TRY_BIND(v, solve_quantile(budget, 1 - p, beta_cdf(b, a), QuantileInterval{0, 1}));
    return std::pair{1 - *v, *v};
}

namespace {

constexpr Parameters three_numbers{number(), number(), number()};
constexpr Parameters two_numbers{number(), number()};
// Numbers, with the cumulative flag at `flag`.
constexpr Parameters flag_third{number(), number(), logical()};
// Kernels on this layout read the flag as v.logical(3), since indexes start at 0.
constexpr Parameters flag_fourth{number(), number(), number(), logical()};
// The beta members' bounds A and B are 0 and 1 when not written.
constexpr Parameters beta_bounds{number(), number(), number(), number().absent(0),
                                 number().absent(1)};

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    row("NORM.INV", arity(3), three_numbers,
        eager([](const Values& v) { return norm_inv_value(v, false); })).alias("NORMINV").tier(9),
    row("NORM.S.INV", arity(1), {number()}, eager(norm_s_inv)).alias("NORMSINV").tier(9),
    row("LOGNORM.DIST", arity(4), flag_fourth,
        eager([](const Values& v) { return lognorm_dist(v, 0); })).tier(9),
    row("LOGNORMDIST", arity(3), three_numbers,
        eager([](const Values& v) { return lognorm_dist(v, 1); })).tier(9),
    row("LOGNORM.INV", arity(3), three_numbers,
        eager([](const Values& v) { return norm_inv_value(v, true); })).alias("LOGINV").tier(9),
    row("BETA.DIST", arity(4, 6),
        {number(), number(), number(), logical(), number().absent(0), number().absent(1)},
        eager(beta_dist)).tier(4),
    row("BETADIST", arity(3, 5), beta_bounds, eager(betadist)).tier(4),
    row("BETA.INV", arity(3, 5), beta_bounds, eager(beta_inv)).alias("BETAINV").tier(4),
    row("BINOM.DIST", arity(4), flag_fourth, eager(binom_dist)).alias("BINOMDIST").tier(4),
    row("BINOM.DIST.RANGE", arity(3, 4), {number(), number(), number(), number()},
        eager(binom_dist_range)).tier(4),
    row("BINOM.INV", arity(3), three_numbers, eager(binom_inv)).alias("CRITBINOM").tier(4),
    row("F.DIST", arity(4), flag_fourth, eager(f_dist)).tier(5),
    row("F.DIST.RT", arity(3), three_numbers, eager(f_dist_rt)).alias("FDIST").tier(5),
    row("F.INV", arity(3), three_numbers,
        eager([](const Values& v) { return f_inv(v, false); })).tier(5),
    row("F.INV.RT", arity(3), three_numbers,
        eager([](const Values& v) { return f_inv(v, true); })).alias("FINV").tier(5),
    row("GAMMA", arity(1), {number()}, eager(of_number<gamma_value>)).tier(4),
    row("GAMMA.DIST", arity(4), flag_fourth, eager(gamma_dist)).alias("GAMMADIST").tier(4),
    row("GAMMA.INV", arity(3), three_numbers, eager(gamma_inv)).alias("GAMMAINV").tier(4),
    row("GAMMALN.PRECISE", arity(1), {number()},
        eager([](const Values& v) { return kernel_value(ln_gamma(v[0])); })).alias("GAMMALN").tier(4),
    row("HYPGEOM.DIST", arity(5), {number(), number(), number(), number(), logical()},
        eager([](const Values& v) { return hypgeom_dist(v, true); })).tier(4),
    row("HYPGEOMDIST", arity(4), {number(), number(), number(), number()},
        eager([](const Values& v) { return hypgeom_dist(v, false); })).tier(4),
    row("NEGBINOM.DIST", arity(4), flag_fourth,
        eager([](const Values& v) { return negbinom_dist(v, true); })).tier(4),
    row("NEGBINOMDIST", arity(3), three_numbers,
        eager([](const Values& v) { return negbinom_dist(v, false); })).tier(4),
    row("T.DIST", arity(3), flag_third, eager(t_dist)).tier(5),
    row("T.DIST.2T", arity(2), two_numbers,
        eager([](const Values& v) { return t_dist_tail(v, true); })).tier(5),
    row("T.DIST.RT", arity(2), two_numbers,
        eager([](const Values& v) { return t_dist_tail(v, false); })).tier(5),
    row("T.INV", arity(2), two_numbers, eager(t_inv)).tier(5),
    row("T.INV.2T", arity(2), two_numbers, eager(t_inv_2t)).alias("TINV").tier(5),
    row("TDIST", arity(3), three_numbers, eager(tdist)).tier(5),
};
// clang-format on

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run.
std::span<const FunctionDescriptor> distribution_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions::distribution
