/*
 * Implements statistical worksheet functions and the table that binds their names to handlers.
 * Paired functions classify the values of two arguments by position, keep the positions where both
 * are numbers and reduce them to shared pair moments, from which each result is a short formula.
 * One-sample functions reduce a plain list of numbers in the same way. Failures travel as
 * unexpected error kinds until a handler turns them into an error value. Handlers read their
 * arguments in a deliberate order, because the first error met decides the result.
 */
#include "calculation/functions/statistical/statistical.hpp"

#include <algorithm>
#include <cmath>

#include "base/propagate.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/functions/statistical/conditional_extreme.hpp"
#include "calculation/functions/statistical/hypothesis_tests.hpp"
#include "calculation/functions/statistical/normal.hpp"
#include "calculation/functions/statistical/order_statistics.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions::statistical {

namespace {

using Kind = CalculationErrorKind;

// One value of an argument as the pairwise and one-sample members see it: a number, an
// error, or anything else (skipped).
enum class SlotKind : std::uint8_t { Number, Error, Other };
// The number counts only for kind Number and the error only for kind Error; a default slot is a
// skipped value.
struct Slot {
    double number = 0.0;
    SlotKind kind = SlotKind::Other;
    Kind error = Kind::Value;
};

// The argument's values in row-major order, as evaluate_value gives them, without
// building the array of values.
std::expected<std::vector<Slot>, Kind> argument_slots(const EvaluationContext& context,
                                                      const EvaluationFrame& frame,
                                                      const Expr& arg) {
    // Skipped values still get a slot, so that positions of two arguments stay aligned: 1, "a", 3
    // gives three slots.
    std::vector<Slot> slots;
    auto walked = for_each_argument_value(
        context, frame, arg,
        [&](const EvalValue& v, const std::optional<Decimal>&) {
            if (v.is_number())
                slots.push_back({v.as_number(), SlotKind::Number, Kind::Value});
            else if (v.is_error())
                slots.push_back({0.0, SlotKind::Error, v.as_error()});
            else
                slots.push_back({});
            // An error value does not end the walk; it is stored in its slot, and the caller
            // decides whether and when it becomes the result.
            return true;
        },
        false);
    if (!walked) return std::unexpected(walked.error());
    return slots;
}

// Selects the formula that pair_statistic applies to one common set of moments.
enum class PairStatistic : std::uint8_t {
    Correlation,
    Covariance,
    SampleCovariance,
    Intercept,
    Slope,
    RSquared
};

// In the line formulas y is the independent variable and x the dependent one, hence the division
// by m2_y. For (x, y) pairs (3, 1), (5, 2), (7, 3) the means are 5 and 2, the comoment is 4 and
// m2_y is 2, so the slope is 2 and the intercept 5 - 2 * 2 = 1.
EvalValue pair_statistic(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args, PairStatistic statistic) {
    auto moments = pair_moments_of_arguments(context, frame, args);
    if (!moments) return error(moments.error());
    const PairMomentAccumulator& m = *moments;
    switch (statistic) {
        case PairStatistic::Correlation:
        case PairStatistic::RSquared: {
            // A side without spread has no correlation, and its root would be a zero divisor
            // below.
            if (m.m2_x == 0 || m.m2_y == 0) return error(Kind::Div0);
            // Dividing by the roots one after the other avoids the product of the two sums: with
            // both at 1e200 the product would overflow, while each root is only 1e100.
            const double r = m.comoment / std::sqrt(m.m2_x) / std::sqrt(m.m2_y);
            if (!std::isfinite(r)) return error(Kind::Num);
            return EvalValue::number(statistic == PairStatistic::RSquared ? r * r : r);
        }
        case PairStatistic::Covariance:
            // The count is at least 1 here, since pair_moments_of_arguments refuses an empty set
            // of pairs.
            return finite_or_num(m.comoment / static_cast<double>(m.count));
        case PairStatistic::SampleCovariance:
            // A single pair would make the divisor count - 1 zero.
            if (m.count < 2) return error(Kind::Div0);
            return finite_or_num(m.comoment / static_cast<double>(m.count - 1));
        case PairStatistic::Intercept:
            if (m.m2_y == 0) return error(Kind::Div0);
            return finite_or_num(m.mean_x - m.mean_y * (m.comoment / m.m2_y));
        case PairStatistic::Slope:
            if (m.m2_y == 0) return error(Kind::Div0);
            return finite_or_num(m.comoment / m.m2_y);
    }
    // Reached only by a value outside the enumeration, as each case above returns.
    return error(Kind::Unsupported);
}

EvalValue forecast_linear(ArgumentView& a) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    // Read before the lists, so an error in x wins over any error in them.
    auto x = a.number(0);
    if (!x) return error(x.error());
    // The lists are arguments 1 and 2; the subspan moves them to the two front positions that the
    // pair reader uses.
    auto moments = pair_moments_of_arguments(context, frame, args.subspan(1, 2));
    if (!moments) return error(moments.error());
    const PairMomentAccumulator& m = *moments;
    if (m.m2_y == 0) return error(Kind::Div0);
    // The line is taken through the point of means, which needs no separate intercept. With means
    // 5 and 2 and slope 2, x = 4 gives 5 + (4 - 2) * 2 = 9.
    return finite_or_num(m.mean_x + (*x - m.mean_y) * (m.comoment / m.m2_y));
}

