/*
 * Evaluates log-gamma, the incomplete beta and gamma functions and the normal quantile behind the
 * distribution members. Results are a number or an error Kind, and the iterative loops charge an
 * IterationBudget as they run, so a refusal ends them early. An incomplete beta call goes through
 * closed forms, then a large-parameter expansion near the mean, then a continued fraction on
 * whichever side converges quickly. Incomplete gamma chooses between a series and a continued
 * fraction in the same spirit. Prefactors are built as logarithms and switch to Stirling forms for
 * large parameters, where differences of log-gammas would cancel.
 */
#include "calculation/functions/distribution/numeric_kernels.hpp"

#include <algorithm>
#include <cmath>

#include "base/propagate.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions::distribution {

namespace {

// ln sqrt(2 pi) as the Lanczos formula adds it. Sharing one constant with the Stirling code would
// shift the last bit of one of the two.
constexpr double half_ln_two_pi_lanczos = 0.9189385332046728;
constexpr double half_ln_two_pi_stirling =
    0.9189385332046727;  // one ulp below the Lanczos constant
// From this size on, a beta parameter is handled through Stirling corrections instead of
// differences of Lanczos values.
constexpr double stirling_threshold = 2048.0;
// Size below which a Lentz denominator counts as too small to divide by.
constexpr double tiny_guard = 1.0020841800044864e-292;    // 2^-970
// The reciprocal of tiny_guard, used as the starting c of the gamma fraction and as d when its
// denominator falls below the guard.
constexpr double huge_guard = 9.9792015476736e291;        // 2^970
// The beta fraction stops when its last factor is this close to 1, far below what a double can
// show.
constexpr double convergence_dd = 7.888609052210118e-31;  // 2^-100
constexpr double epsilon = 2.220446049250313e-16;
// Cap shared by the beta fraction, the gamma series and the gamma fraction. Passing it ends in
// Kind::Num, whatever budget is left.
constexpr int max_fraction_steps = 100000;
// From here on Stirling's series with five corrections (stirling_tail) is exact to the last
// bit for ln Gamma, while the Lanczos sum loses about a x 1e-16 to the cancellation of
// its large terms.
constexpr double gamma_stirling_threshold = 16.0;

// The first entry is the constant term; the other fourteen are divided by x + 1 to x + 14 in
// order, so their positions matter.
constexpr double lanczos_coefficients[] = {
    0.9999999999999971,    57.15623566586292,       -59.59796035547549,     14.136097974741746,
    -0.4919138160976202,   3.399464998481189e-05,   4.652362892704858e-05,  -9.837447530487956e-05,
    0.0001580887032249125, -0.00021026444172410488, 0.00021743961811521265, -0.0001643181065367639,
    8.441822398385275e-05, -2.6190838401581408e-05, 3.6899182659531625e-06};

bool positive_finite(double v) {
    return std::isfinite(v) && v > 0;
}

// Double-double arithmetic: error-free sums and fused-multiply-add products.
DoubleDouble quick_two_sum(double a, double b) {
    // Gives the rounding error of a + b exactly, provided a is at least as large as b in
    // magnitude. These helpers need strict IEEE evaluation: a compiler allowed to reassociate
    // would reduce the error term to 0.
    const double s = a + b;
    return {s, b - (s - a)};
}
DoubleDouble two_sum(double a, double b) {
    // Works for operands in either order. For 2^53 + 1 the sum rounds to 2^53 and the low part
    // holds the lost 1.
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}
DoubleDouble dd_add(DoubleDouble a, DoubleDouble b) {
    DoubleDouble s = two_sum(a.hi, b.hi);
    return quick_two_sum(s.hi, s.lo + (a.lo + b.lo));
}
DoubleDouble dd_neg(DoubleDouble a) {
    return {-a.hi, -a.lo};
}
DoubleDouble dd_mul(DoubleDouble a, DoubleDouble b) {
    const double p = a.hi * b.hi;
    // fma returns the exact rounding error of the product of the high parts. The product of the
    // two low parts is beneath the precision kept and is left out.
    const double e = std::fma(a.hi, b.hi, -p) + (a.hi * b.lo + a.lo * b.hi);
    return quick_two_sum(p, e);
}
DoubleDouble dd(double v) {
    return {v, 0.0};
}
// 1/b: r0 = 1/b.hi refined twice by r + (1 - b r)/b.hi.
DoubleDouble dd_reciprocal(DoubleDouble b) {
    // For b = 3 the first guess falls short of 1/3 by about 1.85e-17; the residual recovers that
    // amount and it ends up in the low part. b.hi must not be 0.
    DoubleDouble r = dd(1.0 / b.hi);
    for (int i = 0; i < 2; ++i) {
        const DoubleDouble residual = dd_add(dd(1.0), dd_neg(dd_mul(b, r)));
        r = dd_add(r, dd(residual.hi / b.hi));
    }
    return r;
}
// A value too small to divide by is replaced by a single double.
DoubleDouble guard(DoubleDouble v) {
    if (std::fabs(v.hi) + std::fabs(v.lo) < tiny_guard)
        return dd(v.hi != 0 ? std::fabs(v.hi) : std::fabs(v.lo));
    return v;
}

// Logarithms of x / p and (1 - x) / q relative to the mean p = a / s, q = b / s, taken
// through log1p near the mean so that neither loses digits for huge parameters.
struct RelativeLogs {
    // The mean p and its complement q, with rx = ln(x / p) and ry = ln((1 - x) / q).
    double p, q, rx, ry;
};
RelativeLogs relative_logs(double a, double b, double x, double lx, double l1x) {
    const double s = a + b;
    const double p = a / s;
    const double q = b / s;
    // fma recovers what was lost in rounding a / s, so delta is the distance of x from the true
    // mean rather than from the rounded p.
    const double e = std::fma(-p, s, a) / s;
    const double delta = (x - p) - e;
    const double u = delta / p;
    const double w = delta / q;
    // x / p is 1 + u and (1 - x) / q is 1 - w. With p = 0.5 and x = 0.6 both ratios are 0.2,
    // giving ln 1.2 and ln 0.8. Farther from the mean the caller's logarithms are used.
    const double rx = std::fabs(u) < 0.5 ? std::log1p(u) : lx - std::log(p);
    const double ry = std::fabs(w) < 0.5 ? std::log1p(-w) : l1x - std::log(q);
    return {p, q, rx, ry};
}

// The continued fraction of I_x(a, b) by the modified Lentz method in double-double.
KernelResult beta_continued_fraction(const IterationBudget& budget, double a, double b, double x) {
    // Sums such as a + 1 are kept as exact pairs, since a large a would swallow the 1 in a plain
    // double. Callers arrange x below about (a + 1) / (a + b + 2), where the fraction converges
    // quickly.
    const DoubleDouble s = two_sum(a, b);
    const DoubleDouble a_plus_1 = two_sum(a, 1.0);
    const DoubleDouble a_minus_1 = two_sum(a, -1.0);
    const DoubleDouble one = dd(1.0);
    DoubleDouble c = one;
    // For a = b = 1 and x = 0.25 this gives 1 / 0.75 = 4/3. The first even numerator is then 0
    // because b - m is 0, the odd factor is 1, and 4/3 is returned. Times x (1 - x) = 0.1875 that
    // makes the expected 0.25.
    DoubleDouble d = dd_add(one, dd_neg(dd_div(dd_mul(s, dd(x)), a_plus_1)));
    d = dd_reciprocal(guard(d));
    DoubleDouble h = d;
    for (int m = 1;; ++m) {
        if (m > max_fraction_steps) return std::unexpected(Kind::Num);
        // One charge covers an even and an odd step together.
        if (auto failure = budget.charge()) return std::unexpected(*failure);
        const double m2 = 2.0 * m;
        // Even step.
        DoubleDouble numerator = dd_mul(dd_mul(dd(m), two_sum(b, -static_cast<double>(m))), dd(x));
        DoubleDouble denominator = dd_mul(dd_add(a_minus_1, dd(m2)), two_sum(a, m2));
        DoubleDouble alpha = dd_div(numerator, denominator);
        d = dd_reciprocal(guard(dd_add(one, dd_mul(alpha, d))));
        c = guard(dd_add(one, dd_div(alpha, c)));
        h = dd_mul(dd_mul(h, d), c);
        // Odd step.
        numerator = dd_mul(dd_mul(two_sum(a, m), dd_add(s, dd(m))), dd(x));
        denominator = dd_mul(two_sum(a, m2), dd_add(a_plus_1, dd(m2)));
        alpha = dd_neg(dd_div(numerator, denominator));
        d = dd_reciprocal(guard(dd_add(one, dd_mul(alpha, d))));
        c = guard(dd_add(one, dd_div(alpha, c)));
        // Convergence is judged on the odd step's factor, after both halves of the pass have gone
        // into h.
        const DoubleDouble delta = dd_mul(d, c);
        h = dd_mul(h, delta);
        const DoubleDouble off = dd_add(delta, dd(-1.0));
        if (std::fabs(off.hi) + std::fabs(off.lo) < convergence_dd) return h.hi + h.lo;
    }
}

}  // namespace

