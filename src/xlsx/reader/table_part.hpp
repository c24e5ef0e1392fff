#pragma once

// Reading one table part ("xl/tables/tableN.xml") into a workbook table. The reader is
// forgiving about the table and strict about the XML and the limits: a definition the
// model cannot hold is dropped with an "xlsx.table.invalid" diagnostic, a column count
// that disagrees with the columns is noted with "xlsx.table.normalized", markup outside
// the modelled subset keeps the table with a byte copy of its part, and malformed XML or
// an exhausted limit fails the whole read.

#include "workbook/table.hpp"
#include "xlsx/reader/diagnostics.hpp"
#include "xlsx/reader/read_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace gridmint::xlsx::reader {

// A table ready to be attached to its sheet, or none when the definition was dropped
// (its diagnostic is already in the list); a fatal error ends the package read.
using TableReadOutcome = std::expected<std::optional<workbook::Table>, XlsxReadError>;

// Reads one table part listed by the worksheet with sheet id `sheet_id`. `part_name` is
// the source id of its errors and of the diagnostics pushed here (located at the sheet).
// `formula_bytes_total` is the workbook-wide formula budget shared with the worksheets.
TableReadOutcome read_table_part(std::string_view bytes, std::string_view part_name,
                                 const XlsxReadLimits& limits, std::uint32_t sheet_id,
                                 std::uint64_t& formula_bytes_total,
                                 std::vector<ReadDiagnostic>& diagnostics);

// Appends a level-1 diagnostic "message: detail" located at `source_id` and the sheet, with
// no cell. A code or message the model refuses is InvalidXml with the model error as cause.
std::expected<void, XlsxReadError> push_table_diagnostic(
    std::vector<ReadDiagnostic>& diagnostics, std::string_view code, std::string_view message,
    std::string_view detail, std::uint32_t sheet_id, std::string_view source_id);

inline constexpr std::string_view kTableInvalidCode = "xlsx.table.invalid";
inline constexpr std::string_view kTableInvalidMessage =
    "table definition is invalid and was dropped";

// "xlsx.table.invalid", "table definition is invalid and was dropped: <detail>".
std::expected<void, XlsxReadError> report_invalid_table(std::vector<ReadDiagnostic>& diagnostics,
                                                        std::string_view detail,
                                                        std::uint32_t sheet_id,
                                                        std::string_view source_id);

}  // namespace gridmint::xlsx::reader
