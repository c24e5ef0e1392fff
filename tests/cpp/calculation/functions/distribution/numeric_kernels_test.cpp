/*
 * Calls the numeric kernels directly, without formulas, to check closed forms, branch choice,
 * error returns and the number of iterations charged. Kernels return a value or an error kind, so
 * a test either dereferences the result or compares its error. The fixture owns the context and
 * the counters that budgets charge; tests reset or preset the counter to see which branch ran and
 * where the limit bites. The solver tests pass small lambdas as distribution functions, so the
 * root is known beforehand.
 */
#include "calculation/functions/distribution/numeric_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "calculation/functions/distribution/distribution_family.hpp"
#include "calculation/functions/distribution/quantile_solver.hpp"
#include "calculation/functions/function_test_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::functions::distribution;
constexpr Kind kIterations = gridmint::calculation::testing::kIterationLimit;

struct Fixture : gridmint::calculation::testing::KernelContext {
    // Budgets made here charge the fixture's own counters. That is why a test can reset f.counters
    // and go on using a budget it created earlier.
    IterationBudget budget() const { return IterationBudget{context, frame}; }
};

TEST(NumericKernels, DoubleDoubleDivisionIsExactToAboutTwoDoubles) {
    const DoubleDouble q = dd_div({1.0, 0.0}, {3.0, 0.0});
    EXPECT_EQ(q.hi, 1.0 / 3.0);
    // The fused multiply-add yields 3 * hi - 1 without an intermediate rounding, about -5.55e-17.
    // The low part, about 1.85e-17, times 3 has to cancel it; a plain product would round to 1 and
    // hide the residue.
    EXPECT_LT(std::fabs(std::fma(3.0, q.hi, -1.0) + 3.0 * q.lo), 1e-31);
}

TEST(NumericKernels, LogBetaRegimesAndDomain) {
    // B(0.5, 0.5) is pi and B(1, n) is 1 / n, which gives exact references for these two calls.
    EXPECT_NEAR(*ln_beta(0.5, 0.5), std::log(M_PI), 1e-15);
    EXPECT_NEAR(*ln_beta(1, 5000), -std::log(5000.0), 1e-12);  // one parameter above 2048
    // Both above 2048: the all-Stirling form against the library log-gamma.
    EXPECT_NEAR(*ln_beta(3000, 3000), 2 * std::lgamma(3000.0) - std::lgamma(6000.0), 1e-9);
    // Both parameters lie below 2048 here, so this covers the remaining regime.
    EXPECT_NEAR(*ln_beta(2.5, 7), std::lgamma(2.5) + std::lgamma(7.0) - std::lgamma(9.5), 1e-13);
    // Zero, negative, infinite and NaN values are refused in either position, so both argument
    // orders are tried.
    for (double bad : {0.0, -1.0, HUGE_VAL, std::nan("")}) {
        EXPECT_EQ(ln_beta(bad, 2).error(), Kind::Num) << bad;
        EXPECT_EQ(ln_beta(2, bad).error(), Kind::Num) << bad;
    }
    // B(a, 2) is 1 / (a (a + 1)), which overflows for the smallest denormal, yet its logarithm is
    // only about 744. The kernel must therefore stay in logarithms throughout.
    EXPECT_TRUE(std::isfinite(*ln_beta(std::numeric_limits<double>::denorm_min(), 2)));
}

TEST(NumericKernels, LogBetaDensity) {
    // The caller supplies ln x and ln(1 - x) alongside x. With both parameters 1 the density is 1
    // everywhere inside the interval, so its logarithm is 0.
    for (double x : {0.1, 0.5, 0.9})
        EXPECT_NEAR(*ln_beta_density(1, 1, x, std::log(x), std::log1p(-x)), 0, 1e-15);
    EXPECT_EQ(ln_beta_density(1, 1, 0, -HUGE_VAL, 0).error(), Kind::Num);  // 0 times -infinity
    EXPECT_EQ(ln_beta_density(1, 1, 1.5, 0, 0).error(), Kind::Num);
}

TEST(NumericKernels, LogBinomialCoefficient) {
    // Choosing none or all of the items is exactly one way, so these are compared for equality,
    // not within a tolerance.
    EXPECT_EQ(*ln_binomial_coefficient(10, 0), 0);
    EXPECT_EQ(*ln_binomial_coefficient(10, 10), 0);
    EXPECT_NEAR(*ln_binomial_coefficient(10, 3), std::log(120.0), 1e-13);
    // The count must be a whole number no larger than n, and n must be finite.
    EXPECT_EQ(ln_binomial_coefficient(10, 11).error(), Kind::Num);
    EXPECT_EQ(ln_binomial_coefficient(10, 2.5).error(), Kind::Num);
    EXPECT_EQ(ln_binomial_coefficient(HUGE_VAL, 1).error(), Kind::Num);
}