// Empty means the loop may go on; a Kind is the reason to stop, which callers return unchanged.
std::optional<Kind> IterationBudget::charge() const {
    return charge_iteration(context, frame);
}

DoubleDouble dd_div(DoubleDouble numerator, DoubleDouble denominator) {
    return dd_mul(numerator, dd_reciprocal(denominator));
}

// The first three terms of Stirling's series, 1/(12z) - 1/(360z^3) + 1/(1260z^5). The callers here
// pass values of 2048 or more, where the leading term is at most about 4.07e-5.
double stirling_correction(double z) {
    const double u = 1.0 / z;
    const double u2 = u * u;
    return u / 12.0 + u * u2 / -360.0 + u2 * (u * u2) / 1260.0;
}

// Returns ln Gamma(x + 1), so a whole n gives ln n!. Leaving out the division by x lets x = 0
// through, which the binomial and Poisson terms can use.
double lanczos_ln_gamma_plus_one(double x) {
    double sum = lanczos_coefficients[0];
    double denominator = x;
    for (int k = 1; k < 15; ++k) {
        denominator += 1.0;
        sum += lanczos_coefficients[k] / denominator;
    }
    const double shifted = x + 5.2421875;
    return (x + 0.5) * std::log(shifted) - shifted + half_ln_two_pi_lanczos + std::log(sum);
}

