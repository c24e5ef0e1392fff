#include "calculation/functions/statistical/statistical_additional.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "calculation/eval/expression/evaluator.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/statistical/moments.hpp"
#include "calculation/functions/statistical/normal.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions::statistical {

namespace {

using eval::EvaluationContext;
using eval::EvaluationFrame;
using Kind = CalculationErrorKind;

// Argument helpers of the closed-form members, evaluated in order.
class Arguments {
public:
    Arguments(const EvaluationContext& context, const EvaluationFrame& frame, std::span<const Expr> args)
        : context_(context), frame_(frame), args_(args) {}

    std::expected<double, Kind> number(std::size_t i) const {
        return numeric_argument_value(context_, frame_, args_[i]);
    }
    std::expected<bool, Kind> logical(std::size_t i) const {
        return runtime::coerce_to_logical(eval::expression::evaluate_scalar(context_, frame_, args_[i]).value);
    }
    std::size_t size() const { return args_.size(); }

private:
    const EvaluationContext& context_;
    const EvaluationFrame& frame_;
    std::span<const Expr> args_;
};

// The (x, parameter, cumulative) arguments of EXPON.DIST and POISSON.DIST, in order: x at
// least 0, the parameter above 0 ("#NUM!" otherwise), then the cumulative flag.
struct RateArguments {
    double x;
    double parameter;
    bool cumulative;
};

std::expected<RateArguments, Kind> rate_arguments(const Arguments& a) {
    if (a.size() != 3) return std::unexpected(Kind::Value);
    auto x = a.number(0);
    if (!x) return std::unexpected(x.error());
    if (*x < 0) return std::unexpected(Kind::Num);
    auto parameter = a.number(1);
    if (!parameter) return std::unexpected(parameter.error());
    if (*parameter <= 0) return std::unexpected(Kind::Num);
    auto cumulative = a.logical(2);
    if (!cumulative) return std::unexpected(cumulative.error());
    return RateArguments{*x, *parameter, *cumulative};
}

EvalValue exponential_distribution(const Arguments& a) {
    auto read = rate_arguments(a);
    if (!read) return error(read.error());
    const auto [x, lambda, cumulative] = *read;
    const double e = std::exp(-(lambda * x));
    return EvalValue::number(cumulative ? 1.0 - e : lambda * e);
}

// The (x, mean, standard deviation) arguments of NORM.DIST and STANDARDIZE, in order; a
// standard deviation of 0 or less is "#NUM!".
struct LocationScale {
    double x;
    double mean;
    double sd;
};

std::expected<LocationScale, Kind> location_scale_arguments(const Arguments& a) {
    auto x = a.number(0);
    if (!x) return std::unexpected(x.error());
    auto mean = a.number(1);
    if (!mean) return std::unexpected(mean.error());
    auto sd = a.number(2);
    if (!sd) return std::unexpected(sd.error());
    if (*sd <= 0) return std::unexpected(Kind::Num);
    return LocationScale{*x, *mean, *sd};
}

EvalValue normal_distribution(const Arguments& a) {
    if (a.size() != 4) return error(Kind::Value);
    auto read = location_scale_arguments(a);
    if (!read) return error(read.error());
    const auto [x, mean, sd] = *read;
    auto cumulative = a.logical(3);
    if (!cumulative) return error(cumulative.error());
    const double z = (x - mean) / sd;
    if (*cumulative) return EvalValue::number(standard_normal_cdf(z));
    // A tiny standard deviation can carry the density past the largest double.
    return finite_or_num(standard_normal_density(z) / sd);
}

EvalValue poisson_distribution(const EvaluationContext& context, const Arguments& a) {
    auto read = rate_arguments(a);
    if (!read) return error(read.error());
    const auto [x, mean, cumulative] = *read;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t k = x >= 18446744073709551616.0 ? most : static_cast<std::uint64_t>(x);
    const std::uint64_t terms = k == most ? most : k + 1;
    if (terms > context.options.limits.max_function_iterations) return error(iteration_limit_error);
    const double e = std::exp(-mean);
    double term = e;
    double sum = e;
    for (std::uint64_t i = 1; i <= k; ++i) {
        term = term * (mean / static_cast<double>(i));
        sum = sum + term;
    }
    return finite_or_num(cumulative ? sum : term);
}

EvalValue standardize(const Arguments& a) {
    if (a.size() != 3) return error(Kind::Value);
    auto read = location_scale_arguments(a);
    if (!read) return error(read.error());
    return finite_or_num((read->x - read->mean) / read->sd);
}

EvalValue unary_normal(const Arguments& a, double (*f)(double)) {
    if (a.size() != 1) return error(Kind::Value);
    auto z = a.number(0);
    if (!z) return error(z.error());
    return EvalValue::number(f(*z));
}

}  // namespace

