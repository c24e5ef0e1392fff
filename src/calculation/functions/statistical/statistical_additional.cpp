/*
 * Computes worksheet statistics in two styles and ties each to its function name in family_rows.
 * The distribution kernels take a Values of already converted arguments, test the ranges through a
 * shared reader and evaluate a closed formula. The list kernels get the argument expressions, walk
 * or collect them into numbers themselves and fold those; with_mode fixes the mode that separates
 * functions sharing one kernel. The variances here only gather numbers and leave the arithmetic to
 * variance_of_numbers. Errors travel as std::expected inside the helpers and become an EvalValue
 * at the kernel's return.
 */
#include "calculation/functions/statistical/statistical_additional.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/distribution/numeric_kernels.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/functions/statistical/moments.hpp"
#include "calculation/functions/statistical/normal.hpp"
#include "calculation/functions/statistical/statistical.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions::statistical {

namespace {

using Kind = CalculationErrorKind;

// The (x, parameter, cumulative) arguments of EXPON.DIST and POISSON.DIST, all read
// before x is tested for being at least 0 and the parameter for being above 0 (at least 0
// with `zero_parameter`).
struct RateArguments {
    double x;
    double parameter;
    bool cumulative;
};

// Serves both rate distributions; `zero_parameter` admits a mean of 0 for POISSON.DIST, while
// EXPON.DIST needs a rate above 0.
std::expected<RateArguments, Kind> rate_arguments(const Values& v, bool zero_parameter) {
    const double x = v[0], parameter = v[1];
    // The comparisons are negated so that a NaN, for which each comparison is false, is refused
    // along with the values out of range.
    if (!(x >= 0) || !(zero_parameter ? parameter >= 0 : parameter > 0))
        return std::unexpected(Kind::Num);
    return RateArguments{x, parameter, v.logical(2)};
}

// With x = 0.5 and lambda = 2, e is exp(-1) = 0.3679, so the cumulative form gives 0.6321 and the
// density 0.7358.
EvalValue exponential_distribution(const Values& v) {
    auto read = rate_arguments(v, false);
    if (!read) return error(read.error());
    const auto [x, lambda, cumulative] = *read;
    const double e = std::exp(-(lambda * x));
    // The exponent is never above 0, so e lies between 0 and 1 and lambda * e cannot exceed
    // lambda; that is why no overflow check follows.
    return EvalValue::number(cumulative ? 1.0 - e : lambda * e);
}

// The (x, mean, standard deviation) arguments of NORM.DIST and STANDARDIZE (and the
// cumulative flag of NORM.DIST), read in order; a standard deviation of 0 or less is
// "#NUM!" once all are read.
struct LocationScale {
    double x;
    double mean;
    double sd;
    // Stays false for STANDARDIZE, which has no such argument.
    bool cumulative;
};

std::expected<LocationScale, Kind> location_scale_arguments(const Values& v, bool with_flag) {
    const double x = v[0], mean = v[1], sd = v[2];
    if (sd <= 0) return std::unexpected(Kind::Num);
    // The short circuit matters: STANDARDIZE has three arguments, so index 3 may be read only when
    // `with_flag` is set.
    return LocationScale{x, mean, sd, with_flag && v.logical(3)};
}

// For x = 42, mean = 40 and sd = 1.5, z is 1.3333, the cumulative result 0.9088 and the density
// 0.1093. The density of z is divided by sd because z is x rescaled by that factor.
EvalValue normal_distribution(const Values& v) {
    auto read = location_scale_arguments(v, true);
    if (!read) return error(read.error());
    const auto [x, mean, sd, cumulative] = *read;
    const double z = (x - mean) / sd;
    if (cumulative) return EvalValue::number(standard_normal_cdf(z));
    // A tiny standard deviation can carry the density past the largest double.
    return finite_or_num(standard_normal_density(z) / sd);
}

// P(X <= k) = Q(k + 1, mean) through the regularized gamma function and P(X = k) from
// its logarithm, so that neither the count nor a mean beyond exp's range (745) needs a
// sum of terms; k is x truncated. A mean of 0 puts all the weight on 0.
EvalValue poisson_distribution(const Values& v) {
    // A mean of 0 passes this check and is settled below, before its logarithm would be taken.
    auto read = rate_arguments(v, true);
    if (!read) return error(read.error());
    const auto [x, mean, cumulative] = *read;
    // x is at least 0 here, so truncation rounds down: 2.9 counts as 2 events.
    const double k = std::trunc(x);
    // Has to precede the calls using std::log(mean), which is minus infinity at 0. The cumulative
    // form is 1 for any k, the single probability 1 only for k = 0.
    if (mean == 0) return EvalValue::number(cumulative || k == 0 ? 1.0 : 0.0);
    if (!std::isfinite(mean)) return error(Kind::Num);
    if (cumulative) {
        const distribution::IterationBudget budget{v.context(), v.frame()};
        // The shape is k + 1, and the upper tail is the wanted sum. With k = 2 and mean = 5 it
        // equals exp(-5) * (1 + 5 + 12.5) = 0.1247.
        auto tails = distribution::regularized_gamma(budget, k + 1, mean, std::log(mean));
        if (!tails) return error(tails.error());
        return finite_or_num(tails->upper);
    }
    // For k = 0 the probability is exp(-mean), so its logarithm is known without the general term.
    // For k = 2 and mean = 5 the result is 12.5 * exp(-5) = 0.0842.
    const double ln_p = k == 0 ? -mean : distribution::ln_poisson_term(k, mean, std::log(mean));
    // A logarithm below the underflow threshold gives 0 directly instead of going through exp.
    return finite_or_num(ln_p < distribution::exp_underflow_log ? 0.0 : std::exp(ln_p));
}

EvalValue standardize(const Values& v) {
    auto read = location_scale_arguments(v, false);
    if (!read) return error(read.error());
    // The quotient can overflow when sd is tiny, hence the finite check: 1e300 / 1e-300 is past
    // the largest double.
    return finite_or_num((read->x - read->mean) / read->sd);
}

}  // namespace