double lanczos_ln_gamma(double x) {
    return lanczos_ln_gamma_plus_one(x) - std::log(x);
}

KernelResult ln_gamma(double x) {
    if (!positive_finite(x)) return std::unexpected(Kind::Num);
    return lanczos_ln_gamma(x);
}

KernelResult ln_beta(double a, double b) {
    if (!positive_finite(a) || !positive_finite(b)) return std::unexpected(Kind::Num);
    const double s = a + b;
    const bool big_a = a >= stirling_threshold;
    const bool big_b = b >= stirling_threshold;
    if (big_a && big_b) {
        // With both parameters large, the big parts of the three log-gammas are cancelled on
        // paper. What remains is an entropy term in a / s and b / s plus small corrections.
        const double x = a / s;
        const double y = b / s;
        return s * (x * std::log(x) + y * std::log(y)) - 0.5 * std::log(s * (x * y)) +
               half_ln_two_pi_stirling + stirling_correction(a) + stirling_correction(b) -
               stirling_correction(s);
    }
    if (big_a || big_b) {
        const double big = std::max(a, b);
        const double small = std::min(a, b);
        // ln Gamma(big) - ln Gamma(s) reduces to terms in ln(big / s), and big / s is 1 - small /
        // s, so log1p keeps the digits when small is tiny beside s.
        return lanczos_ln_gamma(small) + (big - 0.5) * std::log1p(-small / s) + small -
               small * std::log(s) + stirling_correction(big) - stirling_correction(s);
    }
    auto total = ln_gamma(s);
    if (!total) return total;
    // For a = 2 and b = 3 this is ln 1 + ln 2 - ln 24 = -ln 12, matching B(2, 3) = 1/12.
    return lanczos_ln_gamma(a) + lanczos_ln_gamma(b) - *total;
}

// Takes ln x and ln(1 - x) from the caller, who may know them better than x shows. x itself still
// has to lie in [0, 1], and is used for the distance from the mean when a parameter is large.
KernelResult ln_beta_density(double a, double b, double x, double lx, double l1x) {
    if (!positive_finite(a) || !positive_finite(b) || !(x >= 0 && x <= 1))
        return std::unexpected(Kind::Num);
    const bool big_a = a >= stirling_threshold;
    const bool big_b = b >= stirling_threshold;
    double result = 0.0;
    if (big_a || big_b) {
        const double s = a + b;
        const RelativeLogs r = relative_logs(a, b, x, lx, l1x);
        if (big_a && big_b) {
            // The powers of p and q inside ln B cancel against those of x and 1 - x. At the mean
            // rx and ry are 0, and just the height of the peak is left.
            result = (a - 1) * r.rx + (b - 1) * r.ry + 0.5 * std::log(s / (r.p * r.q)) -
                     half_ln_two_pi_stirling - stirling_correction(a) - stirling_correction(b) +
                     stirling_correction(s);
        } else if (big_b) {
            auto lga = ln_gamma(a);
            if (!lga) return lga;
            result = (a - 1) * std::log(r.p) - 0.5 * std::log(r.q) + (b - 1) * r.ry +
                     (a - 1) * r.rx + a * std::log(s) - *lga - a;
            result = result - stirling_correction(b) + stirling_correction(s);
        } else {
            result = (b - 1) * std::log(r.q) - 0.5 * std::log(r.p) + (a - 1) * r.rx +
                     (b - 1) * r.ry + b * std::log(s) - lanczos_ln_gamma(b) - b;
            result = result - stirling_correction(a) + stirling_correction(s);
        }
    } else {
        auto lb = ln_beta(a, b);
        if (!lb) return lb;
        result = (a - 1) * lx + (b - 1) * l1x - *lb;
    }
    // At x = 0 with a = 1 the product 0 * -infinity is NaN, which is refused here. With a > 1 the
    // result is minus infinity and passes as a density of 0.
    if (std::isnan(result)) return std::unexpected(Kind::Num);
    return result;
}

