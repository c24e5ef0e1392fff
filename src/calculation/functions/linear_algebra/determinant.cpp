/*
 * Turns a square matrix into upper triangular form one column at a time, moving the largest
 * remaining entry of each column onto the diagonal and multiplying the pivots together along the
 * way. The running product stays split into mantissa and exponent until the last column is done.
 * Pivot scans and row updates are charged before their loops run, so a spent budget ends the
 * calculation midway with an error.
 */
#include "calculation/functions/linear_algebra/determinant.hpp"

#include <cmath>
#include <utility>

#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions::linear_algebra {

std::expected<double, CalculationErrorKind> determinant_scaled(std::vector<double> a, std::uint64_t n,
                                                               const eval::EvaluationContext& context,
                                                               const eval::EvaluationFrame& frame) {
    using Kind = CalculationErrorKind;
    const Kind budget = resource_limit(CalculationLimitKind::FunctionIterations);
    if (n == 0) return 1.0;
    // Dividing avoids an overflow of n * n. With n = 2, five values pass the quotient test (5 / 2
    // = 2) but fail on the remainder. The empty case must return first because n is the divisor.
    if (a.size() / n != n || a.size() % n != 0) return std::unexpected(Kind::Value);
    auto at = [&](std::uint64_t i, std::uint64_t j) -> double& { return a[i * n + j]; };
    double mantissa = 1.0;
    long long exponent = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        if (frame.cancellation()) return std::unexpected(budget);
        if (!charge_function_iterations(frame.work(), context.options.limits, n - k)) return std::unexpected(budget);
        std::uint64_t pivot = k;
        double best = std::fabs(at(k, k));
        for (std::uint64_t i = k + 1; i < n; ++i) {
            if (std::fabs(at(i, k)) > best) {
                best = std::fabs(at(i, k));
                pivot = i;
            }
        }
        if (best == 0) return 0.0;
        if (pivot != k)
            for (std::uint64_t j = 0; j < n; ++j) std::swap(at(k, j), at(pivot, j));
        int e1 = 0;
        const double m1 = std::frexp(at(k, k), &e1);
        // Each row swap flips the determinant's sign.
        const double signed_mantissa = pivot == k ? mantissa : -mantissa;
        int e2 = 0;
        // Pivots 3 (0.75 * 2^2) and 4 (0.5 * 2^3) multiply to 0.375, renormalised to 0.75 with e2
        // = -1, so the exponent ends at 4 and the result is 0.75 * 16 = 12.
        mantissa = std::frexp(signed_mantissa * m1, &e2);
        exponent += static_cast<long long>(e1) + e2;
        for (std::uint64_t i = k + 1; i < n; ++i) {
            const double f = at(i, k) / at(k, k);
            if (!std::isfinite(f)) return std::unexpected(Kind::Num);
            at(i, k) = f;
            if (frame.cancellation()) return std::unexpected(budget);
            if (!charge_function_iterations(frame.work(), context.options.limits, n - k - 1))
                return std::unexpected(budget);
            for (std::uint64_t j = k + 1; j < n; ++j) {
                at(i, j) -= f * at(k, j);
                if (!std::isfinite(at(i, j))) return std::unexpected(Kind::Num);
            }
        }
    }
    // The mantissa stays below 1 in magnitude, so exponent 1024 can still fit a double. The two
    // bounds also keep the cast to int in range.
    if (exponent > 1024) return std::unexpected(Kind::Num);
    if (exponent < -1074) return 0.0;
    const double d = std::scalbn(mantissa, static_cast<int>(exponent));
    if (!std::isfinite(d)) return std::unexpected(Kind::Num);
    return d;
}

}  // namespace gridmint::calculation::functions::linear_algebra
