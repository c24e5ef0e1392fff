/*
 * Reduces two argument lists to moments, turns those into a test statistic and asks the
 * distribution family for its probability. The t test reads its tails and type first, then gets a
 * statistic with its degrees of freedom from either the paired or the two-sample helper; the F
 * test builds its variance ratio directly. Spread comes from `m2`, clamped at 0 and divided by
 * count - 1, so two values per list are the minimum. Lists that are too short or do not vary give
 * "#DIV/0!", and results that leave the finite range give "#NUM!".
 */
#include "calculation/functions/statistical/hypothesis_tests.hpp"

#include <algorithm>
#include <cmath>

#include "base/propagate.hpp"
#include "calculation/functions/distribution/distribution_family.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/statistical/statistical.hpp"

namespace gridmint::calculation::functions::statistical {

namespace {

using Kind = CalculationErrorKind;
using distribution::IterationBudget;

// `t` carries the sign of first minus second; `df` need not be a whole number when the variances
// are unequal.
struct TStatistic {
    double t, df;
};

std::expected<TStatistic, Kind> two_sample_t_statistic(const EvaluationContext& context,
                                                       const EvaluationFrame& frame,
                                                       std::span<const Expr> args,
                                                       bool equal_variance) {
    GRIDMINT_TRY_BIND(first, argument_sample_moments(context, frame, args[0]));
    GRIDMINT_TRY_BIND(second, argument_sample_moments(context, frame, args[1]));
    // This also keeps n - 1 at 1 or more in the divisions below.
    if (first->count < 2 || second->count < 2) return std::unexpected(Kind::Div0);
    const double n1 = static_cast<double>(first->count);
    const double n2 = static_cast<double>(second->count);
    const double s1 = first->m2, s2 = second->m2;
    const double v1 = std::max(s1, 0.0) / (n1 - 1);
    const double v2 = std::max(s2, 0.0) / (n2 - 1);
    if (!std::isfinite(v1) || !std::isfinite(v2)) return std::unexpected(Kind::Num);
    double se = 0.0, df = 0.0;
    if (equal_variance) {
        // Scaling by the larger sum keeps s1 + s2 from overflowing. With 3 values each, s1 = 2 and
        // s2 = 8: df = 4, the pooled variance is 8 * (0.25 + 1) / 4 = 2.5 and se = sqrt(2 / 3) *
        // sqrt(2.5), about 1.29.
        const double m = std::max(s1, s2);
        if (m == 0) return std::unexpected(Kind::Div0);
        df = n1 + n2 - 2;
        se = std::sqrt(1 / n1 + 1 / n2) * std::sqrt(m * ((s1 / m + s2 / m) / df));
    } else {
        // Welch-Satterthwaite, scaled by the larger variance of the means.
        const double e1 = v1 / n1, e2 = v2 / n2;
        const double m = std::max(e1, e2);
        if (m == 0) return std::unexpected(Kind::Div0);
        // The ratios are at most 1, so their squares cannot overflow, and the scale cancels out of
        // df. Two lists of 3 with equal variances give r1 = r2 = 1, s = 2 and df = 4 / (1 / 2 + 1
        // / 2) = 4.
        const double r1 = e1 / m, r2 = e2 / m, s = r1 + r2;
        se = std::sqrt(m) * std::sqrt(s);
        df = s * s / (r1 * r1 / (n1 - 1) + r2 * r2 / (n2 - 1));
    }
    if (se == 0) return std::unexpected(Kind::Div0);
    const double mean1 = first->mean, mean2 = second->mean;
    if (!std::isfinite(mean1) || !std::isfinite(mean2)) return std::unexpected(Kind::Num);
    const double difference = mean1 - mean2;
    // Two finite means of opposite sign can differ by more than a double holds; dividing before
    // subtracting may still give a finite t.
    const double t = std::isinf(difference) ? mean1 / se - mean2 / se : difference / se;
    if (std::isnan(t) || !(std::isfinite(df) && df > 0)) return std::unexpected(Kind::Num);
    return TStatistic{t, df};
}

// A one-sample test of the pair differences against 0. Differences 1, 2, 3 have mean 2 and
// variance 1, so t = 2 * sqrt(3), about 3.46, with df = 2.
std::expected<TStatistic, Kind> paired_t_statistic(const EvaluationContext& context,
                                                   const EvaluationFrame& frame,
                                                   std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(pairs, collect_numeric_pairs(context, frame, args));
    GRIDMINT_TRY_BIND(moments, paired_difference_moments(*pairs, frame, context));
    if (moments->count < 2) return std::unexpected(Kind::Div0);
    const double n = static_cast<double>(moments->count);
    const double v = std::max(moments->m2, 0.0) / (n - 1);
    if (!std::isfinite(v)) return std::unexpected(Kind::Num);
    if (v == 0) return std::unexpected(Kind::Div0);
    if (!std::isfinite(moments->mean)) return std::unexpected(Kind::Num);
    return TStatistic{moments->mean * std::sqrt(n) / std::sqrt(v), n - 1};
}

}  // namespace

EvalValue f_test(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args) {
    auto first = argument_sample_moments(context, frame, args[0]);
    if (!first) return error(first.error());
    auto second = argument_sample_moments(context, frame, args[1]);
    if (!second) return error(second.error());
    // Both lists are read before this check, so an error in the second is reported ahead of a
    // short first list. The count is unsigned: testing it first keeps count - 1 from wrapping.
    if (first->count < 2) return error(Kind::Div0);
    const double v1 = std::max(first->m2, 0.0) / static_cast<double>(first->count - 1);
    if (second->count < 2) return error(Kind::Div0);
    const double v2 = std::max(second->m2, 0.0) / static_cast<double>(second->count - 1);
    if (v1 == 0 || v2 == 0) return error(Kind::Div0);
    // The larger variance goes on top, which makes the log ratio 0 or more, and the degrees of
    // freedom must swap along with it.
    const bool second_larger = v1 < v2;
    const double numerator = second_larger ? v2 : v1;
    const double denominator = second_larger ? v1 : v2;
    const double d1 = static_cast<double>((second_larger ? second->count : first->count) - 1);
    const double d2 = static_cast<double>((second_larger ? first->count : second->count) - 1);
    const double t = std::log(numerator) - std::log(denominator);
    auto p = distribution::f_upper_tail_from_log_ratio(IterationBudget{context, frame}, t, d1, d2);
    if (!p) return error(p.error());
    // Doubling the upper tail makes the test two-sided; the cap holds when the tail exceeds one
    // half.
    return finite_or_num(std::min(2 * *p, 1.0));
}

EvalValue t_test(ArgumentView& a) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    auto tails_value = a.number(2);
    if (!tails_value) return error(tails_value.error());
    // Fractions are dropped, so 1.9 tails means 1. Tails and type are settled before the data is
    // read, so a bad choice wins over an error in the lists.
    const double tails = std::trunc(*tails_value);
    if (tails != 1 && tails != 2) return error(Kind::Num);
    auto type_value = a.number(3);
    if (!type_value) return error(type_value.error());
    const double type = std::trunc(*type_value);
    if (type != 1 && type != 2 && type != 3) return error(Kind::Num);
    // Type 1 is paired, 2 assumes equal variances and 3 does not.
    auto statistic = type == 1 ? paired_t_statistic(context, frame, args)
                               : two_sample_t_statistic(context, frame, args, type == 2);
    if (!statistic) return error(statistic.error());
    auto r = distribution::t_two_tailed_probability(IterationBudget{context, frame},
                                                    std::fabs(statistic->t), statistic->df);
    if (!r) return error(r.error());
    // One tail is half of the two-tailed probability: 0.08 gives 0.04 for 1 tail and 0.08 for 2.
    // The sign of t was dropped above, so direction plays no part.
    return finite_or_num(std::min(*r * 0.5 * tails, 1.0));
}

}  // namespace gridmint::calculation::functions::statistical