KernelResult ln_binomial_coefficient(double n, double k) {
    // Both numbers must be whole with 0 <= k <= n. A NaN k differs from its own truncation and is
    // refused.
    if (!std::isfinite(n) || n != std::trunc(n) || k != std::trunc(k) || k < 0 || k > n)
        return std::unexpected(Kind::Num);
    if (k == 0 || k == n) return 0.0;
    // ln n! - ln k! - ln (n - k)!: for n = 5 and k = 2, ln 120 - ln 2 - ln 6 = ln 10.
    const double v = lanczos_ln_gamma_plus_one(n) - lanczos_ln_gamma_plus_one(k) -
                     lanczos_ln_gamma_plus_one(n - k);
    if (!std::isfinite(v)) return std::unexpected(Kind::Num);
    return v;
}

// The caller reads these by position: 0 to 4 go with rising powers of delta, 5 to 7 form the 1/s
// correction and 8 the 1/s^2 one. p must lie strictly between 0 and 1. At p = 0.5 the factor t is
// 0, so just entries 1, 3 and 6 remain, a handy check after an edit.
std::array<double, 9> incomplete_beta_asymptotic_coefficients(double p) {
    const double r = std::sqrt(-(p * (p - 1)));
    const double p2 = p * p - p + 1;
    const double pm1 = p - 1;
    const double t = 2 * p - 1;
    const double pp = p * p;
    const double pm1_2 = pm1 * pm1;
    return {
        t * r / (3 * p * pm1),
        r * p2 / (-12 * pp * pm1_2),
        t * r * (11 * pp - 11 * p + 23) / (270 * pp * p * (pm1_2 * pm1)),
        r * (329 * pp * pp - 658 * pp * p + 1587 * pp - 1258 * p + 353) /
            (-2160 * (pp * pp) * (pm1_2 * pm1_2)),
        (987 * pp * pp - 1974 * pp * p + 7277 * pp - 6290 * p + 2471) * t /
            (-4320 * std::pow(p * (1 - p), 4.5)),
        t * r * (23 * pp - 23 * p - 1) / (-540 * pp * pm1_2),
        p2 * (r * p2) / (288 * pp * p * (pm1_2 * pm1)),
        (pp - p - 23) * t * r * p2 / (3024 * (pp * pp) * (pm1_2 * pm1_2)),
        (23 * pp - 23 * p - 25) * p2 * t * r / (6048 * pp * p * (pm1_2 * pm1)),
    };
}

// Returns the lower and the upper tail for large a and b with x near the mean. A normal tail in
// eta gives the main part and the coefficient series corrects it.
std::expected<std::pair<double, double>, Kind> incomplete_beta_asymptotic(
    const IterationBudget& budget, double a, double b, double x) {
    const double s = a + b;
    const double p = a / s;
    const double e = std::fma(-p, s, a) / s;
    const double delta = (x - p) - e;
    const double q = 1 - p;
    const double u = delta / p;
    const double w = delta / q;
    double sigma = 0.0;
    double uk = u * u;
    double wk = w * w;
    // Sums p ln(x / p) + q ln((1 - x) / q) as a power series. It starts at k = 2 because the
    // first-order parts p u and q w both equal delta and cancel; computing them would leave
    // rounding noise.
    for (int k = 2; k <= 24; ++k) {
        if (auto failure = budget.charge()) return std::unexpected(*failure);
        const double term = k % 2 == 0 ? -(p * uk + q * wk) / k : (p * uk - q * wk) / k;
        sigma += term;
        uk *= u;
        wk *= w;
    }
    // sigma is at most 0 in exact terms, and max stops a rounding error from reaching the square
    // root. eta takes the sign of delta, so it tells which side of the mean x is on.
    const double eta = std::copysign(std::fabs(std::sqrt(std::max(-s * sigma, 0.0))), delta);
    const double envelope = std::exp(-eta * eta) / std::sqrt(s * 6.283185307179586);
    const auto c = incomplete_beta_asymptotic_coefficients(p);
    const double d2 = delta * delta;
    const double inv_s = 1.0 / s;
    const double series = c[0] + delta * c[1] + c[2] * d2 * 0.5 + delta * d2 * c[3] / 6 +
                          d2 * d2 * c[4] / 24 - inv_s * (c[5] + delta * c[6] + d2 * c[7] * 0.5) +
                          inv_s * (inv_s * c[8]);
    // Both tails are computed on their own, so the smaller one is not the leftover of a
    // subtraction from 1.
    return std::pair{0.5 * std::erfc(-eta) + envelope * series,
                     0.5 * std::erfc(eta) - envelope * series};
}

