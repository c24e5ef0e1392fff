/*
 * Inverts a distribution function by driving the residual cdf(x) - p to zero. Either form of
 * bracket is brought to the same state, a residual at or below zero at the lower end and at or
 * above zero at the upper end, and the refinement keeps that state, so the function must not
 * decrease in x. A failure from the budget or the function ends the solve at once and is returned
 * unchanged, while a missing bracket or lack of convergence gives Kind::Num, which callers can
 * pass through quantile_failure.
 */
#pragma once

// The safeguarded root finder behind every quantile function: a bracket is given or
// searched from a positive guess by halving or doubling, then refined by bisection that
// alternates with false position. Each evaluation of the distribution function costs one
// iteration step (except the first evaluation at a guess); the function charges its own.

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "calculation/functions/distribution/numeric_kernels.hpp"

namespace gridmint::calculation::functions::distribution {

struct QuantileInterval {
    double lo = 0.0;
    double hi = 1.0;
};
// Must be positive and finite: halving and doubling never change the sign, so the search covers
// only the positive axis and, at its end, zero.
struct QuantileGuess {
    double x0 = 1.0;
};
using QuantileBracket = std::variant<QuantileInterval, QuantileGuess>;

// x with cdf(x) = p; `cdf` maps x to a KernelResult.
template <class Cdf>
KernelResult solve_quantile(const IterationBudget& budget, double p, const Cdf& cdf,
                            QuantileBracket bracket) {
    // The ends p = 0 and p = 1 are refused, so callers settle them first, as t_inv does by
    // returning 0 for p = 0.5, where its two-tailed target would be 1.
    if (!(std::isfinite(p) && p > 0 && p < 1)) return std::unexpected(Kind::Num);
    auto residual = [&](double x) -> KernelResult {
        auto f = cdf(x);
        if (!f) return f;
        const double g = *f - p;
        if (!std::isfinite(g)) return std::unexpected(Kind::Num);
        return g;
    };
    double lo = 0, hi = 0, g_lo = 0, g_hi = 0;
    if (const auto* interval = std::get_if<QuantileInterval>(&bracket)) {
        lo = interval->lo;
        hi = interval->hi;
        if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi))
            return std::unexpected(Kind::Num);
        if (auto failure = budget.charge()) return std::unexpected(*failure);
        auto glo = residual(lo);
        if (!glo) return glo;
        if (auto failure = budget.charge()) return std::unexpected(*failure);
        auto ghi = residual(hi);
        if (!ghi) return ghi;
        g_lo = *glo;
        g_hi = *ghi;
        if (!(g_lo <= 0 && g_hi >= 0)) return std::unexpected(Kind::Num);
    } else {
        const double x0 = std::get<QuantileGuess>(bracket).x0;
        if (!(std::isfinite(x0) && x0 > 0)) return std::unexpected(Kind::Num);
        auto g0 = residual(x0);
        if (!g0) return g0;
        double x = x0, g = *g0;
        // A collapsed bracket leaves both residuals at 0, so the first refinement step returns x0.
        if (g == 0) {
            lo = hi = x0;
        } else if (g > 0) {
            bool found = false;
            // From x0 = 1, 1075 halvings reach zero, within the limit; zero itself is still
            // evaluated once before the loop stops.
            for (int i = 0; i < 1100 && x != 0; ++i) {
                if (auto failure = budget.charge()) return std::unexpected(*failure);
                const double previous = x, g_previous = g;
                x /= 2;
                auto next = residual(x);
                if (!next) return next;
                g = *next;
                if (g <= 0) {
                    // The last two points form the bracket: a guess of 8 with the root at 1.5
                    // tries 4, 2 and 1 and keeps [1, 2].
                    lo = x, g_lo = g, hi = previous, g_hi = g_previous;
                    found = true;
                    break;
                }
            }
            if (!found) return std::unexpected(Kind::Num);
        } else {
            bool found = false;
            for (int i = 0; i < 1100; ++i) {
                if (auto failure = budget.charge()) return std::unexpected(*failure);
                const double previous = x, g_previous = g;
                x *= 2;
                if (!std::isfinite(x)) return std::unexpected(Kind::Num);
                auto next = residual(x);
                if (!next) return next;
                g = *next;
                if (g >= 0) {
                    lo = previous, g_lo = g_previous, hi = x, g_hi = g;
                    found = true;
                    break;
                }
            }
            if (!found) return std::unexpected(Kind::Num);
        }
    }
    constexpr double width = 8.881784197001252e-16;  // 2^-50
    // Even steps bisect, so 256 steps halve the bracket at least 128 times even if false position
    // stalls.
    for (int i = 0; i < 256; ++i) {
        if (auto failure = budget.charge()) return std::unexpected(*failure);
        double c = lo + (hi - lo) * 0.5;
        if (i % 2 == 1 && g_hi - g_lo > 0) {
            // With lo = 0, hi = 1 and residuals -0.2 and 0.6 this gives 0.25. A point not strictly
            // inside the bracket is dropped for the midpoint.
            const double s = lo - (hi - lo) * g_lo / (g_hi - g_lo);
            if (std::isfinite(s) && lo < s && s < hi) c = s;
        }
        // No double is left between the ends here, so the closer end is accepted under a looser
        // tolerance.
        if ((c == lo || c == hi) && std::min(std::fabs(g_lo), std::fabs(g_hi)) <= 0.0001)
            return std::fabs(g_lo) <= std::fabs(g_hi) ? lo : hi;
        auto gc = residual(c);
        if (!gc) return gc;
        const double g = *gc;
        // A zero residual moves lo, which keeps the signs at both ends valid.
        if (g > 0)
            hi = c, g_hi = g;
        else
            lo = c, g_lo = g;
        // Both tests must hold, since a flat function gives a small residual far from the root.
        if (std::fabs(g) <= p * 1e-9 + 1e-16 &&
            hi - lo <= std::max(std::fabs(lo), std::fabs(hi)) * width + 1e-300)
            return g_lo == 0 ? lo : g_hi == 0 ? hi : c;
    }
    return std::unexpected(Kind::Num);
}

// (w, 1 - w) with I_w(a, b) = p; the smaller tail is solved directly.
std::expected<std::pair<double, double>, Kind> beta_quantile_pair(const IterationBudget& budget,
                                                                  double a, double b, double p);

// A solver "#NUM!" (no convergence) as the quantile functions report it.
inline Kind quantile_failure(Kind kind) {
    // Other kinds, such as those from the budget, pass through unchanged.
    return kind == Kind::Num ? Kind::NA : kind;
}

}  // namespace gridmint::calculation::functions::distribution
