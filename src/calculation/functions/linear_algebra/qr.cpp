/*
 * Solves a linear least-squares problem by Householder reflections with column pivoting,
 * tolerating dependent columns. Columns are first scaled to unit length, then reflections turn the
 * design into an upper triangle while the same reflections are applied to y. The diagonal decides
 * how many columns count as independent. Back substitution over those gives the coefficients, and
 * the inverse of the triangle gives the variance factors. The scaling and column order are undone
 * only at the end, so everything in between is indexed by pivoted position.
 */
#include "calculation/functions/linear_algebra/qr.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/propagate.hpp"

namespace gridmint::calculation::functions::linear_algebra {

namespace {

using Kind = CalculationErrorKind;
constexpr Kind kIterations = resource_limit(CalculationLimitKind::FunctionIterations);
constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52

// Charges a x b units: "#NUM!" when the product overflows, the iteration limit error when
// the counter would pass its limit.
std::expected<void, Kind> charge_product(const EvaluationContext& context,
                                         const EvaluationFrame& frame, std::uint64_t a,
                                         std::uint64_t b) {
    std::uint64_t units = 0;
    if (__builtin_mul_overflow(a, b, &units)) return std::unexpected(Kind::Num);
    if (!charge_function_iterations(frame.work(), context.options.limits, units))
        return std::unexpected(kIterations);
    return {};
}

// A row-major view of the caller's vector, which must outlive it; the reflections overwrite that
// storage.
class Design {
public:
    Design(std::vector<double>& values, std::uint64_t rows, std::uint64_t columns)
        : values_(values), rows_(rows), columns_(columns) {}
    double& at(std::uint64_t i, std::uint64_t j) { return values_[i * columns_ + j]; }
    // The Euclidean norm of column j over rows `from` to the last, accumulated with hypot.
    double column_norm(std::uint64_t j, std::uint64_t from) {
        double s = 0.0;
        // Taking hypot step by step avoids squaring large or tiny entries, which could overflow or
        // vanish.
        for (std::uint64_t i = from; i < rows_; ++i) s = std::hypot(s, at(i, j));
        return s;
    }
    void swap_columns(std::uint64_t a, std::uint64_t b) {
        // All rows are swapped, not just those from the current step down, because the rows above
        // already hold finished entries of the triangle.
        for (std::uint64_t i = 0; i < rows_; ++i) std::swap(at(i, a), at(i, b));
    }

private:
    std::vector<double>& values_;
    std::uint64_t rows_;
    std::uint64_t columns_;
};

// v (rows k to n - 1) applied as the reflection I - 2vv^T to `target` (accessed by row).
template <class At>
bool reflect(const std::vector<double>& v, std::uint64_t k, std::uint64_t n, At&& target) {
    // The formula needs v to have unit length over rows k to n - 1. The dot product is completed
    // before any element of the target changes.
    double s = 0.0;
    for (std::uint64_t i = k; i < n; ++i) s += v[i] * target(i);
    for (std::uint64_t i = k; i < n; ++i) {
        double& x = target(i);
        x = x - 2.0 * s * v[i];
        if (!std::isfinite(x)) return false;
    }
    return true;
}

}  // namespace

std::expected<QrSolution, Kind> column_pivoted_qr(std::vector<double> design, std::uint64_t n,
                                                  std::uint64_t q, std::vector<double> y,
                                                  const EvaluationContext& context,
                                                  const EvaluationFrame& frame) {
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(n, q, &cells)) return std::unexpected(Kind::Num);
    if (design.size() != cells || y.size() != n) return std::unexpected(Kind::Value);
    for (double value : y)
        if (!std::isfinite(value)) return std::unexpected(Kind::Value);

    Design a(design, n, q);
    std::vector<double> scale(q, 0.0);
    std::vector<std::uint64_t> perm(q);
    // Unit columns keep pivoting and the rank test independent of each column's units: (3, 4) has
    // norm 5 and becomes (0.6, 0.8). A zero column keeps scale 0 and is not divided.
    for (std::uint64_t j = 0; j < q; ++j) {
        GRIDMINT_TRY(charge_product(context, frame, n, 1));
        const double norm = a.column_norm(j, 0);
        scale[j] = norm;
        if (norm > 0.0)
            for (std::uint64_t i = 0; i < n; ++i) a.at(i, j) /= norm;
        perm[j] = j;
    }

