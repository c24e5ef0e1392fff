// The binomial, negative binomial and hypergeometric members. Probabilities are formed in
// log space and exponentiated once; a log-probability below the smallest normal double's
// logarithm is exactly 0.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/propagate.hpp"
#include "calculation/functions/distribution/distribution_members.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions::distribution {

namespace {

// Up to this value every whole number is a double. Beyond it, counts converted to integers and
// back could no longer be stepped by one, so the search and the summation refuse larger ones.
constexpr double two_pow_53 = 9007199254740992.0;

// Infinity equals its own truncation and passes, so callers test for finiteness separately; NaN
// fails.
bool integral(double v) {
    return v == std::trunc(v);
}
bool probability(double p) {
    return p >= 0 && p <= 1;
}
// A probability in (0, 1]: a success that never happens leaves the count undefined, and
// no count has a cumulative probability of 0.
bool open_below_probability(double p) {
    return p > 0 && p <= 1;
}

// A NaN passes the underflow test but is caught after exp as not finite. The cap at 1 absorbs
// rounding in the summed logarithms.
KernelResult from_log(double v) {
    if (v < exp_underflow_log) return 0.0;
    const double r = std::exp(v);
    if (!std::isfinite(r)) return std::unexpected(Kind::Num);
    return std::min(r, 1.0);
}

// Expects whole counts with 0 <= k <= n, checked by the callers. The certain cases p = 0 and p = 1
// are answered first, because their logarithm is infinite and could be multiplied by 0. For n = 4,
// k = 2, p = 0.5 the sum is ln 6 + 4 ln 0.5, which gives 0.375.
KernelResult binomial_term(double n, double k, double p) {
    if (p == 0) return k == 0 ? 1.0 : 0.0;
    if (p == 1) return k == n ? 1.0 : 0.0;
    auto c = ln_binomial_coefficient(n, k);
    if (!c) return c;
    return from_log(*c + k * std::log(p) + (n - k) * std::log1p(-p));
}

KernelResult binomial_pmf(double n, double k, double p) {
    // The worksheet wrapper lets an infinite number of trials through its comparisons; it is
    // stopped here.
    if (!std::isfinite(n) || !integral(n) || k > n || k < 0 || !integral(k) || !probability(p))
        return std::unexpected(Kind::Num);
    return binomial_term(n, k, p);
}

// Uses the identity P(X <= k) = I(1 - p; n - k, k + 1) with the regularized incomplete beta
// function, so the cost does not grow with k as a sum of terms would. The two ends of the range
// have elementary forms and skip the beta kernel.
KernelResult binomial_cdf(const IterationBudget& budget, double n, double k, double p) {
    if (k >= n || p == 0) return 1.0;
    if (p == 1) return 0.0;
    if (k == 0) {
        if (!std::isfinite(n) || n < 0 || !integral(n)) return std::unexpected(Kind::Num);
        // With no successes allowed the probability is (1 - p)^n; the zero terms add nothing,
        // since p is above 0 here.
        return from_log(0 * std::log(p) + 0 + n * std::log1p(-p));
    }
    if (k == n - 1) {
        // All but the outcome of n successes: 1 - p^n, formed with expm1 to keep digits when p^n
        // is near 1. For n = 3 and p = 0.5 this is 0.875.
        const double e = std::expm1(n * std::log(p));
        if (!std::isfinite(e)) return std::unexpected(Kind::Num);
        return std::clamp(-e, 0.0, 1.0);
    }
    // For n = 10 and k = 3 the parameters are a = 7 and b = 4. Since k >= n has returned already,
    // a is positive.
    const double a = n - k;
    const double b = k + 1;
    const double x = 1 - p;
    if (!(std::isfinite(a) && a > 0) || !(std::isfinite(b) && b > 0) || !probability(x))
        return std::unexpected(Kind::Num);
    return regularized_incomplete_beta(budget, a, b, x);
}

KernelResult binomial_range_probability(const IterationBudget& budget, double n, double p,
                                        double s1, double s2) {
    if (!std::isfinite(n) || !integral(n) || s1 > n || s1 < 0 || !integral(s1) || s2 > n ||
        s2 < 0 || !integral(s2) || s1 > s2 || !probability(p))
        return std::unexpected(Kind::Num);
    // A range starting at 0 is a cumulative probability and needs one evaluation instead of a sum.
    if (s1 == 0) {
        if (s2 == n || p == 0) return 1.0;
        if (p == 1) return s2 == n ? 1.0 : 0.0;
        if (s2 != 0) return binomial_cdf(budget, n, s2, p);
        return binomial_term(n, 0, p);
    }
    // From here s1 is at least 1, so p = 0 makes the range impossible, and p = 1 puts all the mass
    // on n.
    if (p == 0) return 0.0;
    if (p == 1) return s2 == n ? 1.0 : 0.0;
    if (s1 == s2) return binomial_term(n, s1, p);
    if (s1 > two_pow_53 || s2 > two_pow_53) return std::unexpected(Kind::Num);
    double sum = 0.0;
    // Adds the terms one by one, charging the budget for each. For n = 4, p = 0.5 and the range 2
    // to 3 the sum is 0.375 + 0.25 = 0.625.
    for (auto k = static_cast<std::uint64_t>(s1); k <= static_cast<std::uint64_t>(s2); ++k) {
        if (auto failure = budget.charge()) return std::unexpected(*failure);
        auto term = binomial_term(n, static_cast<double>(k), p);
        if (!term) return term;
        sum += *term;
    }
    if (!std::isfinite(sum)) return std::unexpected(Kind::Num);
    return std::clamp(sum, 0.0, 1.0);
}

KernelResult binomial_inverse(const IterationBudget& budget, double n, double p, double alpha) {
    if (!std::isfinite(n) || n < 0 || !integral(n) || !probability(p) ||
        !open_below_probability(alpha))
        return std::unexpected(Kind::Num);
    if (p == 0) return 0.0;
    if (p == 1 || alpha == 1) return n;
    if (n > two_pow_53) return std::unexpected(Kind::Num);
    // Bisects for the smallest count whose cumulative probability reaches alpha, keeping it within
    // lo..hi; n qualifies because its cumulative probability is 1. For n = 2, p = 0.5, alpha =
    // 0.6: mid = 1 gives 0.75, so hi = 1; mid = 0 gives 0.25, so lo = 1, the answer.
    std::uint64_t lo = 0, hi = static_cast<std::uint64_t>(n);
    while (lo < hi) {
        if (auto failure = budget.charge()) return std::unexpected(*failure);
        const std::uint64_t mid = lo + (hi - lo) / 2;
        auto c = binomial_cdf(budget, n, static_cast<double>(mid), p);
        if (!c) return c;
        if (*c < alpha)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The bisection presumes that computed probabilities rise with the count, which rounding can
    // upset. The result is therefore confirmed: it must reach alpha and the count below must not,
    // else "#NUM!".
    auto c = binomial_cdf(budget, n, static_cast<double>(lo), p);
    if (!c) return c;
    if (*c < alpha) return std::unexpected(Kind::Num);
    if (lo > 0) {
        auto below = binomial_cdf(budget, n, static_cast<double>(lo - 1), p);
        if (!below) return below;
        if (*below >= alpha) return std::unexpected(Kind::Num);
    }
    return static_cast<double>(lo);
}

KernelResult negative_binomial_pmf(double f, double s, double p) {
    if (!std::isfinite(f) || f < 0 || !integral(f) || !std::isfinite(s) || s < 1 || !integral(s) ||
        !open_below_probability(p))
        return std::unexpected(Kind::Num);
    // Certain success allows no failures; the general formula would multiply f = 0 by an infinite
    // logarithm.
    if (p == 1) return f == 0 ? 1.0 : 0.0;
    // Counts the orders of f failures before the last success. For f = 2, s = 3, p = 0.5 that is
    // C(4, 2) = 6, and 6 * 0.5^5 = 0.1875.
    auto c = ln_binomial_coefficient(f + s - 1, f);
    if (!c) return c;
    return from_log(s * std::log(p) + *c + f * std::log1p(-p));
}

// Truncated counts: x successes in a sample of n, drawn from a population of N that contains k
// successes.
struct Hypergeometric {
    double x, n, k, N;
};

// The four counts, read with the cumulative flag of HYPGEOM.DIST before any is tested.
std::expected<Hypergeometric, Kind> hypgeomdist_arguments(const Values& args) {
    const double sample = args[0], sample_size = args[1], successes = args[2], population = args[3];
    for (double v : {sample, sample_size, successes, population})
        if (!std::isfinite(v)) return std::unexpected(Kind::Num);
    const Hypergeometric h{std::trunc(sample), std::trunc(sample_size), std::trunc(successes),
                           std::trunc(population)};
    // Besides the sizes, x must be attainable. With N = 10, k = 7 and n = 5 only 3 items are not
    // successes, so at least 5 - 10 + 7 = 2 successes are drawn; the upper limit is the smaller of
    // n and k.
    if (!(h.k <= h.N) || !(h.k > 0) || !(h.n <= h.N) || !(h.n > 0) || !(h.N > 0) ||
        !(h.x <= std::min(h.n, h.k)) || !(h.x >= std::max(0.0, h.n - h.N + h.k)))
        return std::unexpected(Kind::Num);
    return h;
}

// For samples up to 10000 the probability is C(n, x) times the falling products of k and N - k,
// divided by that of N, all summed as logarithms. For N = 10, k = 4, n = 3, x = 1 this is 3 * 4 *
// (6 * 5) / (10 * 9 * 8) = 0.5. Larger samples use three log-gamma binomial coefficients, with no
// loop and no budget charge.
KernelResult hypergeometric_probability(const IterationBudget& budget, double x, double n, double k,
                                        double N) {
    double v = 0.0;
    if (n <= 10000) {
        double a = 0.0, b = 0.0, c = 0.0;
        for (double i = 0; i < x; ++i) {
            if (auto failure = budget.charge()) return std::unexpected(*failure);
            a += std::log(k - i);
        }
        for (double i = 0; i < n - x; ++i) {
            if (auto failure = budget.charge()) return std::unexpected(*failure);
            b += std::log(N - k - i);
        }
        for (double i = 0; i < n; ++i) {
            if (auto failure = budget.charge()) return std::unexpected(*failure);
            c += std::log(N - i);
        }
        const double ln_choose = lanczos_ln_gamma_plus_one(n) - lanczos_ln_gamma_plus_one(x) -
                                 lanczos_ln_gamma_plus_one(n - x);
        v = std::exp(ln_choose + a + b - c);
    } else {
        auto ln_choose = [](double top, double bottom) {
            return lanczos_ln_gamma_plus_one(top) - lanczos_ln_gamma_plus_one(bottom) -
                   lanczos_ln_gamma_plus_one(top - bottom);
        };
        v = std::exp(ln_choose(k, x) + ln_choose(N - k, n - x) - ln_choose(N, n));
    }
    if (!std::isfinite(v)) return std::unexpected(Kind::Num);
    return std::min(v, 1.0);
}

}  // namespace

EvalValue binom_dist(const Values& v) {
    const double successes = v[0], trials = v[1], p = v[2];
    const double s = std::trunc(successes);
    const double n = std::trunc(trials);
    // Testing after truncation means that -0.5 successes count as 0 and are accepted; the negated
    // forms also refuse NaN.
    if (!(s >= 0) || !(n >= s) || !probability(p)) return error(Kind::Num);
    if (v.logical(3))
        return kernel_value(
            binomial_range_probability(IterationBudget{v.context(), v.frame()}, n, p, 0, s));
    return kernel_value(binomial_pmf(n, s, p));
}

EvalValue binom_dist_range(const Values& v) {
    const double trials = v[0], p = v[1], first = v[2];
    const double n = std::trunc(trials);
    const double s = std::trunc(first);
    // Without a fourth argument the range shrinks to the single count s, and the kernel returns
    // one term.
    const double s2 = v.size() == 4 ? std::trunc(v[3]) : s;
    if (!(n >= 0) || !probability(p) || !(s >= 0) || !(s <= n) || !(s2 >= s) || !(s2 <= n))
        return error(Kind::Num);
    return kernel_value(
        binomial_range_probability(IterationBudget{v.context(), v.frame()}, n, p, s, s2));
}

EvalValue binom_inv(const Values& v) {
    const double trials = v[0], p = v[1], alpha = v[2];
    const double n = std::trunc(trials);
    if (!(n >= 0) || !probability(p) || !open_below_probability(alpha)) return error(Kind::Num);
    return kernel_value(binomial_inverse(IterationBudget{v.context(), v.frame()}, n, p, alpha));
}

EvalValue negbinom_dist(const Values& v, bool with_flag) {
    const double failures = v[0], successes = v[1], p = v[2];
    // The flag is read only for the form that has one, so the shorter form never touches a fourth
    // argument and gives the point probability.
    const bool cumulative = with_flag && v.logical(3);
    const double f = std::trunc(failures);
    const double s = std::trunc(successes);
    if (!(f >= 0) || !(s >= 1) || !open_below_probability(p)) return error(Kind::Num);
    if (!cumulative) return kernel_value(negative_binomial_pmf(f, s, p));
    // Infinite counts pass the comparisons above. The point probability checks for them itself,
    // but this branch goes straight to the beta kernel.
    if (!std::isfinite(f) || !std::isfinite(s)) return error(Kind::Num);
    if (p == 1) return EvalValue::number(1);
    // At most f failures before success s has probability I(p; s, f + 1).
    return kernel_value(
        regularized_incomplete_beta(IterationBudget{v.context(), v.frame()}, s, f + 1, p));
}

EvalValue hypgeom_dist(const Values& v, bool with_flag) {
    const bool cumulative = with_flag && v.logical(4);
    auto h = hypgeomdist_arguments(v);
    if (!h) return error(h.error());
    const IterationBudget budget{v.context(), v.frame()};
    if (!cumulative)
        return kernel_value(hypergeometric_probability(budget, h->x, h->n, h->k, h->N));
    // At the largest attainable count the cumulative probability is 1 by definition, so no terms
    // are summed.
    if (h->x == std::min(h->n, h->k)) return EvalValue::number(1);
    double sum = 0.0;
    // Starts at the smallest attainable count, since lower ones have probability 0. The budget is
    // charged per term here and again inside each term for samples up to 10000, so cost grows with
    // the number of terms times the sample size.
    for (double k = std::max(0.0, h->n - h->N + h->k); k <= h->x; ++k) {
        if (auto failure = budget.charge()) return error(*failure);
        auto term = hypergeometric_probability(budget, k, h->n, h->k, h->N);
        if (!term) return error(term.error());
        sum += *term;
    }
    if (!std::isfinite(sum)) return error(Kind::Num);
    // Rounding in the sum can exceed 1 slightly, hence the clamp.
    return EvalValue::number(std::clamp(sum, 0.0, 1.0));
}

}  // namespace gridmint::calculation::functions::distribution