namespace {

// A value as AVERAGEA, MAXA, MINA and the A variances count it: a number, a logical 1 or
// 0, a text inside a reference or an array 0, a direct text the number it reads as
// ("#VALUE!" otherwise); none for a blank; an error value is the failure.
std::expected<std::optional<double>, Kind> a_variant_number(const EvalValue& value, bool indirect) {
    // The kinds are tested one by one so that only a text is left for the last steps; as_text
    // below relies on that.
    if (value.is_blank()) return std::nullopt;
    if (value.is_error()) return std::unexpected(value.as_error());
    if (value.is_number()) return value.as_number();
    if (value.is_logical()) return value.as_logical() ? 1.0 : 0.0;
    // The content is not looked at: a cell holding the text "12" counts 0, while "12" written
    // directly as an argument counts 12.
    if (indirect) return 0.0;
    auto parsed = parse_direct_number_text(value.as_text());
    if (!parsed) return std::unexpected(Kind::Value);
    return *parsed;
}

}  // namespace

// AVERAGEA over the values TRUE, 2 and a cell with the text "x" adds 1 + 2 + 0 and divides by 3,
// giving 1.
EvalValue a_variant_aggregate(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args, AVariantMode mode) {
    // The values are folded as they are read; the first failing value is remembered and
    // reported once every argument has been read (a failure of a later argument's
    // evaluation comes first, as when the values are collected into a list).
    double sum = -0.0;
    // Means nothing until `count` is above 0; the count == 0 tests let the first value replace it,
    // so the maximum of -3 and -5 is -3 and not 0.
    double extreme = 0.0;
    std::uint64_t count = 0;
    std::optional<Kind> failure;
    auto fold = [&](const EvalValue& value, const std::optional<Decimal>&, bool indirect) {
        // Returning true keeps the walk going after a failure, so the later arguments are still
        // evaluated while their values are ignored.
        if (failure) return true;
        auto number = a_variant_number(value, indirect);
        if (!number) {
            failure = number.error();
            return true;
        }
        // A blank is neither folded nor counted, so it does not pull an average down.
        if (!*number) return true;
        const double x = **number;
        switch (mode) {
            case AVariantMode::Average:
                sum += x;
                break;
            case AVariantMode::Max:
                // Zeros of either sign compare equal, so the last condition breaks the tie:
                // positive zero replaces negative zero whatever the order of the values.
                if (count == 0 || x > extreme || (x == 0 && extreme == 0 && !std::signbit(x)))
                    extreme = x;
                break;
            case AVariantMode::Min:
                // Mirror image of the maximum: among zeros the negative one wins.
                if (count == 0 || x < extreme || (x == 0 && extreme == 0 && std::signbit(x)))
                    extreme = x;
                break;
        }
        ++count;
        return true;
    };
    auto walked = for_each_collected_value(context, frame, args, fold, false);
    // Evaluation failures are tested before the remembered value failure; swapping the two checks
    // would change which error the cell shows.
    if (!walked) return error(walked.error());
    if (failure) return error(*failure);
    // With nothing but blanks the extremes are 0, whereas the average below has no divisor and is
    // "#DIV/0!".
    if (mode != AVariantMode::Average) return EvalValue::number(count == 0 ? 0.0 : extreme);
    if (count == 0) return error(Kind::Div0);
    return finite_or_num(sum / static_cast<double>(count));
}

