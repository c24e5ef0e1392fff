/*
 * Checks accumulators that gather count, mean, sum and squared deviations of single or paired
 * values. Results are compared with a plain two-pass computation or with small accumulators worked
 * out by hand. The limits, the cancellation check and the iteration counter belong to the fixture,
 * whose frame and context go into the folds, so a test sets them before it runs a fold. Failures
 * come back as an error kind in place of the accumulator.
 */
#include "calculation/functions/statistical/moments.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calculation/functions/function_test_support.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::functions;
using namespace gridmint::calculation::functions::statistical;
using Kind = CalculationErrorKind;
// An exhausted budget and a cancelled fold are both expected to report this one kind.
constexpr Kind kIterations = gridmint::calculation::testing::kIterationLimit;

using Fixture = gridmint::calculation::testing::KernelContext;

// Mean and sum of squared deviations by two passes.
std::pair<double, double> two_pass(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    // Needs at least one value: an empty list would give 0 / 0, which is NaN. The second pass can
    // start only when this mean is final.
    const double mean = sum / static_cast<double>(values.size());
    double m2 = 0;
    for (double v : values) m2 += (v - mean) * (v - mean);
    return {mean, m2};
}

TEST(MomentAccumulators, EmptyAndSingleValue) {
    Fixture f;
    // No values is a success with a default accumulator, so a caller that divides by the count has
    // to test for 0 itself.
    auto empty = sample_moments({}, f.frame, f.context);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, MomentAccumulator{});

    const std::vector<double> one{-2.5};
    auto single = sample_moments(one, f.frame, f.context);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->count, 1u);
    EXPECT_EQ(single->mean, -2.5);
    EXPECT_EQ(single->m2, 0.0);
    // The total is held in two parts, so they are added before the comparison.
    EXPECT_EQ(single->sum + single->compensation, -2.5);
}

TEST(MomentAccumulators, BlockMergesMatchTwoPassMoments) {
    // 255, 256, 257 and 1000 values: one partial block, one full block, a full block and
    // a partial one, several merges.
    for (std::size_t n : {255u, 256u, 257u, 1000u}) {
        Fixture f;
        std::vector<double> values;
        // The values lie within 10 of 1e6: their squares are near 1e12, while a squared deviation
        // is at most about 400. Subtracting large sums of squares would lose the digits that the
        // tolerance on m2 demands.
        for (std::size_t i = 0; i < n; ++i)
            values.push_back(1e6 + std::sin(static_cast<double>(i)) * 10.0);
        auto [mean, m2] = two_pass(values);
        auto moments = sample_moments(values, f.frame, f.context);
        ASSERT_TRUE(moments.has_value()) << n;
        EXPECT_EQ(moments->count, n);
        EXPECT_NEAR(moments->mean, mean, 1e-9) << n;
        EXPECT_NEAR(moments->m2, m2, std::fabs(m2) * 1e-10) << n;
        EXPECT_NEAR(moments->sum + moments->compensation, mean * static_cast<double>(n), 1e-6) << n;
        // One iteration is charged per value and none for a merge. The fixture is new for this
        // size, so the count is not mixed with that of another.
        EXPECT_EQ(f.counters.function_iterations, n);
    }
}

TEST(MomentAccumulators, NonFiniteValuesAndSumsFail) {
    Fixture f;
    const std::vector<double> overflow{1e308, 1e308};  // the mean would be finite, the sum is not
    EXPECT_EQ(sample_moments(overflow, f.frame, f.context).error(), Kind::Num);
    const std::vector<double> nan{1.0, NAN};
    EXPECT_EQ(sample_moments(nan, f.frame, f.context).error(), Kind::Num);
    const std::vector<NumberPair> pairs{{1, 2}, {1e308, INFINITY}};
    EXPECT_EQ(pair_moments(pairs, f.frame, f.context).error(), Kind::Num);
    // Both members are finite, but 1e308 - (-1e308) = 2e308 is beyond the largest double, about
    // 1.8e308.
    const std::vector<NumberPair> differences{{1e308, -1e308}};
    EXPECT_EQ(paired_difference_moments(differences, f.frame, f.context).error(), Kind::Num);
}

