#pragma once

// ARABIC and ROMAN: Roman numerals read leniently (any sequence of the seven letters has
// a value) and written in the classic form or one of four shorter forms.

#include <span>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions {

// The family's rows, in catalog order.
std::span<const FunctionDescriptor> roman_rows();

}  // namespace gridmint::calculation::functions
