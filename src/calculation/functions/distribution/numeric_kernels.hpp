#pragma once

// Numeric kernels of the continuous distributions: double-double division, the Stirling
// correction, Lanczos log-gamma, log-beta, the log beta density, the regularized
// incomplete beta (continued fraction in double-double arithmetic, a uniform asymptotic
// expansion for very large parameters, closed forms at the edges), the regularized lower
// incomplete gamma, the log binomial coefficient and the inverse standard normal.
// Iterative kernels charge one function iteration per step through `IterationBudget`.

#include <array>
#include <expected>
#include <optional>
#include <utility>

#include "calculation/functions/evaluation.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions::distribution {

using Kind = CalculationErrorKind;
using KernelResult = std::expected<double, Kind>;

// The evaluation whose function-iteration counter the kernels charge.
struct IterationBudget {
    const EvaluationContext& context;
    const EvaluationFrame& frame;
    // One step: the cancellation check, then the counter against max_function_iterations.
    std::optional<Kind> charge() const;
};

// A logarithm the caller knows more accurately than the kernel could compute it from x.
struct SuppliedLog {
    bool supplied = false;
    double value = 0.0;
};

struct DoubleDouble {
    double hi = 0.0;
    double lo = 0.0;
};

DoubleDouble dd_div(DoubleDouble numerator, DoubleDouble denominator);

double stirling_correction(double z);
// ln Gamma(x + 1) by the Lanczos sum, without any domain check.
double lanczos_ln_gamma_plus_one(double x);
// ln Gamma(x) by the Lanczos sum, without any domain check.
double lanczos_ln_gamma(double x);
// ln Gamma(x); "#NUM!" unless x is positive and finite.
KernelResult ln_gamma(double x);
KernelResult ln_beta(double a, double b);
KernelResult ln_beta_density(double a, double b, double x, double lx, double l1x);
// ln C(n, k); "#NUM!" unless n is finite, n and k integral, 0 <= k <= n, and the result finite.
KernelResult ln_binomial_coefficient(double n, double k);

std::array<double, 9> incomplete_beta_asymptotic_coefficients(double p);
std::expected<std::pair<double, double>, Kind> incomplete_beta_asymptotic(
    const IterationBudget& budget, double a, double b, double x);
KernelResult incomplete_beta(const IterationBudget& budget, double a, double b, double x,
                             SuppliedLog lx = {}, SuppliedLog l1x = {});
// I_x(a, b) and its complement 1 - I_x(a, b).
KernelResult regularized_incomplete_beta(const IterationBudget& budget, double a, double b,
                                         double x, SuppliedLog lx = {}, SuppliedLog l1x = {});
KernelResult regularized_incomplete_beta_upper(const IterationBudget& budget, double a, double b,
                                               double x, SuppliedLog lx = {}, SuppliedLog l1x = {});

// a ln x - x - ln Gamma(a + 1), the logarithm of the Poisson probability of a at mean x
// and of the prefactor of the incomplete gamma; for a >= 16 by Stirling's series with
// x - a taken relative to a, so that a large a near x keeps every digit.
double ln_poisson_term(double a, double x, double ln_x);

// The regularized incomplete gamma P(a, x) and its complement Q(a, x), each accurate
// where it is small: a series for P below a + 1, a continued fraction for Q above.
struct GammaTails {
    double lower;  // P(a, x)
    double upper;  // Q(a, x) = 1 - P(a, x)
};
std::expected<GammaTails, Kind> regularized_gamma(const IterationBudget& budget, double a, double x,
                                                  double ln_x);

// P(a, x) given ln x (ln x above the exp overflow point gives 1), and given x itself.
KernelResult incomplete_gamma(const IterationBudget& budget, double a, double ln_x);
KernelResult incomplete_gamma_for_inverse(const IterationBudget& budget, double a, double x);

// z with Phi(z) = p, for 0 < p < 1.
KernelResult inverse_standard_normal(const IterationBudget& budget, double p);

inline constexpr double exp_underflow_log = -708.3964185322641;  // ln of the smallest normal double
inline constexpr double exp_overflow_log = 709.782712893384;

}  // namespace gridmint::calculation::functions::distribution