// Gives the upper-tail probability of the sample mean against x. The list is read first, then x,
// then the optional sigma, and each failure returns before the next argument is read.
EvalValue z_test(ArgumentView& a) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    auto moments = argument_sample_moments(context, frame, args[0]);
    if (!moments) return error(moments.error());
    // An empty sample is answered before x is evaluated, so an error in x does not show in that
    // case.
    if (moments->count == 0) return error(Kind::NA);
    auto x = a.number(1);
    if (!x) return error(x.error());
    const double n = static_cast<double>(moments->count);
    double se = 0.0;
    if (a.size() == 2) {
        // One number would make n - 1 zero, and equal numbers would give a standard error of 0.
        if (moments->count == 1 || moments->m2 == 0) return error(Kind::Div0);
        // This is the sample standard deviation over the root of n in one step: for 1, 2, 3 it is
        // the root of 2 / (2 * 3), about 0.577.
        se = std::sqrt(moments->m2 / ((n - 1) * n));
    } else {
        auto sigma = a.number(2);
        if (!sigma) return error(sigma.error());
        // Written as a negation so that NaN is refused together with 0 and negative values.
        if (!(*sigma > 0)) return error(Kind::Num);
        se = *sigma / std::sqrt(n);
    }
    const double mean = moments->mean;
    const double d = mean - *x;
    double z = 0.0;
    if (se != 0) {
        // When the difference overflows, mean and x have opposite signs, so the two quotients add
        // up and cannot cancel to NaN. With mean 1e308, x = -1e308 and se 1e300, d is infinite but
        // z is 2e8.
        z = std::isinf(d) ? mean / se - *x / se : d / se;
    } else if (d != 0) {
        // A standard error that underflowed to 0 puts z at infinity with the sign of d, which
        // gives probability 0 or 1. With d also 0, z stays 0 and the result is 0.5.
        z = std::copysign(HUGE_VAL, d);
    }
    // The complementary error function gives the upper tail directly; 1 minus the cumulative value
    // would lose the small results of a large z to cancellation.
    return EvalValue::number(0.5 * std::erfc(z / sqrt_two));
}

// NORM.S.DIST: the cumulative flag is read only after z.
EvalValue standard_normal(ArgumentView& a) {
    GRIDMINT_ARG(z, a.number(0));
    GRIDMINT_ARG(cumulative, a.logical(1));
    if (*cumulative) return EvalValue::number(standard_normal_cdf(*z));
    return EvalValue::number(standard_normal_density(*z));
}

}  // namespace

