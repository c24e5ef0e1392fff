#include "calculation/functions/statistical/statistical.hpp"

#include <algorithm>
#include <cmath>

#include "base/propagate.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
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
            return true;
        },
        false);
    if (!walked) return std::unexpected(walked.error());
    return slots;
}

enum class PairStatistic : std::uint8_t {
    Correlation,
    Covariance,
    SampleCovariance,
    Intercept,
    Slope,
    RSquared
};

EvalValue pair_statistic(const EvaluationContext& context, const EvaluationFrame& frame,
                         std::span<const Expr> args, PairStatistic statistic) {
    if (args.size() != 2) return error(Kind::Value);
    auto moments = pair_moments_of_arguments(context, frame, args);
    if (!moments) return error(moments.error());
    const PairMomentAccumulator& m = *moments;
    switch (statistic) {
        case PairStatistic::Correlation:
        case PairStatistic::RSquared: {
            if (m.m2_x == 0 || m.m2_y == 0) return error(Kind::Div0);
            const double r = m.comoment / std::sqrt(m.m2_x) / std::sqrt(m.m2_y);
            if (!std::isfinite(r)) return error(Kind::Num);
            return EvalValue::number(statistic == PairStatistic::RSquared ? r * r : r);
        }
        case PairStatistic::Covariance:
            return finite_or_num(m.comoment / static_cast<double>(m.count));
        case PairStatistic::SampleCovariance:
            if (m.count < 2) return error(Kind::Div0);
            return finite_or_num(m.comoment / static_cast<double>(m.count - 1));
        case PairStatistic::Intercept:
            if (m.m2_y == 0) return error(Kind::Div0);
            return finite_or_num(m.mean_x - m.mean_y * (m.comoment / m.m2_y));
        case PairStatistic::Slope:
            if (m.m2_y == 0) return error(Kind::Div0);
            return finite_or_num(m.comoment / m.m2_y);
    }
    return error(Kind::Unsupported);
}

EvalValue forecast_linear(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const Expr> args) {
    if (args.size() != 3) return error(Kind::Value);
    auto x = numeric_argument_value(context, frame, args[0]);
    if (!x) return error(x.error());
    auto moments = pair_moments_of_arguments(context, frame, args.subspan(1, 2));
    if (!moments) return error(moments.error());
    const PairMomentAccumulator& m = *moments;
    if (m.m2_y == 0) return error(Kind::Div0);
    return finite_or_num(m.mean_x + (*x - m.mean_y) * (m.comoment / m.m2_y));
}

EvalValue z_test(const EvaluationContext& context, const EvaluationFrame& frame,
                 std::span<const Expr> args) {
    if (args.size() != 2 && args.size() != 3) return error(Kind::Value);
    auto moments = argument_sample_moments(context, frame, args[0]);
    if (!moments) return error(moments.error());
    if (moments->count == 0) return error(Kind::NA);
    auto x = numeric_argument_value(context, frame, args[1]);
    if (!x) return error(x.error());
    const double n = static_cast<double>(moments->count);
    double se = 0.0;
    if (args.size() == 2) {
        if (moments->count == 1 || moments->m2 == 0) return error(Kind::Div0);
        se = std::sqrt(moments->m2 / ((n - 1) * n));
    } else {
        auto sigma = numeric_argument_value(context, frame, args[2]);
        if (!sigma) return error(sigma.error());
        if (!(*sigma > 0)) return error(Kind::Num);
        se = *sigma / std::sqrt(n);
    }
    const double mean = moments->mean;
    const double d = mean - *x;
    double z = 0.0;
    if (se != 0) {
        z = std::isinf(d) ? mean / se - *x / se : d / se;
    } else if (d != 0) {
        z = std::copysign(HUGE_VAL, d);
    }
    return EvalValue::number(0.5 * std::erfc(z / sqrt_two));
}

EvalValue standard_normal(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const Expr> args, bool with_flag) {
    if (args.size() != (with_flag ? 2u : 1u)) return error(Kind::Value);
    auto z = numeric_argument_value(context, frame, args[0]);
    if (!z) return error(z.error());
    if (!with_flag) return EvalValue::number(standard_normal_cdf(*z));
    auto cumulative = runtime::coerce_to_logical(evaluate_scalar(context, frame, args[1]).value);
    if (!cumulative) return error(cumulative.error());
    if (*cumulative) return EvalValue::number(standard_normal_cdf(*z));
    return EvalValue::number(standard_normal_density(*z));
}

}  // namespace

