/*
 * Validates dense matrices and computes determinants and inverses from one shared elimination
 * step. For each column the caller picks a pivot row, rejects an unusable pivot, swaps rows and
 * then eliminates below the diagonal, in that order. The determinant needs only the pivots and the
 * swap signs. The inverse keeps the whole factorisation, with multipliers below the diagonal and
 * the upper triangle on and above it, and solves one unit column at a time against it.
 */
#include "calculation/functions/linear_algebra/lu.hpp"

#include <cmath>
#include <utility>

#include "base/propagate.hpp"

namespace gridmint::calculation::functions::linear_algebra {

namespace {

using Kind = CalculationErrorKind;
constexpr Kind kIterations = resource_limit(CalculationLimitKind::FunctionIterations);

// A row-major view that owns nothing: writes go straight into the caller's vector, which must
// outlive it and keep its size. Indices are not checked.
class Square {
public:
    Square(std::vector<double>& values, std::uint64_t n) : values_(values), n_(n) {}
    double& at(std::uint64_t i, std::uint64_t j) { return values_[i * n_ + j]; }
    void swap_rows(std::uint64_t a, std::uint64_t b) {
        // Whole rows move, including the multipliers already stored left of the pivot column,
        // because the inverse needs each multiplier to stay with its row.
        for (std::uint64_t j = 0; j < n_; ++j) std::swap(at(a, j), at(b, j));
    }
    // The row of the largest magnitude in column k from row k down; ties keep the upper row.
    std::uint64_t pivot_row(std::uint64_t k) {
        std::uint64_t p = k;
        double best = std::fabs(at(k, k));
        for (std::uint64_t i = k + 1; i < n_; ++i) {
            if (std::fabs(at(i, k)) > best) {
                best = std::fabs(at(i, k));
                p = i;
            }
        }
        return p;
    }

private:
    std::vector<double>& values_;
    std::uint64_t n_;
};

bool charge(const EvaluationContext& context, const EvaluationFrame& frame, std::uint64_t units) {
    return charge_function_iterations(frame.work(), context.options.limits, units);
}

// Eliminates below the pivot of column k, keeping the factors in the lower part.
// `poll` is set for the determinant, which polls the cancellation check per row.
std::expected<void, Kind> eliminate_column(Square& a, std::uint64_t n, std::uint64_t k,
                                           const EvaluationContext& context,
                                           const EvaluationFrame& frame, bool poll) {
    for (std::uint64_t i = k + 1; i < n; ++i) {
        // Relies on the caller having tested the pivot against zero or the tolerance and swapped
        // it onto the diagonal.
        double f = a.at(i, k) / a.at(k, k);
        if (!std::isfinite(f)) return std::unexpected(Kind::Num);
        // The entry would become zero, so its place holds the multiplier instead; the forward
        // substitution in lu_inverse reads it from there.
        a.at(i, k) = f;
        if (poll && frame.cancellation()) return std::unexpected(kIterations);
        if (!charge(context, frame, n - k - 1)) return std::unexpected(kIterations);
        for (std::uint64_t j = k + 1; j < n; ++j) {
            a.at(i, j) = a.at(i, j) - f * a.at(k, j);
            if (!std::isfinite(a.at(i, j))) return std::unexpected(Kind::Num);
        }
    }
    return {};
}

}  // namespace

std::expected<NumericMatrix, Kind> NumericMatrix::create(std::uint64_t rows, std::uint64_t columns,
                                                         std::vector<double> values) {
    std::uint64_t count = 0;
    // The overflow test precedes the size comparison, since a wrapped product could match a wrong
    // value count.
    if (__builtin_mul_overflow(rows, columns, &count)) return std::unexpected(Kind::Num);
    if (rows == 0 || columns == 0 || values.size() != count) return std::unexpected(Kind::Value);
    for (double x : values)
        if (!std::isfinite(x)) return std::unexpected(Kind::Value);
    return NumericMatrix{std::move(values), rows, columns};
}

std::expected<double, Kind> determinant_scaled(NumericMatrix matrix, const EvaluationFrame& frame,
                                               const EvaluationContext& context) {
    if (matrix.rows != matrix.columns) return std::unexpected(Kind::Value);
    const std::uint64_t n = matrix.rows;
    // create refuses empty shapes, but the struct can also be filled in directly, so zero is still
    // handled here.
    if (n == 0) return 1.0;
    Square a(matrix.values, n);
    double mantissa = 1.0;
    long exponent = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        if (frame.cancellation()) return std::unexpected(kIterations);
        if (!charge(context, frame, n - k)) return std::unexpected(kIterations);
        std::uint64_t p = a.pivot_row(k);
        // The largest candidate being zero means the whole rest of the column is zero, so the
        // matrix is singular and no division by this pivot may follow.
        if (a.at(p, k) == 0.0) return 0.0;
        if (p != k) a.swap_rows(k, p);
        int e1 = 0;
        int e2 = 0;
        double m1 = std::frexp(a.at(k, k), &e1);
        // For the rows (0, 2) and (3, 0) the first step swaps and takes pivot 3, giving -0.75 and
        // exponent 2. Pivot 2 then gives -0.375, renormalised to -0.75, with exponent 3, so the
        // result is -0.75 * 8 = -6.
        double signed_mantissa = p == k ? mantissa : -mantissa;
        mantissa = std::frexp(signed_mantissa * m1, &e2);
        exponent += e1 + e2;
        GRIDMINT_TRY(eliminate_column(a, n, k, context, frame, true));
    }
    if (exponent > 1024) return std::unexpected(Kind::Num);
    if (exponent < -1074) return 0.0;
    double d = std::scalbn(mantissa, static_cast<int>(exponent));
    if (!std::isfinite(d)) return std::unexpected(Kind::Num);
    return d;
}

