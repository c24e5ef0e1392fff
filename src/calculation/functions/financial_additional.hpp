#pragma once

// The additional financial family: DOLLARDE, DOLLARFR, EFFECT, FVSCHEDULE, ISPMT, MIRR,
// NOMINAL, PDURATION and RRI. All are closed forms over numbers, or one
// pass over a flattened list of values (FVSCHEDULE's schedule, MIRR's cash flows).

#include <span>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions {

// The family's rows.
std::span<const FunctionDescriptor> financial_additional_rows();

}  // namespace gridmint::calculation::functions