TEST(MomentAccumulators, IterationBudgetAndCancellation) {
    const std::vector<double> four{1, 2, 3, 4};
    {
        Fixture f;
        // Three of the four values fit; the fourth is refused without being counted, so the
        // counter stops at 3.
        f.context.options.limits.max_function_iterations = 3;
        EXPECT_EQ(sample_moments(four, f.frame, f.context).error(), kIterations);
        EXPECT_EQ(f.counters.function_iterations, 3u);
    }
    {
        Fixture f;
        f.context.options.limits.max_function_iterations = 3;
        // Context comes before frame here, the reverse of sample_moments.
        EXPECT_EQ(sample_moments_unpolled(four, f.context, f.frame).error(), kIterations);
        EXPECT_EQ(f.counters.function_iterations, 3u);
    }
    auto stop = [] { return true; };
    {
        Fixture f;
        // The check asks to stop at once, so the fold ends before it charges a value.
        f.frame.cancellation = CancellationCheck::from(stop);
        EXPECT_EQ(sample_moments(four, f.frame, f.context).error(), kIterations);
        EXPECT_EQ(f.counters.function_iterations, 0u);
        // The unpolled fold never asks the cancellation check.
        EXPECT_TRUE(sample_moments_unpolled(four, f.context, f.frame).has_value());
    }
}

TEST(MomentAccumulators, MergeWithEmptySides) {
    // The moments of 1, 2, 3: sum 6, compensation 0, count 3, mean 2, squared deviations 1 + 0 + 1
    // = 2.
    const MomentAccumulator full{6.0, 0.0, 3, 2.0, 2.0};
    MomentAccumulator left = full;
    // The merge writes into its first argument; a result without a value means success.
    EXPECT_FALSE(merge_moments(left, MomentAccumulator{}).has_value());
    EXPECT_EQ(left, full);
    MomentAccumulator empty;
    EXPECT_FALSE(merge_moments(empty, full).has_value());
    EXPECT_EQ(empty, full);

    // The moments of (1, 2) and (2, 4): sums 3 and 6, count 2, means 1.5 and 3, squared deviations
    // 0.5 and 2, co-moment 0.5 + 0.5 = 1.
    const PairMomentAccumulator pair{3, 0, 6, 0, 2, 1.5, 3, 0.5, 2, 1};
    PairMomentAccumulator pair_empty;
    EXPECT_FALSE(merge_pair_moments(pair_empty, pair).has_value());
    EXPECT_EQ(pair_empty, pair);
    PairMomentAccumulator pair_left = pair;
    EXPECT_FALSE(merge_pair_moments(pair_left, PairMomentAccumulator{}).has_value());
    EXPECT_EQ(pair_left, pair);
}

TEST(MomentAccumulators, PairMomentsOverBlocksMatchDirectCoMoments) {
    Fixture f;
    std::vector<NumberPair> pairs;
    std::vector<double> xs, ys;
    for (int i = 0; i < 600; ++i) {
        // y falls as x rises, so the co-moment is negative and its tolerance below needs fabs.
        const double x = i * 0.5, y = 3.0 - 2.0 * x + std::cos(i);
        pairs.emplace_back(x, y);
        xs.push_back(x);
        ys.push_back(y);
    }
    auto [mx, m2x] = two_pass(xs);
    auto [my, m2y] = two_pass(ys);
    double co = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) co += (xs[i] - mx) * (ys[i] - my);
    auto m = pair_moments(pairs, f.frame, f.context);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->count, 600u);
    EXPECT_NEAR(m->mean_x, mx, 1e-9);
    EXPECT_NEAR(m->mean_y, my, 1e-9);
    EXPECT_NEAR(m->m2_x, m2x, m2x * 1e-12);
    EXPECT_NEAR(m->m2_y, m2y, m2y * 1e-12);
    EXPECT_NEAR(m->comoment, co, std::fabs(co) * 1e-12);

    auto d = paired_difference_moments(pairs, f.frame, f.context);
    ASSERT_TRUE(d.has_value());
    // The difference is first member minus second, and its mean equals the difference of the two
    // means.
    EXPECT_NEAR(d->mean, mx - my, 1e-9);
}

}  // namespace
