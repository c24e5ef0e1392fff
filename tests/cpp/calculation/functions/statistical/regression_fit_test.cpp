/*
 * Checks a least-squares fit, the statistics derived from it and predictions from a finished
 * model, using samples small enough to work out by hand. A fit can succeed while some of its
 * statistics hold an error of their own; unusable input or an exhausted budget fails the whole
 * call instead. Predictions are tested on models filled in by hand, so they depend on the slopes
 * and intercept and not on a preceding fit.
 */
#include "calculation/functions/statistical/regression_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calculation/functions/function_test_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::functions::statistical;
using Kind = CalculationErrorKind;
constexpr Kind kIterations = gridmint::calculation::testing::kIterationLimit;

// Supplies the context and frame for a fit, so that a test states just the data and the options. x
// is stored row by row with p numbers per observation: {1, 1, 2, 2} with p = 2 is the rows (1, 1)
// and (2, 2).
struct Fixture : gridmint::calculation::testing::KernelContext {
    std::expected<RegressionModel, Kind> fit(std::vector<double> y, std::vector<double> x,
                                             std::uint64_t p, bool constant = true,
                                             bool logarithmic = false) {
        // The row count is read before y is moved from; afterwards its size could no longer be
        // relied on.
        const std::uint64_t n = y.size();
        return fit_regression_model({std::move(y), std::move(x), n, p}, constant, logarithmic,
                                    context, frame);
    }
};

void expect_number(const Statistic& got, double expected, const char* what) {
    ASSERT_TRUE(got.has_value()) << what;
    EXPECT_NEAR(*got, expected, 1e-9 * std::max(1.0, std::fabs(expected))) << what;
}

TEST(RegressionFit, StatisticsOfAnOrdinaryFit) {
    // y = 1, 2, 3, 5 on x = 1..4: slope 1.3, intercept -0.5, SSreg 8.45, SSres 0.3.
    Fixture f;
    // The means are 2.5 and 2.75, Sxx = 5 and Sxy = 6.5, so the slope is 6.5 / 5 = 1.3 and the
    // intercept 2.75 - 1.3 * 2.5 = -0.5.
    auto m = f.fit({1, 2, 3, 5}, {1, 2, 3, 4}, 1);
    ASSERT_TRUE(m.has_value());
    EXPECT_NEAR(m->slopes[0], 1.3, 1e-12);
    EXPECT_NEAR(m->intercept, -0.5, 1e-12);
    EXPECT_TRUE(m->intercept_estimated);
    EXPECT_EQ(m->degrees_of_freedom, 2u);
    EXPECT_NEAR(m->ss_regression, 8.45, 1e-12);
    EXPECT_NEAR(m->ss_residual, 0.3, 1e-12);
    expect_number(m->r_squared, 8.45 / 8.75, "r squared");
    // The residual variance is 0.3 / 2 = 0.15. The slope's variance is 0.15 / 5 = 0.03 and the
    // intercept's 0.15 * (1/4 + 2.5² / 5) = 0.225.
    expect_number(m->standard_error_y, std::sqrt(0.15), "se y");
    expect_number(m->f_statistic, 8.45 / 0.15, "F");
    expect_number(m->slope_standard_errors[0], std::sqrt(0.03), "se slope");
    expect_number(m->intercept_standard_error, std::sqrt(0.225), "se intercept");
}

TEST(RegressionFit, ExactAndDegenerateFits) {
    Fixture f;
    // A perfect line: the residuals snap to 0, so σ² = 0 and F cannot be formed.
    auto exact = f.fit({1, 2, 3}, {1, 2, 3}, 1);
    ASSERT_TRUE(exact.has_value());
    EXPECT_NEAR(exact->slopes[0], 1.0, 1e-12);
    EXPECT_NEAR(exact->intercept, 0.0, 1e-12);
    // Compared exactly, since a tiny leftover residual would turn F into a huge number instead of
    // an error.
    EXPECT_EQ(exact->ss_residual, 0.0);
    EXPECT_EQ(exact->degrees_of_freedom, 1u);
    expect_number(exact->r_squared, 1.0, "r squared");
    expect_number(exact->standard_error_y, 0.0, "se y");
    EXPECT_EQ(exact->f_statistic, Statistic(std::unexpected(Kind::Num)));

    // As many observations as estimated columns: no degrees of freedom.
    auto square = f.fit({1, 4}, {1, 2}, 1);
    ASSERT_TRUE(square.has_value());
    EXPECT_EQ(square->degrees_of_freedom, 0u);
    // These three need the residual variance, which would be divided by 0 degrees of freedom. R
    // squared needs just the sums of squares and remains a number.
    EXPECT_EQ(square->standard_error_y, Statistic(std::unexpected(Kind::Num)));
    EXPECT_EQ(square->slope_standard_errors[0], Statistic(std::unexpected(Kind::Num)));
    EXPECT_EQ(square->intercept_standard_error, Statistic(std::unexpected(Kind::Num)));
    expect_number(square->r_squared, 1.0, "r squared");

    // A constant y: SST = 0 and the residuals snap to 0.
    auto flat = f.fit({5, 5, 5}, {1, 2, 3}, 1);
    ASSERT_TRUE(flat.has_value());
    // SSreg / SST would be 0 / 0 here; the expected answer is a perfect fit.
    expect_number(flat->r_squared, 1.0, "r squared");
    EXPECT_EQ(flat->ss_regression, 0.0);
}

