#pragma once

// The legacy family: IF, AND, IFERROR, LOWER, TEXT, COUNTIF, COUNTIFS, SUMPRODUCT, INDEX,
// MATCH and the placeholder __XLUDF.DUMMYFUNCTION. IF, COUNTIF, COUNTIFS and INDEX also
// have their own array behaviour.

#include <span>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions {

// The family's rows, in catalog order.
std::span<const FunctionDescriptor> legacy_rows();

}  // namespace gridmint::calculation::functions
