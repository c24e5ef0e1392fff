/*
 * Computes shape, trimming, regression, probability and frequency statistics and registers them as
 * worksheet functions. Numeric kernels work on plain doubles and return either a number or an
 * error kind; wrappers around them collect the arguments, pass on the first failure and turn the
 * outcome into a cell value. Column-shaped results go through two adapters, one for a single
 * wanted value and one for the whole array. The descriptor table at the end ties names, argument
 * counts and parameter kinds to these wrappers.
 */
#include "calculation/functions/statistical/descriptive.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/propagate.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/array.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/functions/statistical/order_statistics.hpp"
#include "calculation/functions/statistical/statistical.hpp"
#include "calculation/functions/statistical/statistical_additional.hpp"

namespace gridmint::calculation::functions::statistical {

namespace {

using Kind = CalculationErrorKind;

// The sums of the third and fourth powers of the deviations from `mean`.
struct HigherPowers {
    double cubes = 0;
    double fourths = 0;
};

HigherPowers higher_powers(std::span<const double> numbers, double mean) {
    HigherPowers out;
    for (double x : numbers) {
        const double d = x - mean;
        const double d2 = d * d;
        out.cubes += d2 * d;
        out.fourths += d2 * d2;
    }
    return out;
}

// Last step of the kernels that divide or take roots: an overflow to infinity or a NaN becomes Num
// and does not reach a cell as a number.
std::expected<double, Kind> finite(double x) {
    if (!std::isfinite(x)) return std::unexpected(Kind::Num);
    return x;
}

}  // namespace

// Fewer than three numbers are refused for both bases, though only the sample formula divides by n
// - 2. For 1, 2, 6 the mean is 3, the squared deviations sum to 14 and the cubes to 18. The
// population result is 6 / (14/3)^1.5, about 0.595; the sample result is 1.5 * 18 / 7^1.5, about
// 1.458.
std::expected<double, Kind> skewness(std::span<const double> numbers, MomentBasis basis,
                                     const EvaluationContext& context,
                                     const EvaluationFrame& frame) {
    if (numbers.size() < 3) return std::unexpected(Kind::Div0);
    GRIDMINT_TRY_BIND(moments, sample_moments(numbers, frame, context));
    const double n = static_cast<double>(moments->count);
    // Equal numbers have no spread, and the division by the deviation further down would fail.
    // Written as a negation, the test also catches a NaN.
    if (!(moments->m2 > 0)) return std::unexpected(Kind::Div0);
    const HigherPowers powers = higher_powers(numbers, moments->mean);
    if (basis == MomentBasis::Population) {
        const double sigma = std::sqrt(moments->m2 / n);
        return finite(powers.cubes / n / (sigma * sigma * sigma));
    }
    const double s = std::sqrt(moments->m2 / (n - 1));
    return finite(n / ((n - 1) * (n - 2)) * (powers.cubes / (s * s * s)));
}

// Excess kurtosis of a sample; the divisor n - 3 is why four numbers are needed. For 1, 2, 3, 4
// the squares sum to 5 and the fourth powers to 10.25, so `scaled` is 10.25 / (5/3)^2 = 3.69,
// `lead` is 20/6 and `offset` is 13.5, which gives 12.3 - 13.5 = -1.2.
std::expected<double, Kind> kurtosis(std::span<const double> numbers,
                                     const EvaluationContext& context,
                                     const EvaluationFrame& frame) {
    if (numbers.size() < 4) return std::unexpected(Kind::Div0);
    GRIDMINT_TRY_BIND(moments, sample_moments(numbers, frame, context));
    const double n = static_cast<double>(moments->count);
    if (!(moments->m2 > 0)) return std::unexpected(Kind::Div0);
    const HigherPowers powers = higher_powers(numbers, moments->mean);
    const double variance = moments->m2 / (n - 1);
    const double scaled = powers.fourths / (variance * variance);
    const double lead = n * (n + 1) / ((n - 1) * (n - 2) * (n - 3));
    const double offset = 3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3));
    return finite(lead * scaled - offset);
}