// Unlike a_variant_aggregate this keeps the numbers in a list, because variance_of_numbers takes
// them as a whole. Failures follow the same order: evaluation first, then the first bad value.
EvalValue a_variant_variance(const EvaluationContext& context, const EvaluationFrame& frame,
                             std::span<const Expr> args, VarianceKind kind, bool take_square_root) {
    if (args.empty()) return error(Kind::Value);
    std::vector<double> numbers;
    std::optional<Kind> failure;
    auto collect = [&](const EvalValue& value, const std::optional<Decimal>&, bool indirect) {
        if (failure) return true;
        auto number = a_variant_number(value, indirect);
        if (!number)
            failure = number.error();
        else if (*number)
            numbers.push_back(**number);
        return true;
    };
    auto walked = for_each_collected_value(context, frame, args, collect, false);
    if (!walked) return error(walked.error());
    if (failure) return error(*failure);
    return variance_of_numbers(context, frame, numbers, kind, take_square_root);
}

// Works in two passes, the mean first and then the distances from it. For 4, 5, 8, 7, 11, 4, 3 the
// mean is 6, the squared deviations add up to 48 and the absolute ones to 16, which gives an
// average deviation of 16 / 7 = 2.2857.
EvalValue deviation_aggregate(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args, DeviationMode mode) {
    auto numbers =
        collect_numeric_arguments(context, frame, args, SheetSpanPolicy::SpanUnsupported);
    if (!numbers) return error(numbers.error());
    // Also keeps n above 0 for the divisions below.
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

// For 2 and 8 the geometric mean is exp((ln 2 + ln 8) / 2) = 4; for 2 and 6 the harmonic mean is 2
// / (1/2 + 1/6) = 3.
EvalValue geometric_harmonic_mean(const EvaluationContext& context, const EvaluationFrame& frame,
                                  std::span<const Expr> args, MeanMode mode) {
    auto numbers =
        collect_numeric_arguments(context, frame, args, SheetSpanPolicy::SpanUnsupported);
    if (!numbers) return error(numbers.error());
    if (numbers->empty()) return error(mode == MeanMode::Geometric ? Kind::Num : Kind::NA);
    // Both formulas need strictly positive input: 0 has no finite logarithm or reciprocal. The
    // negated test refuses NaN too.
    for (double x : *numbers)
        if (!(x > 0)) return error(Kind::Num);
    const double n = static_cast<double>(numbers->size());
    double sum = -0.0;
    if (mode == MeanMode::Geometric) {
        // Adding logarithms avoids the product of the values, which could overflow or underflow
        // long before the mean does.
        for (double x : *numbers) sum += std::log(x);
        return EvalValue::number(std::exp(sum / n));
    }
    for (double x : *numbers) sum += 1.0 / x;
    return EvalValue::number(n / sum);
}

EvalValue population_variance(const EvaluationContext& context, const EvaluationFrame& frame,
                              std::span<const Expr> args, bool take_square_root) {
    // Accepts sheet spans, in step with the sheet_spans setting on the STDEV.P and VAR.P rows; the
    // deviation and mean kernels refuse them and their rows set nothing.
    auto numbers = collect_numeric_arguments(context, frame, args, SheetSpanPolicy::SpanAccepted);
    if (!numbers) return error(numbers.error());
    return variance_of_numbers(context, frame, *numbers, VarianceKind::Population,
                               take_square_root);
}

namespace {

constexpr Parameters lists = uniform(collected());
constexpr Parameters three_numbers{number(), number(), number()};
// The order must match the indices rate_arguments reads: x, the parameter, then the flag.
constexpr Parameters rate_parameters{number(), number(), logical()};

// clang-format off
constexpr FunctionDescriptor family_rows[] = {
    row("AVEDEV", arity(1, 255), lists, nodes(with_mode<deviation_aggregate, DeviationMode::AverageDeviation>)),
    row("AVERAGEA", arity(1, 255), lists, nodes(with_mode<a_variant_aggregate, AVariantMode::Average>))
        .sheet_spans(SheetSpanPolicy::SpanAccepted),
    row("DEVSQ", arity(1, 255), lists, nodes(with_mode<deviation_aggregate, DeviationMode::SquaredDeviations>)),
    row("EXPON.DIST", arity(3), rate_parameters, eager(exponential_distribution))
        .alias("EXPONDIST"),
    row("GAUSS", arity(1), {number()}, eager([](const Values& v) {
            // The area between the mean and z: for z = 2 it is 0.9772 - 0.5 = 0.4772, and it is
            // negative for z below 0.
            return EvalValue::number(standard_normal_cdf(v[0]) - 0.5);
        })),
    row("GEOMEAN", arity(1, 255), lists, nodes(with_mode<geometric_harmonic_mean, MeanMode::Geometric>)),
    row("HARMEAN", arity(1, 255), lists, nodes(with_mode<geometric_harmonic_mean, MeanMode::Harmonic>)),
    row("MAXA", arity(1, 255), lists, nodes(with_mode<a_variant_aggregate, AVariantMode::Max>))
        .sheet_spans(SheetSpanPolicy::SpanAccepted),
    row("MINA", arity(1, 255), lists, nodes(with_mode<a_variant_aggregate, AVariantMode::Min>))
        .sheet_spans(SheetSpanPolicy::SpanAccepted),
    row("NORM.DIST", arity(4), {number(), number(), number(), logical()},
        eager(normal_distribution)).alias("NORMDIST"),
    row("PHI", arity(1), {number()}, eager([](const Values& v) {
            return EvalValue::number(standard_normal_density(v[0]));
        })),
    row("POISSON.DIST", arity(3), rate_parameters, eager(poisson_distribution)).alias("POISSON"),
    row("STANDARDIZE", arity(3), three_numbers, eager(standardize)),
    row("STDEV.P", arity(1, 255), lists, nodes(with_mode<population_variance, true>))
        .alias("STDEVP").sheet_spans(SheetSpanPolicy::SpanAccepted),
    row("VAR.P", arity(1, 255), lists, nodes(with_mode<population_variance, false>))
        .alias("VARP").sheet_spans(SheetSpanPolicy::SpanAccepted),
};
// clang-format on

}  // namespace

// The span views a constant array of static storage, so callers may keep it.
std::span<const FunctionDescriptor> statistical_additional_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions::statistical