TEST(NumericKernels, IncompleteBetaClosedFormsAndBranches) {
    Fixture f;
    const auto b = f.budget();
    EXPECT_EQ(*regularized_incomplete_beta(b, 2, 3, 0), 0);
    EXPECT_EQ(*regularized_incomplete_beta(b, 2, 3, 1), 1);
    EXPECT_EQ(*regularized_incomplete_beta_upper(b, 2, 3, 0), 1);
    // A supplied logarithm of minus infinity, the true ln 0, must not turn the result at x = 0
    // into NaN.
    EXPECT_EQ(*regularized_incomplete_beta(b, 2, 3, 0, SuppliedLog{true, -HUGE_VAL}), 0);
    EXPECT_EQ(*regularized_incomplete_beta(b, 1, 1, 0.3), 0.3);
    // Equal parameters make the distribution symmetric about 0.5, so the value there is exactly
    // one half even at sizes where a series would leave rounding error.
    EXPECT_EQ(*regularized_incomplete_beta(b, 2000000, 2000000, 0.5), 0.5);
    EXPECT_EQ(regularized_incomplete_beta(b, 0, 1, 0.5).error(), Kind::Num);
    EXPECT_EQ(regularized_incomplete_beta(b, 1, 2, std::nan("")).error(), Kind::Num);
    // I_x(2, 3) = 1 - (1 - x)^3 (1 + 3x); both sides of the switch point 3/7.
    for (double x : {0.1, 3.0 / 7.0, 0.8}) {
        // At x = 0.1 this is 1 - 0.729 * 1.3 = 0.0523.
        const double exact = 1 - std::pow(1 - x, 3) * (1 + 3 * x);
        EXPECT_NEAR(*regularized_incomplete_beta(b, 2, 3, x), exact, 1e-15) << x;
        EXPECT_NEAR(*regularized_incomplete_beta_upper(b, 2, 3, x), 1 - exact, 1e-15) << x;
    }
}

TEST(NumericKernels, AsymptoticBranchAndItsBudget) {
    Fixture f;
    // Near the mean of huge parameters: the 23 budgeted terms of the expansion.
    auto near_mean = regularized_incomplete_beta(f.budget(), 2000000, 2000000, 0.5 + 1e-4);
    ASSERT_TRUE(near_mean.has_value());
    // The standard deviation is about 0.00025, so x lies 0.4 deviations above the mean and the
    // result is close to the normal value 0.6554.
    EXPECT_NEAR(*near_mean, 0.6554217338766533, 1e-9);
    // The count serves as the branch's signature: the checks below tell from a different count
    // that another method ran.
    EXPECT_EQ(f.counters.function_iterations, 23u);
    // Farther out the continued fraction runs instead.
    f.counters.function_iterations = 0;
    ASSERT_TRUE(regularized_incomplete_beta(f.budget(), 2000000, 2000000, 0.51).has_value());
    EXPECT_NE(f.counters.function_iterations, 23u);
    // Same offset from the mean, but parameters just under 1000000, which must not take the
    // expansion.
    f.counters.function_iterations = 0;
    ASSERT_TRUE(
        regularized_incomplete_beta(f.budget(), 999999.9, 999999.9, 0.5 + 1e-4).has_value());
    EXPECT_NE(f.counters.function_iterations, 23u);

    // A counter one step short of the limit allows exactly one more step.
    f.context.options.limits.max_function_iterations = 100;
    // 77 + 23 = 100 just fits the limit. Starting from 78 leaves 22 steps, one too few, and the
    // counter must stop at 100 without passing it.
    f.counters.function_iterations = 77;
    EXPECT_TRUE(incomplete_beta_asymptotic(f.budget(), 2000000, 2000000, 0.5001).has_value());
    f.counters.function_iterations = 78;
    EXPECT_EQ(incomplete_beta_asymptotic(f.budget(), 2000000, 2000000, 0.5001).error(),
              kIterations);
    EXPECT_EQ(f.counters.function_iterations, 100u);
}