KernelResult incomplete_beta(const IterationBudget& budget, double a, double b, double x,
                             SuppliedLog lx_in, SuppliedLog l1x_in) {
    // At x = 0 the fraction is 1. An x that underflowed but came with its logarithm therefore
    // still gets the leading term x^a / (a B(a, b)).
    double cf = 1.0;
    if (x > 0) {
        auto fraction = beta_continued_fraction(budget, a, b, x);
        if (!fraction) return fraction;
        cf = *fraction;
    }
    const double lx = lx_in.supplied ? lx_in.value : std::log(x);
    const double l1x = l1x_in.supplied ? l1x_in.value : std::log1p(-x);
    const bool big_a = a >= stirling_threshold;
    const bool big_b = b >= stirling_threshold;
    const double s = a + b;
    double log_prefactor = 0.0;
    if (big_a || big_b) {
        RelativeLogs r{a / s, b / s, 0.0, 0.0};
        // With x at 0, a distance from the mean says nothing about how small the true x was, so
        // the relative logarithms come straight from the supplied ones.
        if (x > 0)
            r = relative_logs(a, b, x, lx, l1x);
        else
            r = {a / s, b / s, lx - std::log(a / s), l1x - std::log(b / s)};
        if (big_a && big_b) {
            log_prefactor = b * r.ry + a * r.rx + 0.5 * std::log(s * r.p * r.q) -
                            half_ln_two_pi_stirling - stirling_correction(a) -
                            stirling_correction(b) + stirling_correction(s);
        } else if (big_a) {
            if (!positive_finite(b)) return std::unexpected(Kind::Num);
            const double g = lanczos_ln_gamma_plus_one(b);
            const double lb = std::log(b);
            // ln b - g is -ln Gamma(b), taken from Lanczos because b is small; the large a
            // contributes just its Stirling correction. The last branch mirrors this with a and b
            // exchanged.
            log_prefactor = lb - g + (b * lb + (0.5 * std::log(r.p) + b * r.ry + a * r.rx) - b) -
                            stirling_correction(a) + stirling_correction(s);
        } else {
            if (!(a > 0)) return std::unexpected(Kind::Num);
            const double g = lanczos_ln_gamma_plus_one(a);
            const double la = std::log(a);
            log_prefactor = la - g + (a * la + (0.5 * std::log(r.q) + b * r.ry + a * r.rx) - a) -
                            stirling_correction(b) + stirling_correction(s);
        }
    } else {
        auto lb = ln_beta(a, b);
        if (!lb) return lb;
        log_prefactor = a * lx + b * l1x - *lb;
    }
    // Prefactor, fraction and the division by a meet as logarithms, so one exponential carries the
    // whole range. Rounding may push the result slightly over 1, hence the cap.
    const double result = std::exp(log_prefactor + std::log(cf) - std::log(a));
    if (!std::isfinite(result)) return std::unexpected(Kind::Num);
    return std::min(result, 1.0);
}