// Sorts the caller's vector in place, so its original order is lost. `fraction` is the share cut
// from both ends together and must lie in [0, 1); an empty list is refused with Num.
std::expected<double, Kind> trimmed_mean(std::vector<double>& numbers, double fraction) {
    if (!(fraction >= 0 && fraction < 1) || numbers.empty()) return std::unexpected(Kind::Num);
    const auto n = numbers.size();
    // Rounding down cuts the same whole count from each end: 10 numbers at 0.3 give 1.5, so one
    // goes from each side and eight stay. Because the fraction is below 1, `dropped` stays under n
    // / 2 and at least one number is left to divide by.
    const auto dropped =
        static_cast<std::size_t>(std::floor(static_cast<double>(n) * fraction / 2));
    std::sort(numbers.begin(), numbers.end());
    const auto kept = std::span<const double>(numbers).subspan(dropped, n - 2 * dropped);
    double sum = 0, compensation = 0;
    for (double x : kept) {
        const double next = sum + x;
        // Recovers the low-order part each addition loses, taking it from the operand of smaller
        // magnitude. Adding 1 to 1e16 leaves `next` at 1e16, and the lost 1 lands in
        // `compensation`. The order of these operations matters; reassociating them would cancel
        // the correction to zero.
        compensation += std::fabs(sum) >= std::fabs(x) ? (sum - next) + x : (x - next) + sum;
        sum = next;
    }
    return finite((sum + compensation) / static_cast<double>(kept.size()));
}

// Expects pairs as (x, y) and measures the scatter of y around the least-squares line. Slope and
// intercept use up two degrees of freedom, so three pairs are the minimum. For (1,1), (2,2), (3,4)
// the explained part is 3 * (3 / 2) = 4.5 of 4.667, which leaves 0.167 over 1 and a result of
// about 0.408.
std::expected<double, Kind> regression_standard_error(std::span<const NumberPair> pairs,
                                                      const EvaluationContext& context,
                                                      const EvaluationFrame& frame) {
    if (pairs.size() < 3) return std::unexpected(Kind::Div0);
    GRIDMINT_TRY_BIND(moments, pair_moments(pairs, frame, context));
    // When all x are equal no slope exists, and the next line would divide by zero.
    if (!(moments->m2_x > 0)) return std::unexpected(Kind::Div0);
    // Dividing before multiplying keeps the square of the comoment from overflowing when the
    // quotient itself is moderate.
    const double explained = moments->comoment * (moments->comoment / moments->m2_x);
    // For points on a straight line, rounding can push the difference slightly below zero, and the
    // square root would then be NaN.
    const double residual = std::max(moments->m2_y - explained, 0.0);
    return finite(std::sqrt(residual / static_cast<double>(moments->count - 2)));
}

// Sums the probabilities of the values in the closed interval from `lower` to `upper`. With values
// 1, 2, 3 and probabilities 0.2, 0.3, 0.5, the bounds 2 and 3 give 0.8. Without `upper` the
// interval shrinks to the one point `lower`, so 2 alone gives 0.3. Bounds in reverse order match
// nothing and give 0.
std::expected<double, Kind> interval_probability(std::span<const double> values,
                                                 std::span<const double> p, double lower,
                                                 std::optional<double> upper) {
    if (values.size() != p.size()) return std::unexpected(Kind::NA);
    double total = 0, inside = 0;
    const double high = upper.value_or(lower);
    for (std::size_t i = 0; i < p.size(); ++i) {
        // A probability of exactly 0 is refused too, and so is a NaN. Every entry is checked,
        // including those outside the interval.
        if (!(p[i] > 0 && p[i] <= 1)) return std::unexpected(Kind::Num);
        total += p[i];
        if (values[i] >= lower && values[i] <= high) inside += p[i];
    }
    // The tolerance absorbs rounding: ten additions of 0.1 end just below 1 and must still count
    // as a full distribution.
    if (!(std::fabs(total - 1) <= 1e-12)) return std::unexpected(Kind::Num);
    return inside;
}

