#pragma once

// The grouped family: GROUPBY and PIVOTBY, which summarise the rows of a values array by
// the distinct key tuples of row (and column) fields, and PERCENTOF, the share of one sum
// in another, called directly or passed as a callable.

#include <span>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions {

// The family's rows: GROUPBY and PIVOTBY give their whole array where an array may be
// returned and its first cell ("#CALC!" for none) elsewhere.
std::span<const FunctionDescriptor> grouped_rows();

}  // namespace gridmint::calculation::functions
