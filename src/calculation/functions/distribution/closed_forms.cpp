/*
 * Evaluates Weibull, Fisher and confidence-interval formulas and binds them to worksheet names.
 * Weibull and Fisher values come directly from the math library, while the confidence half-width
 * needs one normal or Student's t quantile and so carries an iteration budget. Kernels check their
 * own domains and return an error kind, which the wrappers pass through kernel_value into the
 * cell.
 */
#include "calculation/functions/distribution/closed_forms.hpp"

#include <cmath>

#include "base/propagate.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/distribution/distribution_family.hpp"
#include "calculation/functions/distribution/distribution_members.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"

namespace gridmint::calculation::functions::distribution {

KernelResult weibull(double x, double shape, double scale, bool cumulative) {
    // The negated comparisons also catch NaN; infinities pass them and are tested separately.
    if (!(x >= 0) || !(shape > 0) || !(scale > 0) || std::isinf(x) || std::isinf(shape) ||
        std::isinf(scale))
        return std::unexpected(Kind::Num);
    const double t = x / scale;
    const double power = std::pow(t, shape);
    // expm1 keeps small probabilities: for power = 1e-20, 1 - exp(-power) would round to 0, while
    // this gives 1e-20.
    if (cumulative) return -std::expm1(-power);
    // The logarithmic form below cannot serve t = 0: for shape 1 it would multiply 0 by minus
    // infinity and give NaN. The limits are returned directly, 1 / scale for shape 1 and 0 for
    // larger shapes.
    if (t == 0) {
        if (shape < 1) return std::unexpected(Kind::Num);
        return shape == 1 ? 1 / scale : 0.0;
    }
    // The factors are added as logarithms and exponentiated once, so a huge power of t cannot
    // overflow before the small exponential offsets it.
    return std::exp(std::log(shape / scale) + (shape - 1) * std::log(t) - power);
}

KernelResult fisher(double x) {
    // The end points are excluded because atanh is infinite there.
    if (!(x > -1 && x < 1)) return std::unexpected(Kind::Num);
    return std::atanh(x);
}

KernelResult fisher_inverse(double y) {
    // Infinite arguments are allowed and give -1 or 1.
    if (std::isnan(y)) return std::unexpected(Kind::Num);
    return std::tanh(y);
}

KernelResult confidence_half_width(const IterationBudget& budget, double alpha, double sd,
                                   double size, ConfidenceDistribution distribution) {
    // Truncation precedes the checks, so a size of 1.9 counts as 1 and 0.5 becomes 0 and is
    // refused.
    const double n = std::trunc(size);
    if (!(alpha > 0 && alpha < 1) || !(sd > 0) || !(n >= 1) || std::isinf(sd) || std::isinf(n))
        return std::unexpected(Kind::Num);
    double z = 0;
    if (distribution == ConfidenceDistribution::Normal) {
        GRIDMINT_TRY_BIND(lower, inverse_standard_normal(budget, alpha / 2));
        // The quantile at alpha / 2 lies below 0, hence the sign change: alpha = 0.05 gives about
        // -1.96 at 0.025 and z = 1.96. Using the lower tail avoids forming 1 - alpha / 2, which
        // loses a small alpha.
        z = -*lower;
    } else {
        // One observation leaves no degrees of freedom for t.
        if (n == 1) return std::unexpected(Kind::Div0);
        // This quantile is two-tailed already, so alpha is not halved.
        GRIDMINT_TRY_BIND(t, t_two_tailed_quantile(budget, alpha, n - 1));
        z = *t;
    }
    return z * sd / std::sqrt(n);
}

namespace {

EvalValue weibull_dist(const Values& v) {
    return kernel_value(weibull(v[0], v[1], v[2], v.logical(3)));
}

template <bool inverse>
EvalValue fisher_value(const Values& v) {
    return kernel_value(inverse ? fisher_inverse(v[0]) : fisher(v[0]));
}

template <ConfidenceDistribution distribution>
EvalValue confidence(const Values& v) {
    return kernel_value(confidence_half_width(IterationBudget{v.context(), v.frame()}, v[0], v[1],
                                              v[2], distribution));
}

constexpr Parameters three_numbers{number(), number(), number()};

constexpr FunctionDescriptor family_rows[] = {
    row("CONFIDENCE.NORM", arity(3), three_numbers,
        eager(confidence<ConfidenceDistribution::Normal>))
        .alias("CONFIDENCE"),
    row("CONFIDENCE.T", arity(3), three_numbers,
        eager(confidence<ConfidenceDistribution::StudentT>))
        .tier(5),
    row("FISHER", arity(1), {number()}, eager(fisher_value<false>)),
    row("FISHERINV", arity(1), {number()}, eager(fisher_value<true>)),
    row("WEIBULL.DIST", arity(4), {number(), number(), number(), logical()}, eager(weibull_dist))
        .alias("WEIBULL"),
};

}  // namespace

std::span<const FunctionDescriptor> closed_form_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions::distribution
