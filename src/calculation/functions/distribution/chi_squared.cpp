/*
 * Computes chi-squared densities, tails, quantiles and the test of counts on the gamma kernels,
 * and binds them to worksheet names. The wrappers near the end read converted arguments from
 * Values, build an IterationBudget from the call's context and frame where a kernel iterates, and
 * turn the KernelResult into a cell value with kernel_value. Both tail functions share one helper,
 * the quantile inverts the same regularized gamma function in x / 2, and the test passes its
 * statistic straight to it. CHISQ.TEST is the exception among the rows: it takes unevaluated
 * expressions, because it needs the shape of each table and must drop cells in pairs.
 */
#include "calculation/functions/distribution/chi_squared.hpp"

#include <cmath>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/distribution/distribution_members.hpp"
#include "calculation/functions/distribution/quantile_solver.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/rows.hpp"

namespace gridmint::calculation::functions::distribution {

namespace {

// Both tails come back together, so a caller picks the one it needs instead of subtracting the
// other from 1, which would lose the digits of a small tail.
std::expected<GammaTails, Kind> chi_squared_tails(const IterationBudget& budget, double x,
                                                  double degrees) {
    // Written as a negated comparison so that a NaN, which fails every comparison, is refused
    // along with negative values.
    if (!(x >= 0)) return std::unexpected(Kind::Num);
    GRIDMINT_TRY_BIND(k, checked_degrees(degrees));
    // All the mass lies below infinity. This comes after the degrees check, so invalid degrees are
    // still reported for an infinite x.
    if (std::isinf(x)) return GammaTails{1.0, 0.0};
    const double half = x / 2;
    // The kernel takes the logarithm of its argument as well; at x = 0 that would be minus
    // infinity, so 0.0 is passed in its place.
    return regularized_gamma(budget, *k / 2, half, half > 0 ? std::log(half) : 0.0);
}

}  // namespace

KernelResult chi_squared_density(double x, double degrees) {
    // An infinite x is an error for the density, whereas the tail functions accept it.
    if (!(x >= 0) || std::isinf(x)) return std::unexpected(Kind::Num);
    GRIDMINT_TRY_BIND(k, checked_degrees(degrees));
    // The scale 2 is passed on here, so x goes in unhalved; the tails use unit scale and halve x
    // themselves.
    return gamma_density(x, *k / 2, 2);
}

KernelResult chi_squared_lower_tail(const IterationBudget& budget, double x, double degrees) {
    GRIDMINT_TRY_BIND(tails, chi_squared_tails(budget, x, degrees));
    return tails->lower;
}

KernelResult chi_squared_upper_tail(const IterationBudget& budget, double x, double degrees) {
    GRIDMINT_TRY_BIND(tails, chi_squared_tails(budget, x, degrees));
    return tails->upper;
}

KernelResult chi_squared_quantile(const IterationBudget& budget, double p, double degrees,
                                  ChiSquaredTail tail) {
    if (!(p >= 0 && p <= 1)) return std::unexpected(Kind::Num);
    GRIDMINT_TRY_BIND(k, checked_degrees(degrees));
    // Holds the same point as two tail probabilities, one of them p exactly as given. For Upper
    // with p = 0.01, lower is 0.99 and upper 0.01. A tiny p such as 1e-20 survives in its own
    // variable although 1 - p rounds to 1.
    const double lower = tail == ChiSquaredTail::Lower ? p : 1 - p;
    const double upper = tail == ChiSquaredTail::Lower ? 1 - p : p;
    if (lower == 0) return 0.0;
    if (upper == 0) return std::unexpected(Kind::Num);
    const double a = *k / 2;
    // The smaller tail is the target. An upper tail q is solved as 1 - Q(a, x) / (2q) = 1/2,
    // a function rising with x like a distribution function.
    KernelResult half;
    // Solving on the smaller side keeps the target's relative precision; the lower tail also takes
    // the tie at 0.5.
    if (lower <= upper) {
        // The unknown is v = x / 2, a gamma variable of shape a and scale 1. The guess a is the
        // mean of that variable.
        half = solve_quantile(
            budget, lower,
            [&budget, a](double v) -> KernelResult {
                GRIDMINT_TRY_BIND(t, regularized_gamma(budget, a, v, v > 0 ? std::log(v) : 0.0));
                return t->lower;
            },
            QuantileGuess{a});
    } else {
        // With upper = 0.01 the function starts at 1 - 1 / 0.02 = -49 for v = 0 and reaches 0.5
        // where the tail equals 0.01. Its values are therefore not confined to 0..1.
        half = solve_quantile(
            budget, 0.5,
            [&budget, a, upper](double v) -> KernelResult {
                GRIDMINT_TRY_BIND(t, regularized_gamma(budget, a, v, v > 0 ? std::log(v) : 0.0));
                return 1 - t->upper / (2 * upper);
            },
            QuantileGuess{a});
    }
    if (!half) return std::unexpected(quantile_failure(half.error()));
    // Undoes the substitution v = x / 2.
    return 2 * *half;
}

KernelResult chi_squared_test(const IterationBudget& budget, std::span<const double> observed,
                              std::span<const double> expected, std::uint64_t rows,
                              std::uint64_t columns) {
    // Fewer values than cells are accepted, because the caller may have left out pairs; more
    // values than the shape can hold are not.
    if (observed.size() != expected.size() || observed.size() > rows * columns ||
        (rows <= 1 && columns <= 1))
        return std::unexpected(Kind::NA);
    // A 3 x 4 table has 2 * 3 = 6 degrees and a 1 x 5 row has 4. Single rows and columns need
    // their own cases, since the product would be 0 for them.
    const double degrees = rows == 1      ? static_cast<double>(columns - 1)
                           : columns == 1 ? static_cast<double>(rows - 1)
                                          : static_cast<double>(rows - 1) * (columns - 1);
    double statistic = 0;
    for (std::size_t i = 0; i < observed.size(); ++i) {
        // Each cell is charged to the budget, so a large table can stop with the budget's failure.
        // The first offending cell decides which error is returned.
        if (auto failure = budget.charge()) return std::unexpected(*failure);
        if (expected[i] == 0) return std::unexpected(Kind::Div0);
        if (expected[i] < 0) return std::unexpected(Kind::Num);
        const double d = observed[i] - expected[i];
        statistic += d * d / expected[i];
    }
    if (!std::isfinite(statistic)) return std::unexpected(Kind::Num);
    // Observed 12 and 8 against expected 10 and 10 give 0.4 + 0.4 = 0.8 with one degree of
    // freedom, so the kernel is called with shape 0.5 and argument 0.4.
    GRIDMINT_TRY_BIND(tails, regularized_gamma(budget, degrees / 2, statistic / 2,
                                               statistic > 0 ? std::log(statistic / 2) : 0.0));
    return tails->upper;
}

namespace {

EvalValue chisq_dist(const Values& v) {
    if (!v.logical(2)) return kernel_value(chi_squared_density(v[0], v[1]));
    return kernel_value(
        chi_squared_lower_tail(IterationBudget{v.context(), v.frame()}, v[0], v[1]));
}

EvalValue chisq_dist_rt(const Values& v) {
    return kernel_value(
        chi_squared_upper_tail(IterationBudget{v.context(), v.frame()}, v[0], v[1]));
}

// The tail is a template argument, so each instantiation has the plain signature that eager takes
// and both inverse functions share one body.
template <ChiSquaredTail tail>
EvalValue chisq_inv(const Values& v) {
    return kernel_value(
        chi_squared_quantile(IterationBudget{v.context(), v.frame()}, v[0], v[1], tail));
}

// CHISQ.TEST: the tables must have one shape ("#N/A" otherwise); an error value in either
// is the result, and a position where either holds no number is left out.
EvalValue chisq_test(const EvaluationContext& context, const EvaluationFrame& frame,
                     std::span<const Expr> args) {
    if (args.size() != 2) return error(Kind::Value);
    auto observed = evaluate_value(context, frame, args[0]);
    if (!observed) return error(observed.error());
    auto expected = evaluate_value(context, frame, args[1]);
    if (!expected) return error(expected.error());
    // The shapes must match exactly: a 1 x 4 row against a 4 x 1 column is refused although both
    // hold four values.
    if (observed->rows != expected->rows || observed->columns != expected->columns)
        return error(Kind::NA);
    // Positions where either table holds no number are left out of the statistic; the
    // degrees of freedom follow from the tables' shape.
    std::vector<double> o, e;
    for (std::size_t i = 0; i < observed->values.size(); ++i) {
        const EvalValue& a = observed->values[i];
        const EvalValue& b = expected->values[i];
        // Errors are looked for before the number test, so an error is returned even when its
        // partner is text or blank. At one position the observed table's error wins.
        if (a.is_error()) return a;
        if (b.is_error()) return b;
        if (!a.is_number() || !b.is_number()) continue;
        // Both vectors grow together, which keeps each observed count at the index of its expected
        // count.
        o.push_back(a.as_number());
        e.push_back(b.as_number());
    }
    // The original shape is passed, not the number of kept pairs: a 1 x 5 row with one blank sums
    // four cells but keeps 4 degrees of freedom.
    return kernel_value(
        chi_squared_test(IterationBudget{context, frame}, o, e, observed->rows, observed->columns));
}

constexpr FunctionDescriptor family_rows[] = {
    row("CHISQ.DIST", arity(3), {number(), number(), logical()}, eager(chisq_dist)).tier(5),
    row("CHISQ.DIST.RT", arity(2), {number(), number()}, eager(chisq_dist_rt))
        .alias("CHIDIST")
        .tier(5),
    row("CHISQ.INV", arity(2), {number(), number()}, eager(chisq_inv<ChiSquaredTail::Lower>))
        .tier(5),
    row("CHISQ.INV.RT", arity(2), {number(), number()}, eager(chisq_inv<ChiSquaredTail::Upper>))
        .alias("CHIINV")
        .tier(5),
    row("CHISQ.TEST", arity(2), {array(), array()}, nodes(chisq_test)).alias("CHITEST").tier(5),
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const FunctionDescriptor> chi_squared_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions::distribution