TEST(NumericKernels, IncompleteGammaAndNormalQuantile) {
    Fixture f;
    // With shape 1 the incomplete gamma function is 1 - exp(-x).
    EXPECT_NEAR(*incomplete_gamma_for_inverse(f.budget(), 1, 2), 1 - std::exp(-2.0), 1e-15);
    EXPECT_EQ(*incomplete_gamma_for_inverse(f.budget(), 2, 0), 0);
    // The upper tail here is 711 * exp(-710), far too small to change a double next to 1, so
    // equality is required.
    EXPECT_EQ(*incomplete_gamma(f.budget(), 2, 710), 1);
    EXPECT_EQ(incomplete_gamma(f.budget(), 0, 1).error(), Kind::Num);
    EXPECT_EQ(incomplete_gamma_for_inverse(f.budget(), 2, -1).error(), Kind::Num);
    EXPECT_NEAR(*inverse_standard_normal(f.budget(), 0.025), -1.959963984540054, 1e-14);
    EXPECT_EQ(inverse_standard_normal(f.budget(), 0).error(), Kind::Num);
}

TEST(QuantileSolver, BracketsAndStoppingRules) {
    Fixture f;
    const auto b = f.budget();
    // With the identity as distribution function the quantile equals the probability itself.
    auto line = [](double x) -> KernelResult { return x; };
    EXPECT_NEAR(*solve_quantile(b, 0.3, line, QuantileInterval{0, 1}), 0.3, 1e-15);
    for (double p : {0.0, 1.0, std::nan("")})
        EXPECT_EQ(solve_quantile(b, p, line, QuantileInterval{0, 1}).error(), Kind::Num);
    // On [0.5, 1] the function stays at least 0.2 above the target, so the interval holds no root.
    EXPECT_EQ(solve_quantile(b, 0.3, line, QuantileInterval{0.5, 1}).error(),
              Kind::Num);  // no sign change

    // A guess that is already the root: one refinement step.
    f.counters.function_iterations = 0;
    // 2 / 4 already equals the target 0.5.
    EXPECT_EQ(*solve_quantile(
                  b, 0.5, [](double x) -> KernelResult { return x / 4; }, QuantileGuess{2}),
              2);
    EXPECT_EQ(f.counters.function_iterations, 1u);
    // Doubling and halving searches from the guess.
    EXPECT_NEAR(*solve_quantile(
                    b, 0.5, [](double x) -> KernelResult { return x / 100; }, QuantileGuess{1}),
                50, 1e-9);
    // The function is 100 at the guess, so the search must move down: 1/128 is still above the
    // root 0.005, 1/256 below it.
    EXPECT_NEAR(*solve_quantile(
                    b, 0.5, [](double x) -> KernelResult { return x * 100; }, QuantileGuess{1}),
                0.005, 1e-12);

    // A bracket of adjacent doubles: the endpoint of the smaller residual when it is
    // small enough, otherwise the iterations run out.
    const double lo = 1.0, hi = std::nextafter(1.0, 2.0);
    // The function jumps between two neighbouring doubles, so no midpoint can come closer. It
    // misses the target by miss at lo and by 0.0003 at hi.
    auto step = [lo](double miss) {
        return [lo, miss](double x) -> KernelResult { return x <= lo ? 0.5 - miss : 0.5 + 0.0003; };
    };
    EXPECT_EQ(*solve_quantile(b, 0.5, step(0.00005), QuantileInterval{lo, hi}), lo);
    // lo is still the better endpoint, since 0.0002 is less than 0.0003, but its miss is too large
    // to accept.
    EXPECT_EQ(solve_quantile(b, 0.5, step(0.0002), QuantileInterval{lo, hi}).error(), Kind::Num);
}

TEST(DistributionKernels, UpperTailFromLogRatio) {
    Fixture f;
    // A log ratio of 0 means F = 1, the median when both degrees of freedom are equal.
    for (double d : {1.0, 4.0, 30.0})
        EXPECT_NEAR(*f_upper_tail_from_log_ratio(f.budget(), 0, d, d), 0.5, 1e-15);
    // The kernel takes ln F, so ln 2 corresponds to F = 2 with 3 and 10 degrees of freedom.
    EXPECT_NEAR(*f_upper_tail_from_log_ratio(f.budget(), std::log(2.0), 3, 10), 0.17800740737517542,
                1e-14);
    EXPECT_NEAR(*t_two_tailed_probability(f.budget(), 2.5, 20), 0.02123354543913238, 1e-14);
}

}  // namespace