// Both arguments are evaluated in full before any comparison, so a failed evaluation of either one
// comes before a length mismatch, and a mismatch comes before error values inside the arrays.
std::expected<std::vector<NumberPair>, CalculationErrorKind> collect_numeric_pairs(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(first, argument_slots(context, frame, args[0]));
    GRIDMINT_TRY_BIND(second, argument_slots(context, frame, args[1]));
    // Only the lengths are compared, not the shapes: a row of three values pairs with a column of
    // three.
    if (first->size() != second->size()) return std::unexpected(Kind::NA);
    std::vector<NumberPair> pairs;
    pairs.reserve(first->size());
    for (std::size_t i = 0; i < first->size(); ++i) {
        if (frame.cancellation()) return std::unexpected(iteration_limit_error);
        const Slot& a = (*first)[i];
        const Slot& b = (*second)[i];
        if (a.kind == SlotKind::Error) return std::unexpected(a.error);
        // A position survives only when both sides are numbers: 1, "a", 3 against 4, 5, "b" leaves
        // the single pair (1, 4). An error on the second side is returned even where the first
        // side holds no number.
        if (a.kind == SlotKind::Number && b.kind == SlotKind::Number)
            pairs.emplace_back(a.number, b.number);
        else if (b.kind == SlotKind::Error)
            return std::unexpected(b.error);
    }
    return pairs;
}

std::expected<PairMomentAccumulator, CalculationErrorKind> pair_moments_of_arguments(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(pairs, collect_numeric_pairs(context, frame, args));
    // Refusing the empty set here lets callers divide by the count without a test of their own.
    if (pairs->empty()) return std::unexpected(Kind::Div0);
    return pair_moments(*pairs, frame, context);
}

EvalValue sample_variance(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const Expr> args, bool take_square_root) {
    // The numbers of all arguments form one list, so the variance is that of the pooled values and
    // not one per argument.
    auto numbers = collect_numeric_arguments(context, frame, args, SheetSpanPolicy::SpanAccepted);
    if (!numbers) return error(numbers.error());
    return variance_of_numbers(context, frame, *numbers, VarianceKind::Sample, take_square_root);
}

EvalValue variance_of_numbers(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const double> numbers, VarianceKind kind,
                              bool take_square_root) {
    const bool sample = kind == VarianceKind::Sample;
    // The minimum is the smallest size with a nonzero divisor: n - 1 for a sample, n for a
    // population.
    if (numbers.size() < (sample ? 2u : 1u)) return error(Kind::Div0);
    auto moments = sample_moments(numbers, frame, context);
    if (!moments) return error(moments.error());
    // A sum not above 0 is taken as 0, so the square root never gets a negative number.
    const double m2 = moments->m2 > 0 ? moments->m2 : 0.0;
    // For 1, 2, 3 the sum is 2, which gives 1 for a sample and 2 / 3 for a population.
    const double v = m2 / static_cast<double>(sample ? moments->count - 1 : moments->count);
    return EvalValue::number(take_square_root ? std::sqrt(v) : v);
}

std::expected<MomentAccumulator, CalculationErrorKind> argument_sample_moments(
    const EvaluationContext& context, const EvaluationFrame& frame, const Expr& arg) {
    GRIDMINT_TRY_BIND(slots, argument_slots(context, frame, arg));
    // Positions do not matter for a single list, so skipped values are dropped here and the count
    // covers numbers only. A list without numbers is passed on as it is, and z_test checks for a
    // count of 0 itself.
    std::vector<double> numbers;
    numbers.reserve(slots->size());
    for (const Slot& slot : *slots) {
        if (frame.cancellation()) return std::unexpected(iteration_limit_error);
        if (slot.kind == SlotKind::Number)
            numbers.push_back(slot.number);
        else if (slot.kind == SlotKind::Error)
            return std::unexpected(slot.error);
    }
    return sample_moments(numbers, frame, context);
}