// Counts each number under the smallest bin that is not below it, and numbers above all bins in
// one extra last slot. The counts follow the caller's bin order, not the sorted one: bins 20, 10
// with numbers 5, 10, 15, 25 give 1, 2, 1. With no bins, the single slot holds the count of all
// numbers.
std::vector<double> frequency_counts(std::span<const double> numbers,
                                     std::span<const double> bins) {
    std::vector<std::size_t> order(bins.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Indices are sorted in place of the bins, so each count finds its way back to its bin's own
    // slot. Stability puts the first listed of equal bins in front, where lower_bound stops; its
    // duplicates stay at 0.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return bins[a] < bins[b]; });
    std::vector<double> counts(bins.size() + 1, 0.0);
    for (double x : numbers) {
        const auto at = std::lower_bound(order.begin(), order.end(), x,
                                         [&](std::size_t bin, double v) { return bins[bin] < v; });
        counts[at == order.end() ? bins.size() : *at] += 1;
    }
    return counts;
}

namespace {

EvalValue value_of(const std::expected<double, Kind>& result) {
    return result ? EvalValue::number(*result) : EvalValue::error(result.error());
}

}  // namespace

// Collects all arguments into one list before choosing the statistic, so an argument error comes
// ahead of a complaint about too few numbers. The population case leaves the switch and is served
// by the final return.
EvalValue moment_shape(const EvaluationContext& context, const EvaluationFrame& frame,
                       std::span<const Expr> args, MomentShape shape) {
    auto numbers = collect_numeric_arguments(context, frame, args);
    if (!numbers) return EvalValue::error(numbers.error());
    switch (shape) {
        case MomentShape::Kurtosis:
            return value_of(kurtosis(*numbers, context, frame));
        case MomentShape::SampleSkewness:
            return value_of(skewness(*numbers, MomentBasis::Sample, context, frame));
        case MomentShape::PopulationSkewness:
            break;
    }
    return value_of(skewness(*numbers, MomentBasis::Population, context, frame));
}

EvalValue trimmed_mean_of_arguments(const EvaluationContext& context, const EvaluationFrame& frame,
                                    std::span<const Expr> args) {
    if (args.size() != 2) return EvalValue::error(Kind::Value);
    // The list is collected before the fraction is evaluated, so when both fail the list's error
    // is the one reported.
    auto numbers = collect_numeric_arguments(context, frame, args.first(1));
    if (!numbers) return EvalValue::error(numbers.error());
    auto fraction = number_argument(context, frame, args[1]);
    if (!fraction) return EvalValue::error(fraction.error());
    return value_of(trimmed_mean(*numbers, *fraction));
}

EvalValue regression_standard_error_of_arguments(const EvaluationContext& context,
                                                 const EvaluationFrame& frame,
                                                 std::span<const Expr> args) {
    if (args.size() != 2) return EvalValue::error(Kind::Value);
    auto pairs = collect_numeric_pairs(context, frame, args);
    if (!pairs) return EvalValue::error(pairs.error());
    // The pairs come as (y, x); the line predicts y from x.
    for (NumberPair& pair : *pairs) std::swap(pair.first, pair.second);
    return value_of(regression_standard_error(*pairs, context, frame));
}

EvalValue interval_probability_of_arguments(const EvaluationContext& context,
                                            const EvaluationFrame& frame,
                                            std::span<const Expr> args) {
    if (args.size() != 3 && args.size() != 4) return EvalValue::error(Kind::Value);
    auto pairs = collect_numeric_pairs(context, frame, args);
    if (!pairs) return EvalValue::error(pairs.error());
    auto lower = number_argument(context, frame, args[2]);
    if (!lower) return EvalValue::error(lower.error());
    std::optional<double> upper;
    // An omitted upper bound must stay an empty optional and not become 0, because the kernel
    // reads emptiness as a request for the single value `lower`.
    if (!argument_absent(args, 3)) {
        auto given = number_argument(context, frame, args[3]);
        if (!given) return EvalValue::error(given.error());
        upper = *given;
    }
    std::vector<double> values, probabilities;
    values.reserve(pairs->size());
    probabilities.reserve(pairs->size());
    for (const auto& [x, p] : *pairs) {
        values.push_back(x);
        probabilities.push_back(p);
    }
    return value_of(interval_probability(values, probabilities, *lower, upper));
}

// Gives a column one row longer than the bin list, the last row holding the overflow count. The
// two arguments are collected separately, so their lengths need not agree.
std::expected<ArgumentValues, Kind> frequency_table(const EvaluationContext& context,
                                                    const EvaluationFrame& frame,
                                                    std::span<const Expr> args) {
    if (args.size() != 2) return std::unexpected(Kind::Value);
    GRIDMINT_TRY_BIND(numbers, collect_numeric_arguments(context, frame, args.first(1)));
    GRIDMINT_TRY_BIND(bins, collect_numeric_arguments(context, frame, args.subspan(1, 1)));
    const std::vector<double> counts = frequency_counts(*numbers, *bins);
    // The cells are charged before the result values are built, and a refusal becomes the error of
    // the whole call.
    if (auto refused = charge_cells(context, frame, counts.size()))
        return std::unexpected(*refused);
    std::vector<EvalValue> values;
    values.reserve(counts.size());
    for (double count : counts) values.push_back(EvalValue::number(count));
    return ArgumentValues{std::move(values), static_cast<std::uint32_t>(counts.size()), 1};
}

namespace {

// The mode is a template argument so that each instance has the one-parameter form in which the
// table registers it; a_variance fixes its two settings the same way.
template <PercentileMode mode>
EvalValue exclusive_percentile(ArgumentView& a) {
    return percentile_of_arguments(a, mode, PercentileRange::Exclusive);
}

EvalValue exclusive_percent_rank(ArgumentView& a) {
    return percent_rank_of_arguments(a, PercentileRange::Exclusive);
}

template <VarianceKind kind, bool take_square_root>
EvalValue a_variance(const EvaluationContext& context, const EvaluationFrame& frame,
                     std::span<const Expr> args) {
    return a_variant_variance(context, frame, args, kind, take_square_root);
}

// FREQUENCY and MODE.MULT give a column: where one value is wanted, its first.
using ColumnKernel = std::expected<ArgumentValues, Kind> (*)(const EvaluationContext&,
                                                             const EvaluationFrame&,
                                                             std::span<const Expr>);

// Computes the complete column even though only its first value is kept, so an error from the
// kernel still surfaces. An empty column gives Value, since front() on it would be undefined.
template <ColumnKernel column>
EvalValue first_of_column(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const Expr> args) {
    auto values = column(context, frame, args);
    if (!values) return EvalValue::error(values.error());
    if (values->values.empty()) return EvalValue::error(Kind::Value);
    return std::move(values->values.front());
}

// Array counterpart of first_of_column over the same kernel. The outer optional is filled on both
// paths; a failure sits in the inner expected.
template <ColumnKernel column>
std::optional<std::expected<ArrayValue, Kind>> whole_column(const EvaluationContext& context,
                                                            const EvaluationFrame& frame,
                                                            std::span<const Expr> args) {
    auto values = column(context, frame, args);
    if (!values) return std::unexpected(values.error());
    return array_without_origins(std::move(*values));
}

constexpr Parameters lists = uniform(collected());
constexpr Parameters list_and_number{collected(), number()};

// Rows are kept in name order. The two column functions carry two entry points each, one for a
// single value and one for arrays, and both must name the same kernel or the results would
// disagree. Only the four variance and deviation rows accept sheet spans. The argument counts
// repeat limits that several wrappers test themselves, so change both together.
constexpr FunctionDescriptor family_rows[] = {
    row("FREQUENCY", arity(2), {collected(), collected()}, nodes(first_of_column<frequency_table>))
        .returns_array()
        .over_arrays(whole_column<frequency_table>),
    row("KURT", arity(1, 255), lists, nodes(with_mode<moment_shape, MomentShape::Kurtosis>)),
    row("MODE.MULT", arity(1, 255), lists, nodes(first_of_column<modes_of_arguments>))
        .returns_array()
        .over_arrays(whole_column<modes_of_arguments>),
    row("PERCENTILE.EXC", arity(2), list_and_number,
        lazy(exclusive_percentile<PercentileMode::Percentile>)),
    row("PERCENTRANK.EXC", arity(2, 3), {collected(), number(), number()},
        lazy(exclusive_percent_rank)),
    row("PROB", arity(3, 4), {collected(), collected(), number(), number()},
        nodes(interval_probability_of_arguments)),
    row("QUARTILE.EXC", arity(2), list_and_number,
        lazy(exclusive_percentile<PercentileMode::Quartile>)),
    row("SKEW", arity(1, 255), lists, nodes(with_mode<moment_shape, MomentShape::SampleSkewness>)),
    row("SKEW.P", arity(1, 255), lists,
        nodes(with_mode<moment_shape, MomentShape::PopulationSkewness>)),
    row("STDEVA", arity(1, 255), lists, nodes(a_variance<VarianceKind::Sample, true>))
        .sheet_spans(SheetSpanPolicy::SpanAccepted),
    row("STDEVPA", arity(1, 255), lists, nodes(a_variance<VarianceKind::Population, true>))
        .sheet_spans(SheetSpanPolicy::SpanAccepted),
    row("STEYX", arity(2), {collected(), collected()},
        nodes(regression_standard_error_of_arguments)),
    row("TRIMMEAN", arity(2), list_and_number, nodes(trimmed_mean_of_arguments)),
    row("VARA", arity(1, 255), lists, nodes(a_variance<VarianceKind::Sample, false>))
        .sheet_spans(SheetSpanPolicy::SpanAccepted),
    row("VARPA", arity(1, 255), lists, nodes(a_variance<VarianceKind::Population, false>))
        .sheet_spans(SheetSpanPolicy::SpanAccepted),
};

}  // namespace

// The span refers to a table with static storage duration, so it stays valid for the whole run and
// callers need no copy.
std::span<const FunctionDescriptor> descriptive_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions::statistical
