/*
 * Solves a linear least-squares problem through a column-pivoted QR and later applies the
 * coefficients to new rows. The fit works in a fixed order: coefficients, residuals, sums of
 * squares, residual variance, and from these the standard errors and the F statistic. The rank
 * reported by the solve, not the column count, sets the degrees of freedom. Bad input or a failed
 * solve ends the fit, while a statistic that cannot be formed is kept in the model as an error
 * beside the valid ones.
 */
#include "calculation/functions/statistical/regression_fit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/propagate.hpp"
#include "calculation/functions/linear_algebra/qr.hpp"
#include "calculation/functions/statistical/moments.hpp"

namespace gridmint::calculation::functions::statistical {

namespace {

using Kind = CalculationErrorKind;
constexpr Kind kIterations = resource_limit(CalculationLimitKind::FunctionIterations);

// Σ (x - mean)^2 + n mean^2 = Σ x^2: "#NUM!" when not finite, then at least 0.
std::expected<double, Kind> sum_of_squares_about_zero(const MomentAccumulator& m) {
    // For 1, 2, 3 the mean is 2 and m2 is 2, so the value is 2 + 2 * (2 * 3) = 14 = 1 + 4 + 9.
    const double value = m.m2 + m.mean * (m.mean * static_cast<double>(m.count));
    if (!std::isfinite(value)) return std::unexpected(Kind::Num);
    return std::max(value, 0.0);
}

// √(max(σ² v, 0)) for an estimated coefficient; 0 for one outside the rank.
Statistic standard_error(bool estimated, const Statistic& variance, double factor) {
    // Tested before the variance, so a coefficient outside the rank shows 0 even when the variance
    // is an error.
    if (!estimated) return 0.0;
    if (!variance) return variance;
    const double value = std::sqrt(std::max(*variance * factor, 0.0));
    if (!std::isfinite(value)) return std::unexpected(Kind::Num);
    return value;
}

}  // namespace

std::expected<RegressionModel, Kind> fit_regression_model(RegressionData data,
                                                          bool include_constant, bool logarithmic,
                                                          const EvaluationContext& context,
                                                          const EvaluationFrame& frame) {
    const std::uint64_t n = data.observations;
    const std::uint64_t p = data.x_columns;
    std::vector<double> y = std::move(data.known_y);
    if (logarithmic) {
        for (double& value : y) {
            // The negated comparison refuses NaN as well as 0 and negative values.
            if (!(value > 0.0)) return std::unexpected(Kind::Num);
            value = std::log(value);
        }
    }
    const std::uint64_t cols = include_constant ? p + 1 : p;
    if (cols == 0) return std::unexpected(Kind::Value);
    std::uint64_t cells = 0;
    // Checked before the reserve; as p is at most cols, the row offsets i * p cannot wrap either.
    if (__builtin_mul_overflow(n, cols, &cells)) return std::unexpected(Kind::Num);
    std::vector<double> design;
    design.reserve(cells);
    for (std::uint64_t i = 0; i < n; ++i) {
        const double* row = data.known_x.data() + i * p;
        for (std::uint64_t j = 0; j < p; ++j) {
            if (!std::isfinite(row[j])) return std::unexpected(Kind::Value);
            design.push_back(row[j]);
        }
        if (include_constant) design.push_back(1.0);
    }
    GRIDMINT_TRY_BIND(
        qr, linear_algebra::column_pivoted_qr(std::move(design), n, cols, y, context, frame));

    RegressionModel model;
    model.slopes.assign(qr->coefficients.begin(),
                        qr->coefficients.begin() + static_cast<std::ptrdiff_t>(p));
    model.slope_estimated.assign(qr->estimated.begin(),
                                 qr->estimated.begin() + static_cast<std::ptrdiff_t>(p));
    if (include_constant) {
        model.intercept = qr->coefficients[p];
        model.intercept_estimated = qr->estimated[p];
    }

    std::vector<double> residuals(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // The design matrix was moved into the solve, so the x values are read from the input
        // again.
        const double* row = data.known_x.data() + i * p;
        double fitted = model.intercept;
        for (std::uint64_t j = 0; j < p; ++j) fitted += row[j] * model.slopes[j];
        residuals[i] = y[i] - fitted;
    }
    GRIDMINT_TRY_BIND(r, sample_moments_unpolled(residuals, context, frame));
    GRIDMINT_TRY_BIND(moments_y, sample_moments_unpolled(y, context, frame));

    double sst = moments_y->m2;
    // With a constant SST is taken about the mean, without one about zero: for y = 1, 2, 3 that is
    // 2 or 14.
    if (!include_constant) {
        GRIDMINT_TRY_BIND(about_zero, sum_of_squares_about_zero(*moments_y));
        sst = *about_zero;
    }
    // Residuals are always summed about zero, so a mean other than 0 left in them counts as
    // misfit.
    GRIDMINT_TRY_BIND(residual, sum_of_squares_about_zero(*r));
    double ss_residual = *residual;
    // Rounding residue of an exact fit becomes a true 0, which the R squared and F branches below
    // test for. With SST 200 the limit is about 2.8e-12; for SST below 1 it stays at 1.4e-14.
    if (ss_residual <= std::max(sst, 1.0) * regression_tolerance) ss_residual = 0.0;
    model.ss_residual = ss_residual;
    model.ss_regression = std::max(sst - ss_residual, 0.0);

    Statistic variance = std::unexpected(Kind::Num);
    // The comparison keeps the unsigned subtraction from wrapping: 3 observations at rank 2 leave
    // 1 degree of freedom, while 2 at rank 2 leave none and the variance stays "#NUM!".
    if (n > qr->rank) {
        model.degrees_of_freedom = n - qr->rank;
        variance = ss_residual / static_cast<double>(model.degrees_of_freedom);
    }
    model.standard_error_y = variance ? Statistic(std::sqrt(*variance)) : variance;

    if (sst > 0.0)
        model.r_squared = std::min(model.ss_regression / sst, 1.0);
    else if (ss_residual != 0.0)
        model.r_squared = std::unexpected(Kind::Num);
    else
        model.r_squared = 1.0;

    // The intercept is not a regression degree of freedom: rank 3 with an estimated intercept
    // gives 2 in the numerator. A rank of at most e would make that divisor 0 or wrap it.
    const std::uint64_t e = model.intercept_estimated ? 1 : 0;
    if (qr->rank <= e || !variance || *variance == 0.0) {
        model.f_statistic = std::unexpected(Kind::Num);
    } else {
        const double f = (model.ss_regression / static_cast<double>(qr->rank - e)) / *variance;
        model.f_statistic = std::isfinite(f) ? Statistic(f) : std::unexpected(Kind::Num);
    }

    model.slope_standard_errors.reserve(p);
    for (std::uint64_t j = 0; j < p; ++j)
        model.slope_standard_errors.push_back(
            standard_error(model.slope_estimated[j], variance, qr->variance_factors[j]));
    model.intercept_standard_error =
        include_constant
            ? standard_error(model.intercept_estimated, variance, qr->variance_factors[p])
            : Statistic(std::unexpected(Kind::NA));
    return model;
}

std::expected<std::vector<double>, Kind> predict_regression(const RegressionModel& model,
                                                            std::span<const double> new_x,
                                                            std::uint64_t rows, bool exponential,
                                                            const EvaluationContext& context,
                                                            const EvaluationFrame& frame) {
    const std::uint64_t p = model.slopes.size();
    std::uint64_t count = 0;
    // The exact size match is what keeps every index i * p + j below inside new_x.
    if (__builtin_mul_overflow(p, rows, &count) || new_x.size() != count)
        return std::unexpected(Kind::Ref);
    std::vector<double> predictions;
    predictions.reserve(rows);
    const std::uint64_t per_row = p + 1;  // p is a vector size: no overflow
    for (std::uint64_t i = 0; i < rows; ++i) {
        double value = model.intercept;
        for (std::uint64_t j = 0; j < p; ++j) value += new_x[i * p + j] * model.slopes[j];
        if (exponential) value = std::exp(value);
        // Tested after the exponential, so an overflow there is caught too: a sum of 710 already
        // gives infinity.
        if (!std::isfinite(value)) return std::unexpected(Kind::Num);
        predictions.push_back(value);
        if (!charge_function_iterations(frame.work(), context.options.limits, per_row))
            return std::unexpected(kIterations);
    }
    return predictions;
}

}  // namespace gridmint::calculation::functions::statistical