namespace {

// The checks and closed forms shared by both tails; a value when one applies.
std::optional<KernelResult> beta_edge_cases(double a, double b, double x, SuppliedLog lx,
                                            SuppliedLog l1x, bool upper) {
    // A refusal also fills the optional, so callers return whatever it holds; an empty one means
    // that the general methods must run.
    if (!positive_finite(a) || !positive_finite(b) || !(x >= 0 && x <= 1))
        return std::unexpected(Kind::Num);
    // x == 0 is taken as exact only without a supplied logarithm. With one, x is a value that
    // rounded to 0 and its tail still has to be computed.
    if (x == 0 && !lx.supplied) return upper ? 1.0 : 0.0;
    if (x == 1 && !l1x.supplied) return upper ? 0.0 : 1.0;
    if (a == 1 && b == 1 && !lx.supplied) return upper ? 1 - x : x;
    // With equal shapes the distribution is symmetric about 0.5, so both tails are one half.
    if (a == b && x == 0.5) return 0.5;
    return std::nullopt;
}

bool asymptotic_applies(double a, double b, double x) {
    if (std::min(a, b) < 1000000) return false;
    const double s = a + b;
    // v is the variance of the beta distribution, and the expansion is used within 12 standard
    // deviations of the mean. For a = b = 1000000 the deviation is about 0.000354, so x must lie
    // between about 0.4958 and 0.5042.
    const double v = a * b / (s * s * (s + 1));
    return positive_finite(v) && std::fabs(x - a / s) <= 12 * std::sqrt(v);
}

}  // namespace

KernelResult regularized_incomplete_beta(const IterationBudget& budget, double a, double b,
                                         double x, SuppliedLog lx, SuppliedLog l1x) {
    if (auto edge = beta_edge_cases(a, b, x, lx, l1x, false)) return *edge;
    if (asymptotic_applies(a, b, x)) {
        GRIDMINT_TRY_BIND(pair, incomplete_beta_asymptotic(budget, a, b, x));
        return pair->first;
    }
    const double s = a + b;
    if (x < (a + 1) / (s + 2))
        return incomplete_beta(budget, a, b, x, SuppliedLog{lx.supplied && x <= 0, lx.value},
                               SuppliedLog{});
    // exp of the supplied logarithm keeps a complement that 1 - x would round away. The two
    // logarithms trade places along with the shapes.
    const double y = l1x.supplied ? std::exp(l1x.value) : 1 - x;
    auto r = incomplete_beta(budget, b, a, y, l1x, lx);
    if (!r) return r;
    return 1 - *r;
}

KernelResult regularized_incomplete_beta_upper(const IterationBudget& budget, double a, double b,
                                               double x, SuppliedLog lx, SuppliedLog l1x) {
    if (auto edge = beta_edge_cases(a, b, x, lx, l1x, true)) return *edge;
    if (asymptotic_applies(a, b, x)) {
        GRIDMINT_TRY_BIND(pair, incomplete_beta_asymptotic(budget, a, b, x));
        return pair->second;
    }
    // The mirror image of the lower tail: here the subtraction falls on the small-x side, while
    // the large-x side returns its small tail directly.
    const double s = a + b;
    if (x < (a + 1) / (s + 2)) {
        auto r = incomplete_beta(budget, a, b, x, lx, l1x);
        if (!r) return r;
        return 1 - *r;
    }
    const double y = l1x.supplied ? std::exp(l1x.value) : 1 - x;
    return incomplete_beta(budget, b, a, y, l1x, lx);
}