EvalValue a_variant_aggregate(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args, AVariantMode mode) {
    if (args.empty()) return error(Kind::Value);
    // The values are folded as they are read; the first failing value is remembered and
    // reported once every argument has been read (a failure of a later argument's
    // evaluation comes first, as when the values are collected into a list).
    double sum = -0.0;
    double extreme = 0.0;
    std::uint64_t count = 0;
    std::optional<Kind> failure;
    auto fold = [&](const EvalValue& value, const std::optional<Decimal>&, bool indirect) {
        if (failure || value.is_blank()) return true;
        double x = 0.0;
        if (value.is_error()) {
            failure = value.as_error();
            return true;
        }
        if (value.is_number()) {
            x = value.as_number();
        } else if (value.is_logical()) {
            x = value.as_logical() ? 1.0 : 0.0;
        } else if (!indirect) {
            auto parsed = parse_direct_number_text(value.as_text());
            if (!parsed) {
                failure = Kind::Value;
                return true;
            }
            x = *parsed;
        }
        switch (mode) {
            case AVariantMode::Average: sum += x; break;
            case AVariantMode::Max:
                if (count == 0 || x > extreme || (x == 0 && extreme == 0 && !std::signbit(x))) extreme = x;
                break;
            case AVariantMode::Min:
                if (count == 0 || x < extreme || (x == 0 && extreme == 0 && std::signbit(x))) extreme = x;
                break;
        }
        ++count;
        return true;
    };
    auto walked = for_each_collected_value(context, frame, args, fold, false);
    if (!walked) return error(walked.error());
    if (failure) return error(*failure);
    if (mode != AVariantMode::Average) return EvalValue::number(count == 0 ? 0.0 : extreme);
    if (count == 0) return error(Kind::Div0);
    return finite_or_num(sum / static_cast<double>(count));
}

EvalValue deviation_aggregate(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args, DeviationMode mode) {
    if (args.empty()) return error(Kind::Value);
    auto numbers = collect_numeric_arguments(context, frame, args, SheetSpanPolicy::SpanUnsupported);
    if (!numbers) return error(numbers.error());
    if (numbers->empty()) return error(Kind::Num);
    const double n = static_cast<double>(numbers->size());
    double sum = -0.0;
    for (double x : *numbers) sum += x;
    const double m = sum / n;
    double deviations = -0.0;
    if (mode == DeviationMode::SquaredDeviations) {
        for (double x : *numbers) deviations += (x - m) * (x - m);
        return finite_or_num(deviations);
    }
    for (double x : *numbers) deviations += std::fabs(x - m);
    return finite_or_num(deviations / n);
}

EvalValue geometric_harmonic_mean(const EvaluationContext& context, const EvaluationFrame& frame,
                                  std::span<const Expr> args, MeanMode mode) {
    if (args.empty()) return error(Kind::Value);
    auto numbers = collect_numeric_arguments(context, frame, args, SheetSpanPolicy::SpanUnsupported);
    if (!numbers) return error(numbers.error());
    if (numbers->empty()) return error(mode == MeanMode::Geometric ? Kind::Num : Kind::NA);
    for (double x : *numbers)
        if (!(x > 0)) return error(Kind::Num);
    const double n = static_cast<double>(numbers->size());
    double sum = -0.0;
    if (mode == MeanMode::Geometric) {
        for (double x : *numbers) sum += std::log(x);
        return EvalValue::number(std::exp(sum / n));
    }
    for (double x : *numbers) sum += 1.0 / x;
    return EvalValue::number(n / sum);
}

EvalValue population_variance(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args, bool take_square_root) {
    auto numbers = collect_numeric_arguments(context, frame, args, SheetSpanPolicy::SpanAccepted);
    if (!numbers) return error(numbers.error());
    if (numbers->empty()) return error(Kind::Div0);
    auto moments = sample_moments(*numbers, frame, context);
    if (!moments) return error(moments.error());
    const double m2 = moments->m2 > 0 ? moments->m2 : 0.0;
    const double v = m2 / static_cast<double>(moments->count);
    return EvalValue::number(take_square_root ? std::sqrt(v) : v);
}

EvalValue evaluate_statistical_additional_family(const EvaluationContext& context, const EvaluationFrame& frame,
                                                 std::uint8_t index, std::span<const Expr> args) {
    const Arguments a(context, frame, args);
    switch (index) {
        case 0: return deviation_aggregate(context, frame, args, DeviationMode::AverageDeviation);
        case 1: return a_variant_aggregate(context, frame, args, AVariantMode::Average);
        case 2: return deviation_aggregate(context, frame, args, DeviationMode::SquaredDeviations);
        case 3: return exponential_distribution(a);
        case 4: return unary_normal(a, [](double z) { return standard_normal_cdf(z) - 0.5; });
        case 5: return geometric_harmonic_mean(context, frame, args, MeanMode::Geometric);
        case 6: return geometric_harmonic_mean(context, frame, args, MeanMode::Harmonic);
        case 7: return a_variant_aggregate(context, frame, args, AVariantMode::Max);
        case 8: return a_variant_aggregate(context, frame, args, AVariantMode::Min);
        case 9: return normal_distribution(a);
        case 10: return unary_normal(a, [](double x) { return standard_normal_density(x); });
        case 11: return poisson_distribution(context, a);
        case 12: return standardize(a);
        case 13: return population_variance(context, frame, args, true);
        case 14: return population_variance(context, frame, args, false);
        default: return error(Kind::Unsupported);
    }
}

}  // namespace gridmint::calculation::functions::statistical
