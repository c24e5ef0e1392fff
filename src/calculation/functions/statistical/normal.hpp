#pragma once

// The closed forms of the standard normal distribution shared by the statistical families.

#include <cmath>

namespace gridmint::calculation::functions::statistical {

inline constexpr double sqrt_two = 1.4142135623730951;
inline constexpr double sqrt_two_pi = 2.5066282746310002;

inline double standard_normal_cdf(double z) {
    return 0.5 * std::erfc(z / -sqrt_two);
}
inline double standard_normal_density(double z) {
    return std::exp(z * (z * -0.5)) / sqrt_two_pi;
}

}  // namespace gridmint::calculation::functions::statistical