namespace {

// ln Gamma(z) - ((z - 1/2) ln z - z + ln sqrt(2 pi)): Stirling's series to the z^-9 term.
double stirling_tail(double z) {
    // Has two more terms than stirling_correction because it serves arguments from 16 upwards
    // rather than from 2048.
    const double u = 1 / z;
    const double u2 = u * u;
    return u * (1.0 / 12 + u2 * (-1.0 / 360 + u2 * (1.0 / 1260 + u2 * (-1.0 / 1680 + u2 / 1188))));
}

// ln(1 + d) - d for |d| <= 1/2 with every digit: with y = d / (2 + d), ln(1 + d) is
// 2 atanh(y), and its series leaves -d^2 / (2 + d) + 2 y^3 (1/3 + y^2/5 + y^4/7 + ...).
double log1p_minus(double d) {
    // For d = 0.5, y is 0.2: the first part is -0.1 and the series adds about 0.005465, giving
    // -0.094535 = ln 1.5 - 0.5. Subtracting d from a computed logarithm would lose digits for
    // small d.
    const double y = d / (2 + d);
    const double y2 = y * y;
    double power = 1.0, sum = 0.0;
    for (int k = 3; k < 60; k += 2) {
        const double term = power / k;
        sum += term;
        if (term < sum * epsilon) break;
        power *= y2;
    }
    return -d * d / (2 + d) + 2 * y * y2 * sum;
}

// The series of P(a, x) for x < a + 1, summed in double-double so that its thousands of
// terms for a large a keep their digits. It stops when the rest, bounded by the geometric
// series of the next term's ratio x / (b + 1), no longer shows in the sum.
KernelResult gamma_series_sum(const IterationBudget& budget, double a, double x) {
    // Adds 1 + x/(a+1) + x^2/((a+1)(a+2)) and so on. For a = x = 1 the sum tends to e - 1, and
    // times the prefactor e^-1 that is 0.632.
    DoubleDouble term = dd(1.0), sum = dd(1.0);
    double b = a;
    for (int pass = 0;; ++pass) {
        if (pass >= max_fraction_steps) return std::unexpected(Kind::Num);
        if (auto failure = budget.charge()) return std::unexpected(*failure);
        b += 1;
        // x / b with the remainder of its rounding as the low part.
        const double q = x / b;
        term = dd_mul(term, quick_two_sum(q, std::fma(-q, b, x) / b));
        sum = dd_add(sum, term);
        // b has already reached a + 1 and x is below that, so b + 1 - x is positive and the bound
        // makes sense. Calling this with a larger x would break the stopping test.
        const double rest = std::fabs(term.hi) * std::max(1.0, x / (b + 1 - x));
        if (rest < std::fabs(sum.hi) * epsilon) return sum.hi + sum.lo;
    }
}

// The continued fraction of Q(a, x) for x >= a + 1 by the modified Lentz method.
KernelResult gamma_continued_fraction(const IterationBudget& budget, double a, double x) {
    // For a = 1 and x = 2, h starts at 1/2 and the first numerator is 0, so 0.5 is returned. The
    // prefactor 2 e^-2 turns it into Q = e^-2.
    double b = x + 1 - a, c = huge_guard, d = 1 / b, h = d;
    for (int i = 1;; ++i) {
        if (i > max_fraction_steps) return std::unexpected(Kind::Num);
        if (auto failure = budget.charge()) return std::unexpected(*failure);
        const double an = -i * (i - a);
        b += 2;
        d = b + an * d;
        c = b + an / c;
        if (std::fabs(c) < tiny_guard) c = tiny_guard;
        d = std::fabs(d) < tiny_guard ? huge_guard : 1 / d;
        const double del = c * d;
        h *= del;
        if (std::fabs(del - 1) < epsilon) return h;
    }
}

}  // namespace

// Logarithm of x^a e^-x / Gamma(a + 1), the prefactor shared by both gamma expansions. ln_x is
// passed in because callers may have it before x.
double ln_poisson_term(double a, double x, double ln_x) {
    if (a < gamma_stirling_threshold) return a * ln_x - x - lanczos_ln_gamma_plus_one(a);
    // ln Gamma(a + 1) = (a + 1/2) ln a - a + ln sqrt(2 pi) + the Stirling tail, so the term is
    // a (ln(x / a) - (x - a) / a) - ln sqrt(2 pi a) - tail, the first part taken through
    // ln(1 + d) - d near the mean.
    const double d = (x - a) / a;
    // At x = a the deviation is exactly 0 and just the peak height is left: for a = 100 the result
    // is about -3.2224, a term of 0.03986.
    const double deviation =
        std::fabs(d) <= 0.5 ? a * log1p_minus(d) : a * (ln_x - std::log(a)) - (x - a);
    return deviation - 0.5 * std::log(a) - half_ln_two_pi_stirling - stirling_tail(a);
}

std::expected<GammaTails, Kind> regularized_gamma(const IterationBudget& budget, double a, double x,
                                                  double ln_x) {
    if (!positive_finite(a) || !std::isfinite(x) || x < 0) return std::unexpected(Kind::Num);
    if (x == 0) return GammaTails{0.0, 1.0};
    // Below a + 1 the series gives P, above it the continued fraction gives Q; each is the
    // prefactor x^a e^-x / Gamma(a + 1) (times a for Q) times the sum or fraction.
    const bool series = x < a + 1;
    const double log_prefactor = ln_poisson_term(a, x, ln_x) + (series ? 0.0 : std::log(a));
    if (std::isnan(log_prefactor)) return std::unexpected(Kind::Num);
    double tail = 0.0;
    // A prefactor below the underflow limit leaves the tail at 0, and neither loop runs or spends
    // budget.
    if (log_prefactor >= exp_underflow_log) {
        GRIDMINT_TRY_BIND(factor, series ? gamma_series_sum(budget, a, x)
                                         : gamma_continued_fraction(budget, a, x));
        const double value = std::exp(log_prefactor) * *factor;
        if (!std::isfinite(value)) return std::unexpected(Kind::Num);
        tail = std::clamp(value, 0.0, 1.0);
    }
    // The tail that was computed is returned as it is and the other is its complement. For a = 1
    // and x = 2 the fraction gives the upper tail 0.1353, and the lower becomes 0.8647.
    return series ? GammaTails{tail, 1 - tail} : GammaTails{1 - tail, tail};
}

