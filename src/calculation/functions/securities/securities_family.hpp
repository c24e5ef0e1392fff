#pragma once

// The bond and money-market functions: accrued interest, the coupon dates, discounted
// securities, securities paying at maturity, bonds with odd first or last periods, and
// Treasury bills. Every argument is a number (a date as its serial) and lifts over an
// array where an array may be returned.

#include <span>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions::securities {

std::span<const FunctionDescriptor> securities_rows();

}  // namespace gridmint::calculation::functions::securities