TEST(RegressionFit, DroppedColumnAndNoConstant) {
    Fixture f;
    // The second x column repeats the first: it is not estimated, its standard error is 0
    // and F uses rank 2 (one slope besides the intercept).
    auto twins = f.fit({1, 2, 3, 5}, {1, 1, 2, 2, 3, 3, 4, 4}, 2);
    ASSERT_TRUE(twins.has_value());
    EXPECT_EQ(twins->slope_estimated, (std::vector<bool>{true, false}));
    EXPECT_EQ(twins->slope_standard_errors[1], Statistic(0.0));
    EXPECT_NEAR(twins->slopes[0], 1.3, 1e-12);
    // Four observations less the intercept and one slope; counting the dropped column would give
    // 1.
    EXPECT_EQ(twins->degrees_of_freedom, 2u);
    expect_number(twins->f_statistic, 8.45 / 0.15, "F");

    // Without a constant SST is Σy² and the intercept's error is "#N/A".
    auto origin = f.fit({2, 4, 7}, {1, 2, 3}, 1, false);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->intercept, 0.0);
    EXPECT_FALSE(origin->intercept_estimated);
    EXPECT_EQ(origin->intercept_standard_error, Statistic(std::unexpected(Kind::NA)));
    // Through the origin the slope is Σxy / Σx² = 31 / 14.
    const double slope = (2.0 + 8 + 21) / 14;
    EXPECT_NEAR(origin->slopes[0], slope, 1e-12);
    EXPECT_NEAR(origin->ss_regression + origin->ss_residual, 4.0 + 16 + 49, 1e-9);
    // Three observations less one slope; no intercept is subtracted.
    EXPECT_EQ(origin->degrees_of_freedom, 2u);
}

TEST(RegressionFit, RefusedInputs) {
    Fixture f;
    // The logarithmic fit needs ln y, so a y of 0 or below is refused.
    EXPECT_EQ(f.fit({1, 0, 2}, {1, 2, 3}, 1, true, true).error(), Kind::Num);
    EXPECT_EQ(f.fit({1, -2}, {1, 2}, 1, true, true).error(), Kind::Num);
    // With neither a column nor a constant there is nothing to estimate.
    EXPECT_EQ(f.fit({1, 2}, {}, 0, false).error(), Kind::Value);
    EXPECT_EQ(f.fit({1, 2}, {1, NAN}, 1).error(), Kind::Value);

    // The logarithmic fit of y = 2^x: ln y on x.
    auto growth = f.fit({2, 4, 8}, {1, 2, 3}, 1, true, true);
    ASSERT_TRUE(growth.has_value());
    // ln y rises by ln 2 per step of x; the slope stays on the logarithmic scale.
    EXPECT_NEAR(growth->slopes[0], std::log(2.0), 1e-12);

    Fixture tight;
    // The same data fits under the default limits, so the failure comes from the budget.
    tight.context.options.limits.max_function_iterations = 10;
    EXPECT_EQ(tight.fit({1, 2, 3, 5}, {1, 2, 3, 4}, 1).error(), kIterations);
}

TEST(RegressionPrediction, ValuesShapesAndLimits) {
    Fixture f;
    RegressionModel model;
    model.slopes = {2, 3};
    model.intercept = 1;
    auto linear =
        predict_regression(model, std::vector<double>{1, 1, 0, 2}, 2, false, f.context, f.frame);
    ASSERT_TRUE(linear.has_value());
    // The rows are (1, 1) and (0, 2): 1 + 2 * 1 + 3 * 1 = 6 and 1 + 2 * 0 + 3 * 2 = 7.
    EXPECT_EQ(*linear, (std::vector<double>{6, 7}));
    EXPECT_EQ(f.counters.function_iterations, 6u);  // p + 1 per row

    // Three rows of two slopes need 6 numbers, not 5.
    EXPECT_EQ(
        predict_regression(model, std::vector<double>{1, 2, 3, 4, 5}, 3, false, f.context, f.frame)
            .error(),
        Kind::Ref);
    // The exponent is 1 + 2 * 300 + 3 * 100 = 901, and exp overflows a double above about 709.
    EXPECT_EQ(predict_regression(model, std::vector<double>{300, 100}, 1, true, f.context, f.frame)
                  .error(),
              Kind::Num);

    RegressionModel constant;
    constant.intercept = 800;
    EXPECT_EQ(predict_regression(constant, {}, 2, true, f.context, f.frame).error(), Kind::Num);
    // With no rows no exponential is formed, so the intercept of 800 does no harm.
    EXPECT_EQ(predict_regression(constant, {}, 0, true, f.context, f.frame).value(),
              std::vector<double>{});

    Fixture tight;
    // The two rows cost 2 * (2 + 1) = 6 iterations, one more than allowed.
    tight.context.options.limits.max_function_iterations = 5;
    EXPECT_EQ(predict_regression(model, std::vector<double>{1, 1, 0, 2}, 2, false, tight.context,
                                 tight.frame)
                  .error(),
              kIterations);
}

}  // namespace
