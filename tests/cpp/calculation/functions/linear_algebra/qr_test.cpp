#include "calculation/functions/linear_algebra/qr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calculation/functions/function_test_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::functions::linear_algebra;
using Kind = CalculationErrorKind;
constexpr Kind kIterations = gridmint::calculation::testing::kIterationLimit;

struct Fixture : gridmint::calculation::testing::KernelContext {
    std::expected<QrSolution, Kind> solve(std::vector<double> a, std::uint64_t n, std::uint64_t q,
                                          std::vector<double> y) {
        return column_pivoted_qr(std::move(a), n, q, std::move(y), context, frame);
    }
};

TEST(ColumnPivotedQr, SolvesAndReportsVarianceFactors) {
    Fixture f;
    // y = 2x + 1 over x = 1..4 with a column of ones: (X^T X)^-1 = [[4, -10], [-10, 30]] / 20.
    auto fit = f.solve({1, 1, 2, 1, 3, 1, 4, 1}, 4, 2, {3, 5, 7, 9});
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(fit->rank, 2u);
    EXPECT_EQ(fit->estimated, (std::vector<bool>{true, true}));
    EXPECT_NEAR(fit->coefficients[0], 2.0, 1e-12);
    EXPECT_NEAR(fit->coefficients[1], 1.0, 1e-12);
    EXPECT_NEAR(fit->variance_factors[0], 0.2, 1e-12);
    EXPECT_NEAR(fit->variance_factors[1], 1.5, 1e-12);

    Fixture one;
    auto single = one.solve({4}, 1, 1, {2});
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->rank, 1u);
    EXPECT_NEAR(single->coefficients[0], 0.5, 1e-15);
    EXPECT_NEAR(single->variance_factors[0], 1.0 / 16, 1e-15);
}

TEST(ColumnPivotedQr, DependentAndZeroColumnsFallOutsideTheRank) {
    // Two identical columns have equal norms at every step: the first in input order is
    // pivoted first and kept, the copy is dropped.
    Fixture f;
    auto twins = f.solve({1, 1, 2, 2, 3, 3}, 3, 2, {2, 4, 6});
    ASSERT_TRUE(twins.has_value());
    EXPECT_EQ(twins->rank, 1u);
    EXPECT_EQ(twins->estimated, (std::vector<bool>{true, false}));
    EXPECT_NEAR(twins->coefficients[0], 2.0, 1e-12);
    EXPECT_EQ(twins->coefficients[1], 0.0);
    EXPECT_EQ(twins->variance_factors[1], 0.0);

    Fixture z;
    auto zero = z.solve({0, 1, 0, 2}, 2, 2, {3, 6});
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->rank, 1u);
    EXPECT_EQ(zero->estimated, (std::vector<bool>{false, true}));
    EXPECT_EQ(zero->coefficients[0], 0.0);
    EXPECT_EQ(zero->variance_factors[0], 0.0);
    EXPECT_NEAR(zero->coefficients[1], 3.0, 1e-12);

    Fixture all;
    auto nothing = all.solve({0, 0}, 2, 1, {1, 2});
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(nothing->rank, 0u);
    EXPECT_EQ(nothing->coefficients[0], 0.0);
}

TEST(ColumnPivotedQr, RefusesBadRightHandSides) {
    Fixture f;
    EXPECT_EQ(f.solve({1, 2, 3}, 3, 1, {1, 2}).error(), Kind::Value);
    EXPECT_EQ(f.solve({1, 2, 3}, 3, 1, {1, NAN, 3}).error(), Kind::Value);
    EXPECT_EQ(f.solve({1, 2, 3}, 3, 1, {1, INFINITY, 3}).error(), Kind::Value);
    // A coefficient beyond the double range after undoing the column scale.
    EXPECT_EQ(f.solve({1e-300}, 1, 1, {1e300}).error(), Kind::Num);
}

TEST(ColumnPivotedQr, ChargesEveryStage) {
    // n = 3, q = 2, full rank: 3 + 3, then 2x3 + 3x3, 1x2 + 2x2, then t² and t³ + t².
    Fixture f;
    ASSERT_TRUE(f.solve({1, 1, 2, 1, 3, 1}, 3, 2, {1, 2, 4}).has_value());
    EXPECT_EQ(f.counters.function_iterations, 3u + 3 + 6 + 9 + 2 + 4 + 4 + 12);

    // The second step meets a zero column: it charges 1x2 and no reflection; t = 1.
    Fixture z;
    ASSERT_TRUE(z.solve({1, 0, 2, 0, 3, 0}, 3, 2, {1, 2, 4}).has_value());
    EXPECT_EQ(z.counters.function_iterations, 3u + 3 + 6 + 9 + 2 + 1 + 2);

    Fixture tight;
    tight.context.options.limits.max_function_iterations = 42;
    EXPECT_EQ(tight.solve({1, 1, 2, 1, 3, 1}, 3, 2, {1, 2, 4}).error(), kIterations);
}

}  // namespace
