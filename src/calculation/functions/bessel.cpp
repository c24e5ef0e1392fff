#include "calculation/functions/bessel.hpp"

#include <algorithm>
#include <cmath>
#include <expected>
#include <limits>
#include <optional>

#include "base/propagate.hpp"
#include "calculation/functions/distribution/numeric_kernels.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;
using Kernel = std::expected<double, Kind>;

constexpr double exp_upper = 709.782712893384;
constexpr double exp_lower = -744.4400719213812;
constexpr double convergence = 1.7763568394002505E-15;  // 2^-49
// Floor in the convergence tests, so that a sum at or near zero does not shrink the tolerated term
// to nothing.
constexpr double smallest_normal = 2.2250738585072014E-308;
constexpr double euler_gamma = 0.5772156649015329;
constexpr double two_over_pi = 0.6366197723675814;
constexpr double root_two_over_pi = 0.7978845608028654;
constexpr double root_half = 0.7071067811865476;
// Limits loop passes and is also the largest order bessel_value accepts, so raising it widens the
// accepted orders too.
constexpr std::uint32_t term_cap = 100000;
constexpr double platform_j_threshold = 8.148143905337944E+90;  // 2^302

// Beyond the bounds the result is set outright: 710 gives infinity and -745 gives 0, so overflow
// and underflow are ordinary values here, not errors.
double clamped_exp(double x) {
    if (x > exp_upper) return std::numeric_limits<double>::infinity();
    if (x < exp_lower) return 0.0;
    return std::exp(x);
}

// hi + lo with hi = fl(hi + lo).
struct DoubleDouble {
    double hi = 0;
    double lo = 0;
    double value() const { return hi + lo; }
    double magnitude() const { return std::fabs(hi) + std::fabs(lo); }
};

// Expects e to be small beside s, since only then does e - (hi - s) recover what rounding lost.
// With s = 1 and e = 2^-60, hi is 1 and lo keeps the 2^-60.
DoubleDouble renormalised(double s, double e) {
    const double hi = s + e;
    return {hi, e - (hi - s)};
}

DoubleDouble operator+(const DoubleDouble& a, const DoubleDouble& b) {
    const double s = a.hi + b.hi;
    const double bb = s - a.hi;
    // The exact rounding error of s, whichever operand is larger. It depends on this order of
    // operations: a compiler mode that reassociates floating-point arithmetic would reduce it to
    // zero.
    const double e = (a.hi - (s - bb)) + (b.hi - bb);
    return renormalised(s, e + a.lo + b.lo);
}

DoubleDouble operator-(const DoubleDouble& a) {
    return {-a.hi, -a.lo};
}

DoubleDouble operator*(const DoubleDouble& a, const DoubleDouble& b) {
    const double p = a.hi * b.hi;
    // The fma yields the exact rounding error of p, and the cross products bring in the low parts.
    // The product of the two low parts is left out as negligible.
    const double e = std::fma(a.hi, b.hi, -p) + (a.hi * b.lo + a.lo * b.hi);
    return renormalised(p, e);
}

DoubleDouble dd(double x) {
    return {x, 0};
}

// a / b: the reciprocal of b.hi refined twice by Newton steps, then multiplied by a.
DoubleDouble dd_div(const DoubleDouble& a, const DoubleDouble& b) {
    DoubleDouble r = dd(1 / b.hi);
    for (int step = 0; step < 2; ++step) {
        // The residual 1 - b * r needs double-double, because in plain double the tiny difference
        // would be mostly rounding error.
        const DoubleDouble residual = dd(1) + -(b * r);
        r = r + dd(residual.value() / b.hi);
    }
    return a * r;
}