std::expected<std::vector<NumberPair>, CalculationErrorKind> collect_numeric_pairs(
    const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args) {
    GRIDMINT_TRY_BIND(first, argument_slots(context, frame, args[0]));
    GRIDMINT_TRY_BIND(second, argument_slots(context, frame, args[1]));
    if (first->size() != second->size()) return std::unexpected(Kind::NA);
    std::vector<NumberPair> pairs;
    pairs.reserve(first->size());
    for (std::size_t i = 0; i < first->size(); ++i) {
        if (frame.cancellation()) return std::unexpected(iteration_limit_error);
        const Slot& a = (*first)[i];
        const Slot& b = (*second)[i];
        if (a.kind == SlotKind::Error) return std::unexpected(a.error);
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
    if (pairs->empty()) return std::unexpected(Kind::Div0);
    return pair_moments(*pairs, frame, context);
}

EvalValue sample_variance(const EvaluationContext& context, const EvaluationFrame& frame,
                          std::span<const Expr> args, bool take_square_root) {
    auto numbers = collect_numeric_arguments(context, frame, args, SheetSpanPolicy::SpanAccepted);
    if (!numbers) return error(numbers.error());
    return variance_of_numbers(context, frame, *numbers, VarianceKind::Sample, take_square_root);
}

EvalValue variance_of_numbers(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const double> numbers, VarianceKind kind,
                              bool take_square_root) {
    const bool sample = kind == VarianceKind::Sample;
    if (numbers.size() < (sample ? 2u : 1u)) return error(Kind::Div0);
    auto moments = sample_moments(numbers, frame, context);
    if (!moments) return error(moments.error());
    const double m2 = moments->m2 > 0 ? moments->m2 : 0.0;
    const double v = m2 / static_cast<double>(sample ? moments->count - 1 : moments->count);
    return EvalValue::number(take_square_root ? std::sqrt(v) : v);
}

std::expected<MomentAccumulator, CalculationErrorKind> argument_sample_moments(
    const EvaluationContext& context, const EvaluationFrame& frame, const Expr& arg) {
    GRIDMINT_TRY_BIND(slots, argument_slots(context, frame, arg));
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

EvalValue evaluate_statistical_family(const EvaluationContext& context,
                                      const EvaluationFrame& frame, std::uint8_t index,
                                      std::span<const Expr> args) {
    switch (index) {
        case 0:
            return pair_statistic(context, frame, args, PairStatistic::Correlation);
        case 1:
            return pair_statistic(context, frame, args, PairStatistic::Covariance);
        case 2:
            return pair_statistic(context, frame, args, PairStatistic::SampleCovariance);
        case 3:
            return f_test(context, frame, args);
        case 4:
            return t_test(context, frame, args);
        case 5:
            return z_test(context, frame, args);
        case 6:
            return pair_statistic(context, frame, args, PairStatistic::Intercept);
        case 7:
            return kth_extreme(context, frame, args, ExtremeMode::Large);
        case 8:
            return conditional_extreme(context, frame, args, ConditionalExtremeMode::Max);
        case 9:
            return median_of_arguments(context, frame, args);
        case 10:
            return conditional_extreme(context, frame, args, ConditionalExtremeMode::Min);
        case 11:
            return most_frequent_number(context, frame, args);
        case 12:
            return standard_normal(context, frame, args, false);
        case 13:
            return standard_normal(context, frame, args, true);
        case 14:
            return pair_statistic(context, frame, args, PairStatistic::Correlation);
        case 15:
            return percentile_of_arguments(context, frame, args, PercentileMode::Percentile,
                                           PercentileRange::Inclusive);
        case 16:
            return percent_rank_of_arguments(context, frame, args, PercentileRange::Inclusive);
        case 17:
            return percentile_of_arguments(context, frame, args, PercentileMode::Quartile,
                                           PercentileRange::Inclusive);
        case 18:
            return rank_of_number(context, frame, args, RankMode::Equal);
        case 19:
            return rank_of_number(context, frame, args, RankMode::Average);
        case 20:
            return forecast_linear(context, frame, args);
        case 21:
            return pair_statistic(context, frame, args, PairStatistic::RSquared);
        case 22:
            return pair_statistic(context, frame, args, PairStatistic::Slope);
        case 23:
            return kth_extreme(context, frame, args, ExtremeMode::Small);
        case 24:
            return sample_variance(context, frame, args, true);
        case 25:
            return sample_variance(context, frame, args, false);
        default:
            return error(Kind::Unsupported);
    }
}

}  // namespace gridmint::calculation::functions::statistical
