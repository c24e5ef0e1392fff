#pragma once

// The date family: DATE, DATEVALUE, DATEDIF, DAY, EDATE, EOMONTH, MONTH, NETWORKDAYS,
// NETWORKDAYS.INTL, NOW, TODAY, TIMEVALUE, WEEKDAY, WORKDAY, WORKDAY.INTL, YEAR and
// YEARFRAC. NOW and TODAY answer the serials of the calculation options; no clock is read.

#include <span>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions::date {

// The family's rows, in catalog order.
std::span<const FunctionDescriptor> date_rows();

}  // namespace gridmint::calculation::functions::date