// The positive nodes of the 64-point Gauss-Legendre rule on [-1, 1], ascending, with
// their weights.
struct GaussNode {
    double node;
    double weight;
};
// Only half of the symmetric rule is stored: each of the 32 entries must be used at both node and
// -node with the same weight, as bessel_k does.
constexpr GaussNode gauss_legendre_64[] = {
    {0.024350292663424433, 0.048690957009139724}, {0.07299312178779904, 0.04857546744150343},
    {0.12146281929612056, 0.048344762234802954},  {0.16964442042399283, 0.04799938859645831},
    {0.21742364374000708, 0.04754016571483031},   {0.2646871622087674, 0.04696818281621002},
    {0.31132287199021097, 0.046284796581314416},  {0.3572201583376681, 0.04549162792741814},
    {0.4022701579639916, 0.044590558163756566},   {0.4463660172534641, 0.04358372452932345},
    {0.48940314570705296, 0.04247351512365359},   {0.5312794640198946, 0.04126256324262353},
    {0.571895646202634, 0.03995374113272034},     {0.6111553551723933, 0.038550153178615626},
    {0.6489654712546573, 0.03705512854024005},    {0.6852363130542333, 0.035472213256882386},
    {0.7198818501716109, 0.033805161837141606},   {0.7528199072605319, 0.03205792835485155},
    {0.7839723589433414, 0.030234657072402478},   {0.8132653151227975, 0.028339672614259483},
    {0.8406292962525803, 0.02637746971505466},    {0.8659993981540928, 0.024352702568710874},
    {0.8893154459951141, 0.022270173808383253},   {0.9105221370785028, 0.02013482315353021},
    {0.9295691721319396, 0.017951715775697343},   {0.9464113748584028, 0.015726030476024718},
    {0.9610087996520538, 0.013463047896718643},   {0.973326827789911, 0.011168139460131128},
    {0.983336253884626, 0.008846759826363947},    {0.9910133714767443, 0.006504457968978363},
    {0.9963401167719553, 0.004147033260562468},   {0.9993050417357722, 0.001783280721696433},
};

// Holds references only, so the context and the frame must outlive it.
struct Kernels {
    const EvaluationContext& context;
    const EvaluationFrame& frame;

    // Gives nothing when the pass may go on, otherwise the error that the calling loop must return
    // at once.
    std::optional<Kind> step() const { return charge_iteration(context, frame); }

    // ln I_n(x) for x > 0: the series summed in logarithms relative to its largest term.
    Kernel ln_bessel_i(std::uint32_t n, double x) const {
        const double order = n;
        // Successive terms have the ratio (x/2)^2 / (k (k + n)), which passes 1 near this index.
        // For n = 0 and x = 10 it is 5, where the ratio is 25 / 25.
        const double k0 = std::floor((std::hypot(order, x) - order) / 2);
        if (k0 > term_cap) return std::unexpected(Kind::Num);
        const double l = std::log(x / 2);
        auto ln_term = [&](double k) {
            return l * (2 * k + order) - distribution::lanczos_ln_gamma(k + 1) -
                   distribution::lanczos_ln_gamma(order + k + 1);
        };
        const double peak = ln_term(k0);
        double sum = 0, compensation = 0;
        for (std::uint32_t k = 0;; ++k) {
            if (k > term_cap) return std::unexpected(Kind::Num);
            if (auto stop = step()) return std::unexpected(*stop);
            // Relative to the peak the terms stay near or below 1, so the sum cannot overflow even
            // where I_n(x) itself would.
            const double r = clamped_exp(ln_term(k) - peak);
            const double y = r - compensation;
            const double t = sum + y;
            // Compensated summation: the part of y lost in sum + y is taken off the next term.
            compensation = (t - sum) - y;
            sum = t;
            // Terms before the peak may be tiny while larger ones are still to come, so the size
            // test counts only beyond k0.
            if (k > k0 && r <= sum * convergence) break;
        }
        return peak + std::log(sum);
    }

    Kernel bessel_i(std::uint32_t n, double x) const {
        if (x == 0) return n == 0 ? 1.0 : 0.0;
        auto ln_i = ln_bessel_i(n, x);
        if (!ln_i) return ln_i;
        return clamped_exp(*ln_i);
    }

    // Sums the alternating power series in double-double. Near x = 40 the largest terms are around
    // 1E16 while the result is below 1, so plain double would lose every digit to cancellation.
    // For n = 0 and x = 2 the terms run 1, -1, 0.25, -0.0278 and approach 0.2239.
    Kernel bessel_j_series(std::uint32_t n, double x) const {
        if (x == 0) return n == 0 ? 1.0 : 0.0;
        const double h = x / 2;
        DoubleDouble c = dd(1);
        // Builds the leading term (x/2)^n / n! factor by factor, which avoids forming a huge power
        // and a huge factorial separately.
        for (std::uint32_t i = 1; i <= n; ++i) {
            if (auto stop = step()) return std::unexpected(*stop);
            c = c * dd_div(dd(h), dd(i));
        }
        // The leading term has underflowed, and the later ones are multiples of it, so the sum
        // would be zero as well.
        if (c.hi == 0) return 0.0;
        // The fma keeps the rounding error of h * h, so q carries the square in full double-double
        // precision.
        const DoubleDouble q = renormalised(h * h, std::fma(h, h, -(h * h)));
        DoubleDouble t = c, sum = c;
        for (std::uint32_t k = 0;; ++k) {
            if (k >= term_cap) return std::unexpected(Kind::Num);
            if (auto stop = step()) return std::unexpected(*stop);
            t = dd_div(t * q, dd(-(static_cast<double>(k) + 1) * (static_cast<double>(n) + k + 1)));
            sum = sum + t;
            if (t.magnitude() <= convergence * std::max(sum.magnitude(), smallest_normal)) break;
        }
        return sum.value();
    }

