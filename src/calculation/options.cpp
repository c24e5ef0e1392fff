/*
 * Yields the seed for a calculation's random draws: the given one, zero included, else a system
 * draw.
 */
#include "calculation/options.hpp"

#include "base/system_random.hpp"

namespace gridmint::calculation {

std::uint64_t calculation_random_seed(const CalculationOptions& options) {
    return options.random_seed ? *options.random_seed : base::system_random_u64();
}

}  // namespace gridmint::calculation
