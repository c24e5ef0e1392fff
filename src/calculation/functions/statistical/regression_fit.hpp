#pragma once

// The least-squares engine of the regression family: the fit of a linear model (or of
// ln y for the exponential model) with every statistic of the LINEST table, and the
// prediction of a fitted model at new x values.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions::statistical {

// A statistic that is either a number or the error shown in its output cell.
using Statistic = std::expected<double, CalculationErrorKind>;

struct RegressionData {
    std::vector<double> known_y;  // one value per observation
    std::vector<double> known_x;  // observations x x_columns values, observation-major
    std::uint64_t observations = 0;
    std::uint64_t x_columns = 0;
};

struct RegressionModel {
    std::vector<double> slopes;  // one per x column, in x-column order
    std::vector<bool> slope_estimated;
    std::vector<Statistic> slope_standard_errors;
    Statistic intercept_standard_error = 0.0;
    Statistic r_squared = 0.0;
    Statistic standard_error_y = 0.0;
    Statistic f_statistic = 0.0;
    double intercept = 0.0;  // 0 without a constant
    std::uint64_t degrees_of_freedom = 0;
    double ss_regression = 0.0;
    double ss_residual = 0.0;
    bool intercept_estimated = false;
};

// Residual sums of squares at or below max(SST, 1) times this are taken as 0.
inline constexpr double regression_tolerance = 1.4210854715202004e-14;  // 2^-46

// The design matrix holds each observation's x values followed, with `include_constant`,
// by 1 (the intercept is the last column). With `logarithmic` every y must be above 0
// ("#NUM!") and is replaced by its natural logarithm. "#VALUE!" for no design column or a
// non-finite x value, "#NUM!" for an overflowing size; the failures of the QR solve and
// of the moment folds pass on. Statistics that cannot be formed are stored as errors.
std::expected<RegressionModel, CalculationErrorKind> fit_regression_model(
    RegressionData data, bool include_constant, bool logarithmic, const EvaluationContext& context,
    const EvaluationFrame& frame);

// One prediction per row of `new_x` (rows x slopes values, observation-major): the
// intercept plus the sum of x times slope, raised as e to that power with `exponential`.
// "#REF!" for a value count other than rows x slopes, "#NUM!" for a non-finite prediction;
// every row charges slopes + 1 function iterations.
std::expected<std::vector<double>, CalculationErrorKind> predict_regression(
    const RegressionModel& model, std::span<const double> new_x, std::uint64_t rows,
    bool exponential, const EvaluationContext& context, const EvaluationFrame& frame);

}  // namespace gridmint::calculation::functions::statistical
