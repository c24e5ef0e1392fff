#pragma once

// The database functions (DAVERAGE, DCOUNT, DCOUNTA, DGET, DMAX, DMIN, DPRODUCT, DSTDEV,
// DSTDEVP, DSUM, DVAR, DVARP): one field of the records of a database range (a header row
// and data rows) that a criteria range selects. A criteria column headed by a field name
// holds value conditions on that field; a column headed otherwise holds formulas that are
// evaluated for every record with their relative rows moved to it.

#include <span>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions {

// The family's rows. The field lifts over an array where an array may be returned.
std::span<const FunctionDescriptor> database_rows();

}  // namespace gridmint::calculation::functions
