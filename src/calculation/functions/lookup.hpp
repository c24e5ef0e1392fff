#pragma once

// The lookup family: ADDRESS, CHOOSE, COLUMN, COLUMNS, HYPERLINK, INDIRECT, OFFSET, ROW,
// ROWS, SHEET and SHEETS beside the matching functions (HLOOKUP, LOOKUP, VLOOKUP, XMATCH,
// XLOOKUP, whose searches are in lookup_match.hpp). INDIRECT only reads references inside
// this workbook and HYPERLINK opens nothing.

#include <span>

#include "calculation/functions/descriptor.hpp"

namespace gridmint::calculation::functions {

// The family's rows.
std::span<const FunctionDescriptor> lookup_rows();

}  // namespace gridmint::calculation::functions