    struct Hankel {
        double j;
        double y;
    };

    // J_n and Y_n for n in {0, 1} and x > 40.
    std::expected<Hankel, Kind> hankel_asymptotic(std::uint32_t n, double x) const {
        const double mu = 4.0 * n * n;
        double p = 1, q = 0, t = 1, previous = std::numeric_limits<double>::infinity();
        for (std::uint32_t k = 1; k <= term_cap; ++k) {
            if (auto stop = step()) return std::unexpected(*stop);
            const double odd = 2.0 * k - 1;
            // Each term comes from the one before: t_k = t_{k-1} (mu - (2k - 1)^2) / (8 k x). For
            // n = 0 the first is -1 / (8x).
            t = ((1 / x) * (t * (mu - odd * odd))) / (8.0 * k);
            // The expansion is asymptotic and its terms eventually grow again; summing stops
            // before the first larger term is added.
            if (k >= 2 && std::fabs(t) > previous) break;
            // Odd terms go to q and even ones to p, with signs alternating within each: k = 1
            // adds, 2 and 3 subtract, 4 and 5 add.
            if (k % 2 == 1)
                q += (k - 1) % 4 == 0 ? t : -t;
            else
                p += k % 4 == 0 ? t : -t;
            previous = std::fabs(t);
            if (std::fabs(t) <= convergence * std::max({std::fabs(p), std::fabs(q), 1.0})) break;
        }
        const double s = std::sin(x), c = std::cos(x);
        // The phase is x - n pi/2 - pi/4. Expanding it by the addition formulas avoids subtracting
        // a rounded multiple of pi from a large x.
        const double sigma = n % 2 == 1 ? -root_half : root_half;
        const double cos_chi = c * sigma + s * root_half;
        const double sin_chi = s * sigma - c * root_half;
        const double f = root_two_over_pi / std::sqrt(x);
        return Hankel{f * (cos_chi * p - sin_chi * q), f * (sin_chi * p + cos_chi * q)};
    }

    Kernel bessel_j01(std::uint32_t n, double x) const {
        if (x <= 40) return bessel_j_series(n, x);
        GRIDMINT_TRY_BIND(h, hankel_asymptotic(n, x));
        return h->j;
    }

    // f_n from f_0 and f_1 by the forward recurrence f_{k+1} = f_k (2k / x) - f_{k-1},
    // optionally ending at the first infinity.
    Kernel forward(std::uint32_t n, double x, double f0, double f1, bool stop_at_infinity) const {
        if (n == 0) return f0;
        for (std::uint32_t k = 1; k < n; ++k) {
            if (auto stop = step()) return std::unexpected(*stop);
            const double next = f1 * (2.0 * k / x) - f0;
            f0 = f1;
            f1 = next;
            // After two infinities in a row the next step would subtract infinity from infinity
            // and give NaN, so the loop leaves with the first.
            if (stop_at_infinity && std::isinf(f1)) break;
        }
        return f1;
    }

