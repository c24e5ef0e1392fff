#pragma once

// The cell metadata part ("metadata" document): one dynamic-array flag per cell metadata
// block, in document order. A cell's "cm" value i names block i (from 1).

#include "xlsx/reader/read_error.hpp"

#include <expected>
#include <string_view>
#include <vector>

namespace gridmint::xlsx::reader {

inline constexpr std::string_view kDynamicArrayNamespace =
    "http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray";

// Entry i is true when the (i+1)-th cell metadata block marks a dynamic-array formula.
using CellMetadataTable = std::vector<bool>;

// Every defect is fatal: InvalidCellMetadata unless it is a depth or forbidden-construct
// failure.
std::expected<CellMetadataTable, XlsxReadError> read_metadata_part(std::string_view bytes,
                                                                   std::string_view part_name,
                                                                   const XlsxReadLimits& limits);

}  // namespace gridmint::xlsx::reader
