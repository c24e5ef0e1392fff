#pragma once

// The time family: DAYS, DAYS360, HOUR, ISOWEEKNUM, MINUTE, SECOND, TIME and WEEKNUM, over
// serial date-times of the workbook's date system.

#include <span>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions::date {

// The family's rows, in catalog order.
std::span<const FunctionDescriptor> time_rows();

}  // namespace gridmint::calculation::functions::date
