#pragma once

// The workbook part of a document-backed save, streamed once through the patch frame so
// that it describes the draft: sheet entries rebuilt from the draft's names, ids and
// visibility, entries for added sheets, the definedNames block replaced when the names
// changed, workbookPr following the date system, a workbook view where a frozen pane needs
// one, and last the calculation properties. Everything else is copied as the source has it.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "workbook/sheet.hpp"
#include "workbook/workbook_model.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/xml_patch_frame.hpp"

namespace gridmint::xlsx::write {

// How the source spells the relationship id of its sheet entries.
struct SheetRelationshipAttribute {
    std::string qualified_name;  // "r:id"
    std::string prefix;          // "r"
    std::string namespace_uri;   // the transitional or strict relationships namespace
};

struct WorkbookPatchInput {
    const workbook::WorkbookModel& source;
    const workbook::WorkbookModel& draft;
    // Sheet id to the relationship id of an added sheet's new worksheet part.
    const std::map<std::uint32_t, std::string>& added_sheet_relationships;
    bool force_recalculation = false;
    bool workbook_view_needed = false;  // some draft sheet has a frozen pane
};

// Fails before any output with "draft changed the stable order of existing sheets" when a
// source sheet is missing from the draft or the source sheets moved relative to each other.
WriteResult<std::string> patch_workbook_xml(std::string_view source, std::string_view part_name,
                                            const WorkbookPatchInput& input, PatchLimits limits);

// The calcPr child of the workbook root rebuilt or inserted. With hints, the calculation
// mode, id and iteration come from them; without, the source's are kept. fullCalcOnLoad
// and forceFullCalc are always written, "1" when recalculation is forced.
WriteResult<std::string> patch_calc_properties(
    std::string_view source, std::string_view part_name, bool force_recalculation,
    const std::optional<workbook::CalculationHints>& hints, PatchLimits limits);

// Appends one sheet entry rebuilt for the draft sheet (kept source attributes first, then
// name, sheetId and state) and reports the entry's relationship id attribute.
WriteResult<SheetRelationshipAttribute> rewrite_sheet_entry(std::string& out, const PatchTag& tag,
                                                            const package::XmlPullParser& scope,
                                                            const workbook::Sheet& sheet,
                                                            std::string_view part_name);

// The definedNames block of the draft under the given element name, the names scoped to
// the sheets the model does not hold after the model's own; nothing when there are none.
// A sheet's localSheetId is its place in `sheet_order`, the ids of the sheets as the part
// lists them.
WriteResult<void> write_defined_names(std::string& out, std::string_view qualified_name,
                                      const workbook::WorkbookModel& draft,
                                      std::span<const std::uint32_t> sheet_order,
                                      std::string_view part_name);

}  // namespace gridmint::xlsx::write