    std::vector<double> v(n, 0.0);
    const std::uint64_t steps = std::min(n, q);
    for (std::uint64_t k = 0; k < steps; ++k) {
        std::uint64_t best = k;
        double best_norm = a.column_norm(k, k);
        for (std::uint64_t j = k + 1; j < q; ++j) {
            const double norm = a.column_norm(j, k);
            // Equal norms go to the column with the lower original index, which perm supplies
            // because earlier swaps may have changed the positions.
            if (norm > best_norm || (norm == best_norm && perm[j] < perm[best])) {
                best = j;
                best_norm = norm;
            }
        }
        GRIDMINT_TRY(charge_product(context, frame, q - k, n - k));
        if (best != k) {
            a.swap_columns(k, best);
            std::swap(scale[k], scale[best]);
            std::swap(perm[k], perm[best]);
        }
        // The largest remaining norm is zero, so there is nothing left to reflect, and the zero on
        // the diagonal ends the rank count below.
        if (best_norm == 0.0) continue;

        // Giving alpha the sign opposite to the diagonal entry makes the subtraction add
        // magnitudes, avoiding cancellation. For (0.6, 0.8), alpha is -1 and v starts as (1.6,
        // 0.8), which reflects the column to (-1, 0).
        const double alpha = a.at(k, k) < 0.0 ? best_norm : -best_norm;
        v[k] = a.at(k, k) - alpha;
        for (std::uint64_t i = k + 1; i < n; ++i) v[i] = a.at(i, k);
        double v_norm = 0.0;
        for (std::uint64_t i = k; i < n; ++i) v_norm = std::hypot(v_norm, v[i]);
        if (v_norm == 0.0 || !std::isfinite(v_norm)) return std::unexpected(Kind::Num);
        for (std::uint64_t i = k; i < n; ++i) v[i] /= v_norm;

        for (std::uint64_t j = k + 1; j < q; ++j)
            if (!reflect(v, k, n, [&](std::uint64_t i) -> double& { return a.at(i, j); }))
                return std::unexpected(Kind::Num);
        if (!reflect(v, k, n, [&](std::uint64_t i) -> double& { return y[i]; }))
            return std::unexpected(Kind::Num);
        // The reflected pivot column is known in advance, so it is written exactly instead of
        // being computed with rounding residue.
        a.at(k, k) = alpha;
        for (std::uint64_t i = k + 1; i < n; ++i) a.at(i, k) = 0.0;
        // Pays for q - k - 1 remaining columns, y and the building of v, each over n - k rows.
        GRIDMINT_TRY(charge_product(context, frame, q - k + 1, n - k));
    }

    // max(n, q) * 2^-52 is exact for counts below 2^53.
    const double tolerance =
        steps == 0 ? 0.0 : static_cast<double>(std::max(n, q)) * kEpsilon * std::fabs(a.at(0, 0));
    // t is the numerical rank: the number of leading diagonal entries above the tolerance. The
    // strict comparison gives rank 0 for an all-zero design, whose tolerance is 0.
    std::uint64_t t = 0;
    while (t < steps && std::fabs(a.at(t, t)) > tolerance) ++t;

    // Positions from t on stay 0, so dependent columns drop out of the fit and the sums stop at t.
    std::vector<double> b(q, 0.0);
    for (std::uint64_t k = t; k-- > 0;) {
        double sum = 0.0;
        for (std::uint64_t j = k + 1; j < t; ++j) sum += a.at(k, j) * b[j];
        b[k] = (y[k] - sum) / a.at(k, k);
    }

    GRIDMINT_TRY(charge_product(context, frame, t, t));
    // The inverse of the leading t x t triangle, upper part only, row-major.
    std::vector<double> inverse(t * t, 0.0);
    for (std::uint64_t c = 0; c < t; ++c) {
        // Works upward from the diagonal, since each entry needs those below it in the same
        // column. For the triangle (2, 1), (0, 4), column 1 gets 0.25 and then -(1 * 0.25) / 2 =
        // -0.125.
        for (std::uint64_t r = c + 1; r-- > 0;) {
            double sum = 0.0;
            for (std::uint64_t j = r + 1; j <= c; ++j) sum += a.at(r, j) * inverse[j * t + c];
            inverse[r * t + c] = ((r == c ? 1.0 : 0.0) - sum) / a.at(r, r);
        }
    }
    std::vector<double> d(q, 0.0);
    for (std::uint64_t k = 0; k < t; ++k) {
        double sum = 0.0;
        // The squared length of row k of the inverse is the k-th diagonal entry of the inverse of
        // R^T R, R being the leading triangle. Dividing by the squared scale returns it to the
        // column's original units.
        for (std::uint64_t c = k; c < t; ++c) sum += inverse[k * t + c] * inverse[k * t + c];
        d[k] = sum / (scale[k] * scale[k]);
    }
    std::uint64_t cubed = 0;
    std::uint64_t work = 0;
    if (__builtin_mul_overflow(t * t, t, &cubed) || __builtin_add_overflow(cubed, t * t, &work))
        return std::unexpected(Kind::Num);
    GRIDMINT_TRY(charge_product(context, frame, work, 1));

    QrSolution solution{std::vector<double>(q, 0.0), std::vector<bool>(q, false),
                        std::vector<double>(q, 0.0), t};
    // perm[k] is the original column at pivoted position k. With norm 5, a scaled coefficient of
    // 10 becomes 2. Dividing by a tiny scale can overflow, hence the finite check on each result.
    for (std::uint64_t k = 0; k < q; ++k) {
        const std::uint64_t j = perm[k];
        solution.coefficients[j] = scale[k] > 0.0 ? b[k] / scale[k] : 0.0;
        solution.estimated[j] = k < t;
        solution.variance_factors[j] = d[k];
        if (!std::isfinite(solution.coefficients[j]) ||
            !std::isfinite(solution.variance_factors[j]))
            return std::unexpected(Kind::Num);
    }
    return solution;
}

}  // namespace gridmint::calculation::functions::linear_algebra