namespace {

constexpr Parameters two_lists{collected(), collected()};
// A list and the number (k, a percentile, a quartile) read after it.
constexpr Parameters list_and_number{collected(), number()};
// RANK.EQ and RANK.AVG: the number, the list, the order (0, descending, when not written).
constexpr Parameters rank_parameters{number(), collected(), number().omitted(0)};
// One leading reference, then pairs of a reference and a criterion. The rows using it therefore
// take 3, 5, 7 and so on up to 253 arguments, which is 1 + 2 * 126.
constexpr Parameters criteria_ranges = repeating({reference()}, {reference(), scalar()}, {});

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    row("CORREL", arity(2), two_lists, nodes(with_mode<pair_statistic, PairStatistic::Correlation>)),
    row("COVARIANCE.P", arity(2), two_lists, nodes(with_mode<pair_statistic, PairStatistic::Covariance>))
        .alias("COVAR"),
    row("COVARIANCE.S", arity(2), two_lists,
        nodes(with_mode<pair_statistic, PairStatistic::SampleCovariance>)).tier(5),
    row("F.TEST", arity(2), two_lists, nodes(f_test)).alias("FTEST").tier(5),
    row("T.TEST", arity(4), {collected(), collected(), number(), number()}, lazy(t_test))
        .alias("TTEST").tier(5),
    row("Z.TEST", arity(2, 3), {collected(), number(), number()}, lazy(z_test))
        .alias("ZTEST").tier(5),
    row("INTERCEPT", arity(2), two_lists, nodes(with_mode<pair_statistic, PairStatistic::Intercept>)),
    row("LARGE", arity(2), list_and_number,
        lazy([](ArgumentView& a) { return kth_extreme(a, ExtremeMode::Large); })),
    row("MAXIFS", arity(3, 253).in_steps_of(2), criteria_ranges,
        nodes(with_mode<conditional_extreme, ConditionalExtremeMode::Max>)),
    row("MEDIAN", arity(1, 255), uniform(collected()), nodes(median_of_arguments)),
    row("MINIFS", arity(3, 253).in_steps_of(2), criteria_ranges,
        nodes(with_mode<conditional_extreme, ConditionalExtremeMode::Min>)),
    row("MODE.SNGL", arity(1, 255), uniform(collected()), nodes(most_frequent_number))
        .alias("MODE"),
    row("NORMSDIST", arity(1), {number()}, eager([](const Values& v) {
            // An eager handler gets plain values in place of an argument view, so unlike
            // standard_normal it has no argument error to pass on.
            return EvalValue::number(standard_normal_cdf(v[0]));
        })),
    row("NORM.S.DIST", arity(2), {number(), logical()}, lazy(standard_normal)),
    row("PEARSON", arity(2), two_lists, nodes(with_mode<pair_statistic, PairStatistic::Correlation>)),
    row("PERCENTILE.INC", arity(2), list_and_number,
        lazy([](ArgumentView& a) { return percentile_of_arguments(a, PercentileMode::Percentile, PercentileRange::Inclusive); }))
        .alias("PERCENTILE"),
    row("PERCENTRANK.INC", arity(2, 3), {collected(), number(), number().absent(3)},
        lazy([](ArgumentView& a) { return percent_rank_of_arguments(a, PercentileRange::Inclusive); })).alias("PERCENTRANK"),
    row("QUARTILE.INC", arity(2), list_and_number,
        lazy([](ArgumentView& a) { return percentile_of_arguments(a, PercentileMode::Quartile, PercentileRange::Inclusive); }))
        .alias("QUARTILE"),
    row("RANK.EQ", arity(2, 3), rank_parameters,
        lazy([](ArgumentView& a) { return rank_of_number(a, RankMode::Equal); })).alias("RANK"),
    row("RANK.AVG", arity(2, 3), rank_parameters,
        lazy([](ArgumentView& a) { return rank_of_number(a, RankMode::Average); })).tier(9),
    row("FORECAST.LINEAR", arity(3), {number(), collected(), collected()}, lazy(forecast_linear))
        .alias("FORECAST").tier(9),
    row("RSQ", arity(2), two_lists, nodes(with_mode<pair_statistic, PairStatistic::RSquared>)),
    row("SLOPE", arity(2), two_lists, nodes(with_mode<pair_statistic, PairStatistic::Slope>)),
    row("SMALL", arity(2), list_and_number,
        lazy([](ArgumentView& a) { return kth_extreme(a, ExtremeMode::Small); })),
    row("STDEV.S", arity(1, 255), uniform(collected()), nodes(with_mode<sample_variance, true>))
        .alias("STDEV").sheet_spans(SheetSpanPolicy::SpanAccepted),
    row("VAR.S", arity(1, 255), uniform(collected()), nodes(with_mode<sample_variance, false>))
        .alias("VAR").sheet_spans(SheetSpanPolicy::SpanAccepted),
};
// clang-format on

}  // namespace

// The span views a constant table of static storage duration, so it stays valid for the whole run
// and callers need not copy the rows.
std::span<const FunctionDescriptor> statistical_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions::statistical