std::expected<NumericMatrix, Kind> lu_inverse(NumericMatrix matrix,
                                              const EvaluationContext& context,
                                              const EvaluationFrame& frame) {
    if (matrix.rows != matrix.columns) return std::unexpected(Kind::Value);
    const std::uint64_t n = matrix.rows;
    if (n == 0) return std::unexpected(Kind::Num);
    double a_max = 0.0;
    for (double x : matrix.values) a_max = std::max(a_max, std::fabs(x));
    if (a_max == 0.0) return std::unexpected(Kind::Num);
    // perm[i] is the original index of the row now at position i, so it must be swapped together
    // with the matrix rows.
    std::vector<std::uint64_t> perm(n);
    for (std::uint64_t i = 0; i < n; ++i) perm[i] = i;
    if (!charge(context, frame, n)) return std::unexpected(kIterations);
    // n * 2^-52 is exact for any n below 2^53.
    const double tolerance = (static_cast<double>(n) * 2.220446049250313e-16) * a_max;
    Square a(matrix.values, n);
    for (std::uint64_t k = 0; k < n; ++k) {
        std::uint64_t p = a.pivot_row(k);
        // Scaling the limit by the largest entry makes the test independent of the matrix's units.
        // Rows (1, 2) and (2, 4) leave a second pivot of 2 - 0.5 * 4 = 0, which is rejected as
        // singular.
        if (std::fabs(a.at(p, k)) <= tolerance) return std::unexpected(Kind::Num);
        if (p != k) {
            a.swap_rows(k, p);
            std::swap(perm[k], perm[p]);
        }
        GRIDMINT_TRY(eliminate_column(a, n, k, context, frame, false));
        if (k + 1 < n && !charge(context, frame, n - k - 1)) return std::unexpected(kIterations);
    }
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(n, n, &cells)) return std::unexpected(Kind::Num);
    NumericMatrix inverse{std::vector<double>(cells), n, n};
    std::vector<double> y(n);
    std::vector<double> x(n);
    for (std::uint64_t c = 0; c < n; ++c) {
        // Each column of the inverse is charged up front for both substitutions, 2 * n * n units;
        // an overflowing charge counts as a spent budget.
        std::uint64_t work = 0;
        if (__builtin_mul_overflow(2 * n, n, &work) || !charge(context, frame, work))
            return std::unexpected(kIterations);
        for (std::uint64_t i = 0; i < n; ++i) {
            // Forward substitution on column c of the identity with its rows permuted like the
            // matrix. With perm = {1, 0} and c = 0 the right-hand side is (0, 1). The lower factor
            // has an implied diagonal of ones, so nothing is divided.
            double value = perm[i] == c ? 1.0 : 0.0;
            for (std::uint64_t j = 0; j < i; ++j) value -= y[j] * a.at(i, j);
            y[i] = value;
        }
        // Back substitution runs from the last row up, as x[i] needs the entries below it. The
        // decrement inside the condition lets the unsigned index stop after 0.
        for (std::uint64_t i = n; i-- > 0;) {
            double value = y[i];
            for (std::uint64_t j = i + 1; j < n; ++j) value -= x[j] * a.at(i, j);
            x[i] = value / a.at(i, i);
            if (!std::isfinite(x[i])) return std::unexpected(Kind::Num);
            inverse.values[i * n + c] = x[i];
        }
    }
    return inverse;
}

}  // namespace gridmint::calculation::functions::linear_algebra
