#pragma once

// The workbook part: the sheet entries (each naming its worksheet through a relationship
// id), the defined names, the calculation hints and the date system.

#include "workbook/workbook_settings.hpp"
#include "xlsx/reader/read_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace gridmint::xlsx::reader {

inline constexpr std::string_view kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kStrictRelationshipsNamespace =
    "http://purl.oclc.org/ooxml/officeDocument/relationships";

struct SheetEntry {
    std::string name;
    std::string folded_name;
    std::uint32_t sheet_id = 0;
    std::string relationship_id;
    workbook::SheetVisibility visibility = workbook::SheetVisibility::Visible;
};

struct WorkbookXml {
    std::vector<SheetEntry> sheets;
    std::vector<workbook::DefinedName> defined_names;
    workbook::CalculationHints calculation_hints;
    bool date1904 = false;
};

std::expected<WorkbookXml, XlsxReadError> read_workbook_xml(std::string_view bytes,
                                                            std::string_view part_name,
                                                            const XlsxReadLimits& limits);

}  // namespace gridmint::xlsx::reader