    Kernel bessel_j(std::uint32_t n, double x) const {
        // The platform's jn does this range in one call, without charging the budget. The cast is
        // in range because bessel_value limits n to term_cap.
        if (x >= platform_j_threshold) return ::jn(static_cast<int>(n), x);
        if (x <= 40) return bessel_j_series(n, x);
        // The forward recurrence is stable for J only while the order does not exceed x; above
        // that, rounding errors grow faster than J_n falls.
        if (x >= n) {
            GRIDMINT_TRY_BIND(h0, hankel_asymptotic(0, x));
            GRIDMINT_TRY_BIND(h1, hankel_asymptotic(1, x));
            return forward(n, x, h0->j, h1->j, false);
        }
        // x < n: the ratio J_n / J_{n-1} from a continued fraction, then the backward
        // recurrence down to J_0 and J_1, scaled by their true values.
        const double w = 2.0 * n / x, h = 2 / x;
        double q0 = w, z = w + h, q1 = w * z - 1;
        std::uint32_t k = 1;
        // Finds how many levels the continued fraction needs: q1 follows the growth of its
        // denominators, and the truncation error shrinks as they grow.
        while (q1 < 1E9 && std::isfinite(q1)) {
            if (auto stop = step()) return std::unexpected(*stop);
            if (k == term_cap) return std::unexpected(Kind::Num);
            ++k;
            z += h;
            const double next = q1 * z - q0;
            q0 = q1;
            q1 = next;
        }
        if (std::uint64_t{n} + k > std::uint64_t{std::numeric_limits<std::int32_t>::max()})
            return std::unexpected(Kind::Num);
        double t = 0;
        // Evaluates the fraction from its deepest level outwards. The last pass has i = 2n, which
        // leaves t = J_n / J_{n-1}.
        for (std::int64_t i = 2 * (std::int64_t{n} + k); i >= 2 * std::int64_t{n}; i -= 2) {
            if (auto stop = step()) return std::unexpected(*stop);
            t = 1 / (static_cast<double>(i) / x - t);
        }
        // a and b stand for J_n and J_{n-1} on a common unknown scale with b = 1, so on that scale
        // J_n is t.
        double a = t, b = 1;
        for (std::uint32_t i = n - 1; i >= 1; --i) {
            if (auto stop = step()) return std::unexpected(*stop);
            double next = b * (2.0 * i) / x - a;
            // Rescales before overflow. Dividing a, b and t by the same number keeps their ratios,
            // which are what the final line uses.
            if (std::fabs(next) > 1E100) {
                a = b / next;
                t = t / next;
                next = 1;
            } else {
                a = b;
            }
            b = next;
        }
        auto z0 = bessel_j01(0, x);
        if (!z0) return z0;
        auto z1 = bessel_j01(1, x);
        if (!z1) return z1;
        // Now b is proportional to J_0 and a to J_1. Scaling by the larger true value avoids
        // dividing by a number near zero when x lies close to a root of the other.
        return std::fabs(*z0) >= std::fabs(*z1) ? t * *z0 / b : t * *z1 / a;
    }

    // Needs x > 0, because the logarithm and the divisions by x below have no value at zero.
    Kernel bessel_y(std::uint32_t n, double x) const {
        double y0, y1;
        if (x <= 40) {
            auto j0 = bessel_j_series(0, x);
            if (!j0) return j0;
            auto j1 = bessel_j_series(1, x);
            if (!j1) return j1;
            const double h = x / 2;
            const DoubleDouble q = renormalised(h * h, std::fma(h, h, -(h * h)));
            DoubleDouble t = dd(1), harmonic, s0, s1;
            for (std::uint32_t k = 1;; ++k) {
                if (k > term_cap) return std::unexpected(Kind::Num);
                if (auto stop = step()) return std::unexpected(*stop);
                const double kk = k;
                t = dd_div(t * q, dd(-(kk * kk)));
                harmonic = harmonic + dd_div(dd(1), dd(kk));
                // The k-th term is -H_k t, with H_k the harmonic number and t = (-x^2/4)^k /
                // (k!)^2. For x = 2 the first two are 1 and -0.375.
                const DoubleDouble u = -(harmonic * t);
                s0 = s0 + u;
                // Weighting by k gives the series for Y_1, which is minus the derivative of Y_0.
                s1 = s1 + dd(kk) * u;
                if (std::fabs(u.value()) <=
                    convergence * std::max(std::fabs(s0.value()), smallest_normal))
                    break;
            }
            const double g = std::log(h) + euler_gamma;
            y0 = two_over_pi * (g * *j0 + s0.value());
            y1 = two_over_pi * (g * *j1 - *j0 / x - 2 * s1.value() / x);
        } else {
            GRIDMINT_TRY_BIND(h0, hankel_asymptotic(0, x));
            GRIDMINT_TRY_BIND(h1, hankel_asymptotic(1, x));
            y0 = h0->y;
            y1 = h1->y;
        }
        // Y grows in size with the order once n passes x, so the forward recurrence is stable
        // here, but it can reach infinity.
        return forward(n, x, y0, y1, true);
    }