namespace {

KernelResult lower_tail(const std::expected<GammaTails, Kind>& tails) {
    if (!tails) return std::unexpected(tails.error());
    return tails->lower;
}

}  // namespace

// Takes ln x so that a caller can form x / beta by subtracting logarithms. Beyond the overflow
// limit of exp the lower tail is 1.
KernelResult incomplete_gamma(const IterationBudget& budget, double a, double ln_x) {
    if (!positive_finite(a) || !std::isfinite(ln_x)) return std::unexpected(Kind::Num);
    if (ln_x > exp_overflow_log) return 1.0;
    return lower_tail(regularized_gamma(budget, a, std::exp(ln_x), ln_x));
}

KernelResult incomplete_gamma_for_inverse(const IterationBudget& budget, double a, double x) {
    // regularized_gamma refuses a negative x and answers 0 for x = 0 before it reads ln x.
    return lower_tail(regularized_gamma(budget, a, x, x > 0 ? std::log(x) : 0.0));
}

// Finds |z| from the smaller tail q by Newton's method inside a shrinking bracket and restores the
// sign at the end. p = 0.975 and p = 0.025 both have q of about 0.025 and give 1.96 and -1.96.
KernelResult inverse_standard_normal(const IterationBudget& budget, double p) {
    constexpr double sqrt_two = 1.4142135623730951;
    constexpr double sqrt_two_pi = 2.5066282746310002;
    constexpr double width = 8.881784197001252e-16;  // 2^-50
    if (!(std::isfinite(p) && p > 0 && p < 1)) return std::unexpected(Kind::Num);
    const double q = std::min(p, 1 - p);
    // The bracket reaches past any root: even for the smallest positive double, the starting value
    // sqrt(-2 ln q) is about 38.6.
    double low = 0.0, high = 40.0;
    // Near the middle the distance from 0.5 is matched through erf. In the tails ln q is matched
    // instead, since probabilities that small would make absolute differences useless.
    const bool central = q >= 0.25;
    const double offset = std::fabs(p - 0.5);
    const double ln_q = std::log(q);
    double x = central ? offset * sqrt_two_pi : std::sqrt(-2 * ln_q);
    for (int iteration = 0;; ++iteration) {
        if (iteration >= 80) return std::unexpected(Kind::Num);
        if (auto failure = budget.charge()) return std::unexpected(*failure);
        double g = 0.0, step = 0.0;
        if (central) {
            g = std::erf(x / sqrt_two) / 2 - offset;
            step = g / (std::exp(-x * x / 2) / sqrt_two_pi);
        } else {
            double tail_log = 0.0, ratio = 0.0;
            if (x < 8) {
                const double tail = std::erfc(x / sqrt_two) / 2;
                tail_log = std::log(tail);
                // Density over tail, which is the slope of g in the logarithmic form, so g / ratio
                // is the Newton step.
                ratio = (std::exp(-x * x / 2) / sqrt_two_pi) / tail;
            } else {
                double t = 0.0;
                // From 8 on, the ratio comes from a continued fraction evaluated from its 32nd
                // level inwards, which does not need the tail itself and so avoids its underflow.
                // These levels are charged to the budget as well.
                for (int k = 32; k >= 1; --k) {
                    if (auto failure = budget.charge()) return std::unexpected(*failure);
                    t = k / (x + t);
                }
                ratio = x + t;
                tail_log = -x * x / 2 - half_ln_two_pi_stirling - std::log(ratio);
            }
            g = ln_q - tail_log;
            step = g / ratio;
        }
        // The comparison must include equality: for p = 0.5 both x and step are 0, and the loop
        // ends on its first pass.
        if (std::fabs(step) <= x * width) break;
        // In both forms g rises with x, so a negative g means x is too small and becomes the lower
        // end.
        if (g < 0)
            low = x;
        else
            high = x;
        const double newton = x - step;
        // A Newton step that leaves the bracket is replaced by the midpoint, so an overshoot
        // cannot carry x away from the root.
        x = (newton > low && newton < high) ? newton : low + (high - low) * 0.5;
    }
    return p < 0.5 ? -x : x;
}

}  // namespace gridmint::calculation::functions::distribution
