/*
 * Checks the checked matrix builder, the determinant and the inverse against small matrices whose
 * results can be worked out by hand. Each call returns a value or an error kind, so a case
 * compares with either one. Fixture supplies the context, frame and counters the kernels take;
 * determinant_scaled wants the frame first, lu_inverse the context first.
 */
#include "calculation/functions/linear_algebra/lu.hpp"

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
    // Needs n * n finite values: value() throws when the builder refuses them, so refusals are
    // tested on create itself.
    NumericMatrix square(std::uint64_t n, std::vector<double> values) {
        return NumericMatrix::create(n, n, std::move(values)).value();
    }
};

TEST(NumericMatrix, BuilderRefusesBadShapesAndValues) {
    EXPECT_EQ(NumericMatrix::create(0, 2, {}).error(), Kind::Value);
    EXPECT_EQ(NumericMatrix::create(2, 2, {1, 2, 3}).error(), Kind::Value);
    EXPECT_EQ(NumericMatrix::create(1, 1, {NAN}).error(), Kind::Value);
    // UINT64_MAX * 2 wraps in 64 bits, so the shape is refused as Num before the empty list can
    // count as a wrong length.
    EXPECT_EQ(NumericMatrix::create(UINT64_MAX, 2, {}).error(), Kind::Num);
}

TEST(DeterminantScaled, TableOfMatrices) {
    struct Case {
        std::uint64_t n;
        std::vector<double> values;
        std::expected<double, Kind> expected;
    };
    // The last two cases leave the double range in opposite directions: 1e400 is an error, while
    // 1e-400 is below the smallest subnormal and gives a plain 0.
    const std::vector<Case> cases = {
        {2, {1, 2, 3, 4}, -2.0},
        {2, {2, 0, 0, 3}, 6.0},
        {2, {1, 2, 2, 4}, 0.0},   // zero pivot after elimination
        {2, {0, 1, 1, 0}, -1.0},  // a row swap flips the sign
        {2, {1e200, 0, 0, 1e200}, std::unexpected(Kind::Num)},
        {2, {1e-200, 0, 0, 1e-200}, 0.0},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto got = determinant_scaled(f.square(c.n, c.values), f.frame, f.context);
        EXPECT_EQ(got, c.expected) << c.values[0];
    }
    Fixture f;
    // Aggregate initialization goes around create, which refuses a zero dimension; the empty
    // determinant is the empty product, 1.
    EXPECT_EQ(determinant_scaled(NumericMatrix{{}, 0, 0}, f.frame, f.context), 1.0);
    EXPECT_EQ(determinant_scaled(NumericMatrix{{1, 2}, 1, 2}, f.frame, f.context).error(),
              Kind::Value);
}

TEST(LuInverse, ExactOperationOrderAndSingularInputs) {
    Fixture f;
    auto inverse = lu_inverse(f.square(2, {4, 7, 2, 6}), f.context, f.frame);
    ASSERT_TRUE(inverse);
    // Compared bit for bit: the true entries are 0.6, -0.7, -0.2 and 0.4, so the trailing digits
    // pin the order of the floating-point operations.
    EXPECT_EQ(inverse->values,
              (std::vector<double>{0.6000000000000001, -0.7000000000000001, -0.2, 0.4}));
    EXPECT_EQ(lu_inverse(f.square(1, {5}), f.context, f.frame)->values, std::vector<double>{0.2});
    EXPECT_EQ(lu_inverse(f.square(2, {1, 2, 2, 4}), f.context, f.frame).error(), Kind::Num);
    EXPECT_EQ(lu_inverse(f.square(2, {0, 0, 0, 0}), f.context, f.frame).error(), Kind::Num);
    // A pivot at the tolerance (2 * 2^-52 * a_max) is singular although its determinant is not 0.
    const double eps = 2.220446049250313e-16;
    EXPECT_EQ(lu_inverse(f.square(2, {1, 0, 0, 2 * eps}), f.context, f.frame).error(), Kind::Num);
    // With a largest entry of 1 the tolerance is 2 * eps, and a pivot equal to it was refused
    // above; 4 * eps is twice that and inverts.
    EXPECT_TRUE(lu_inverse(f.square(2, {1, 0, 0, 4 * eps}), f.context, f.frame));
    EXPECT_EQ(lu_inverse(NumericMatrix{{1, 2}, 1, 2}, f.context, f.frame).error(), Kind::Value);
    EXPECT_EQ(lu_inverse(NumericMatrix{{}, 0, 0}, f.context, f.frame).error(), Kind::Num);
}

// The inverse charges more than 2n^3 iterations: under the default budget n = 75 fits and
// n = 76 does not.
TEST(LuInverse, IterationBudgetBoundsTheCubicWork) {
    auto diagonal = [](std::uint64_t n) {
        std::vector<double> values(n * n, 0.0);
        for (std::uint64_t i = 0; i < n; ++i) values[i * n + i] = 2.0;
        // One entry off the diagonal keeps the matrix triangular and invertible; it needs n of at
        // least 2.
        values[1] = 1.0;
        return values;
    };
    Fixture fits;
    EXPECT_TRUE(lu_inverse(fits.square(75, diagonal(75)), fits.context, fits.frame));
    EXPECT_LE(fits.counters.function_iterations, 1000000u);
    Fixture over;
    // 2 * 76^3 is 877952, still below 1000000, so it is the charges beyond 2n^3 that tip this size
    // over.
    EXPECT_EQ(lu_inverse(over.square(76, diagonal(76)), over.context, over.frame).error(),
              kIterations);
}

}  // namespace