    // Works on e^x K: the series for small x, the quadrature otherwise, then the order
    // recurrence in logarithms.
    Kernel bessel_k(std::uint32_t n, double x) const {
        double e0 = 0, e1 = 0;
        if (x < 0.1) {
            const double y = x * x / 4;
            double f = 1, harmonic = 0, s0 = 0, s1 = 0;
            for (std::uint32_t k = 1;; ++k) {
                if (k > term_cap) return std::unexpected(Kind::Num);
                if (auto stop = step()) return std::unexpected(*stop);
                const double kk = k;
                f = f * y / (kk * kk);
                harmonic += 1 / kk;
                const double u = harmonic * f;
                s0 += u;
                s1 += u * kk;
                if (std::fabs(u) <= convergence * std::max(std::fabs(s0), smallest_normal)) break;
            }
            auto ln_i0 = ln_bessel_i(0, x);
            if (!ln_i0) return ln_i0;
            auto ln_i1 = ln_bessel_i(1, x);
            if (!ln_i1) return ln_i1;
            const double i0 = clamped_exp(*ln_i0), i1 = clamped_exp(*ln_i1);
            const double g = std::log(x / 2) + euler_gamma;
            const double k0 = s0 - g * i0;
            // Follows from K_1 = -K_0', with s1 holding the terms of s0 weighted by k.
            const double k1 = i0 / x + g * i1 - 2 * s1 / x;
            e0 = std::exp(x) * k0;
            e1 = std::exp(x) * k1;
        } else {
            // Comes from the integral of exp(-x cosh t) with u^2 = x (cosh t - 1), which takes the
            // factor e^-x out of the integrand.
            auto g = [x](double u) { return std::exp(-u * u) / std::sqrt(u * u / (2 * x) + 1); };
            for (const auto& [node, weight] : gauss_legendre_64) {
                if (auto stop = step()) return std::unexpected(*stop);
                // Maps the nodes from [-1, 1] to [0, 12], hence the factor 6 on the weights. At u
                // = 12 the integrand is below 1E-62, so the cut-off tail does not matter.
                const double u1 = 6 * (1 - node);
                const double g1 = g(u1);
                if (auto stop = step()) return std::unexpected(*stop);
                const double u2 = 6 * (1 + node);
                const double g2 = g(u2);
                e0 += 6 * weight * (g1 + g2);
                // K_1 has the extra factor cosh t, which is u^2 / x + 1 in the new variable.
                e1 += 6 * weight * ((u1 * u1 / x + 1) * g1 + (u2 * u2 / x + 1) * g2);
            }
            const double scale = std::sqrt(2 / x);
            e0 *= scale;
            e1 *= scale;
        }
        // Written as negations so that NaN is refused too; the logarithms below need positive
        // values.
        if (!(e0 > 0) || !(e1 > 0)) return std::unexpected(Kind::Num);
        double l0 = std::log(e0), l1 = std::log(e1);
        if (n == 0) return clamped_exp(l0 - x);
        for (std::uint32_t k = 1; k < n; ++k) {
            if (auto stop = step()) return std::unexpected(*stop);
            // The recurrence K_{k+1} = (2k / x) K_k + K_{k-1} adds positive terms only, so it can
            // run on logarithms, where large orders do not overflow.
            const double a = l1 + std::log(2.0 * k / x);
            const double m = std::max(l0, a);
            // This is ln(e^l0 + e^a) with the larger exponent taken out. An infinite m is passed
            // on as it is, since infinity minus infinity would give NaN.
            const double next =
                std::isfinite(m) ? m + std::log1p(std::exp(std::min(l0, a) - m)) : m;
            l0 = l1;
            l1 = next;
        }
        return clamped_exp(l1 - x);
    }
};

}  // namespace

EvalValue bessel_value(const EvaluationContext& context, const EvaluationFrame& frame, double x,
                       double order, BesselKind kind) {
    if (!std::isfinite(x)) return EvalValue::error(Kind::Num);
    // The sign is tested before truncation, so -0.5 is refused although it would truncate to 0,
    // while 2.9 counts as order 2 and 100000.7 as 100000.
    if (!std::isfinite(order) || order < 0 || std::trunc(order) > term_cap)
        return EvalValue::error(Kind::Num);
    if ((kind == BesselKind::K || kind == BesselKind::Y) && x <= 0)
        return EvalValue::error(Kind::Num);
    const auto n = static_cast<std::uint32_t>(std::trunc(order));
    const Kernels kernels{context, frame};
    Kernel result{0.0};
    switch (kind) {
        case BesselKind::I:
            result = kernels.bessel_i(n, std::fabs(x));
            break;
        case BesselKind::J:
            result = kernels.bessel_j(n, std::fabs(x));
            break;
        case BesselKind::K:
            result = kernels.bessel_k(n, x);
            break;
        case BesselKind::Y:
            result = kernels.bessel_y(n, x);
            break;
    }
    if (!result) return EvalValue::error(result.error());
    const bool negate =
        (kind == BesselKind::I || kind == BesselKind::J) && std::signbit(x) && n % 2 == 1;
    return finite_or_num(negate ? -*result : *result);
}

}  // namespace gridmint::calculation::functions
