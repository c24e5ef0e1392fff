#pragma once

// One worksheet part read into its new sheet in a single forward pass: the cells of
// "sheetData" (values, formulas with their shared-formula groups, saved results, styles),
// the merged ranges, the primary sheet view with its frozen pane, and the relationship
// ids of the sheet's table parts.

#include "workbook/sheet.hpp"
#include "xlsx/reader/diagnostics.hpp"
#include "xlsx/reader/metadata_part.hpp"
#include "xlsx/reader/presentation.hpp"
#include "xlsx/reader/read_error.hpp"
#include "xlsx/reader/shared_strings.hpp"
#include "xlsx/reader/styles_part.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace gridmint::xlsx::reader {

// The counters that run across all worksheets of one read.
struct WorkbookReadCounters {
    std::uint64_t cells = 0;
    std::uint64_t formula_bytes = 0;
    std::uint64_t merged_ranges = 0;
    std::uint64_t tables = 0;
    PhoneticCounters phonetic;  // continued from the shared-string part
};

struct WorksheetInputs {
    const StylesTable& styles;
    const SharedStringTable* shared_strings = nullptr;  // none without a shared-string part
    const CellMetadataTable* cell_metadata = nullptr;  // none without a metadata part
};

std::expected<void, XlsxReadError> read_worksheet_xml(std::string_view bytes, std::string_view part_name,
                                                      const XlsxReadLimits& limits, const WorksheetInputs& inputs,
                                                      workbook::Sheet& sheet, WorkbookReadCounters& counters,
                                                      PresentationMetadata& presentation,
                                                      std::vector<ReadDiagnostic>& diagnostics,
                                                      std::vector<std::string>& table_part_ids);

// A1 reference of one cell, either case, no "$"; InvalidCellReference with the text as
// detail otherwise.
std::expected<workbook::CellAddress, XlsxReadError> parse_cell_reference(std::string_view text,
                                                                         std::string_view part_name);

}  // namespace gridmint::xlsx::reader
