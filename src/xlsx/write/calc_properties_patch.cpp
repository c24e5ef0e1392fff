// The calcPr child of the workbook root: rebuilt in place, or inserted where the schema
// puts it, so that the root ends with exactly one and its recalculation attributes say
// what the save wants.

#include <algorithm>
#include <array>

#include "base/propagate.hpp"
#include "xlsx/write/workbook_edit.hpp"

namespace gridmint::xlsx::write {

namespace {

// Returned when a second calcPr would end up in the root, whether the first was read from the
// source or inserted here.
constexpr std::string_view kDuplicate = "workbook contains duplicate calculation properties";
constexpr std::string_view kRootMissing = "workbook root was not found";

// The children of the workbook root that the schema orders after calcPr. A new calcPr
// goes before the first of them, so it never lands behind one.
constexpr std::array<std::string_view, 9> kAfterCalcProperties = {
    "oleSize",       "customWorkbookViews", "pivotCaches",       "smartTagPr", "smartTagTypes",
    "webPublishing", "fileRecoveryPr",      "webPublishObjects", "extLst"};

bool after_calc_properties(std::string_view name) {
    return std::find(kAfterCalcProperties.begin(), kAfterCalcProperties.end(), name) !=
           kAfterCalcProperties.end();
}

std::string_view mode_word(workbook::CalculationMode mode) {
    switch (mode) {
        case workbook::CalculationMode::Automatic:
            return "auto";
        case workbook::CalculationMode::AutomaticExceptTables:
            return "autoNoTable";
        case workbook::CalculationMode::Manual:
            return "manual";
    }
    return "auto";
}

// Force can switch the two recalculation flags on but not off: with force false and a hint of true
// the flag is still "1", and with neither it is "0". Both flags are written on every call, so a
// caller that copies old attributes has to leave these two out.
void push_calc_attributes(TagBuilder& builder, bool force,
                          const std::optional<workbook::CalculationHints>& hints) {
    bool full_on_load = force;
    bool force_full = force;
    if (hints) {
        if (hints->mode) builder.add_plain("calcMode", mode_word(*hints->mode));
        if (hints->calculation_id) builder.add_number("calcId", *hints->calculation_id);
        if (hints->iterative_calculation)
            builder.add_plain("iterate", *hints->iterative_calculation ? "1" : "0");
        full_on_load = full_on_load || hints->full_calculation_on_load.value_or(false);
        force_full = force_full || hints->force_full_calculation.value_or(false);
    }
    builder.add_plain("fullCalcOnLoad", full_on_load ? "1" : "0");
    builder.add_plain("forceFullCalc", force_full ? "1" : "0");
}

WriteResult<void> write_calc_properties(std::string& out, std::string_view root_name, bool force,
                                        const std::optional<workbook::CalculationHints>& hints,
                                        std::string_view part_name) {
    // The new tag borrows the prefix of the root: under x:workbook it becomes x:calcPr and so
    // stays in the root's namespace.
    GRIDMINT_TRY_BIND(
        builder, TagBuilder::begin(out, name_with_same_prefix(root_name, "calcPr"), part_name));
    push_calc_attributes(*builder, force, hints);
    builder->close_empty();
    return {};
}

WriteResult<void> rewrite_calc_properties(std::string& out, const PatchTag& tag, bool force,
                                          const std::optional<workbook::CalculationHints>& hints,
                                          std::string_view part_name) {
    if (auto whole = check_whole_attribute_list(tag, part_name); !whole) return whole;
    GRIDMINT_TRY_BIND(builder, TagBuilder::begin(out, tag.name, part_name));
    for (const XmlAttribute& attribute : tag.attributes) {
        const std::string_view name = attribute.name;
        if (name == "fullCalcOnLoad" || name == "forceFullCalc") continue;
        // Hints replace the three source values as a group. When hints are given but hold no
        // calculation_id, the source's calcId is dropped and not written again; without hints the
        // source values are copied.
        if (hints && (name == "calcId" || name == "iterate" || name == "calcMode")) continue;
        builder->copy(attribute);
    }
    push_calc_attributes(*builder, force, hints);
    // Keeps the form of the source tag. A calcPr that had a start tag must stay open, because the
    // loop in patch_calc_properties goes on to copy its content and its end tag.
    builder->close(tag.empty);
    return {};
}

}  // namespace

// Copies the part event by event and settles calcPr at the first of three points: an existing
// calcPr, a child that must follow it, or the end tag of the root. Once calc_written is set, the
// later points insert nothing more.
WriteResult<std::string> patch_calc_properties(
    std::string_view source, std::string_view part_name, bool force_recalculation,
    const std::optional<workbook::CalculationHints>& hints, PatchLimits limits) {
    GRIDMINT_TRY_BIND(opened, XmlPatchFrame::open(source, part_name, limits));
    XmlPatchFrame& frame = *opened;
    // Refers to the frame's own output, so tags built here and events copied by frame.write land
    // in one buffer in source order.
    std::string& out = frame.output();
    bool root_found = false;
    std::string root_name;
    bool calc_written = false;

    for (;;) {
        GRIDMINT_TRY_BIND(next, frame.next());
        const XmlEvent& event = *next;
        if (event.kind == XmlEventKind::Eof) break;
        const bool start = event.kind == XmlEventKind::StartElement;
        const bool empty = event.kind == XmlEventKind::EmptyElement;
        if (start && frame.depth() == 1 && local_name(event.name) == "workbook" &&
            frame.in_main_namespace(event.name)) {
            root_found = true;
            root_name.assign(event.name);
            frame.write(event);
            continue;
        }
        // A child of the root: a start tag at level 2, an empty tag with the root open.
        const bool root_child =
            root_found && ((start && frame.depth() == 2) || (empty && frame.depth() == 1));
        if (root_child && frame.in_main_namespace(event.name)) {
            const std::string_view name = local_name(event.name);
            if (name == "calcPr") {
                // An insertion sets calc_written too, so a calcPr that stands behind, say, extLst
                // fails here as a duplicate of the one just inserted before extLst.
                if (calc_written) return std::unexpected(invalid_xml_error(part_name, kDuplicate));
                calc_written = true;
                GRIDMINT_TRY(rewrite_calc_properties(out, frame.tag(event), force_recalculation,
                                                     hints, part_name));
                continue;
            }
            // With the children sheets, definedNames, extLst, the new tag is written when extLst
            // arrives. There is no continue, so extLst itself is copied after it at the bottom of
            // the loop.
            if (!calc_written && after_calc_properties(name)) {
                calc_written = true;
                GRIDMINT_TRY(
                    write_calc_properties(out, root_name, force_recalculation, hints, part_name));
            }
        }
        // Last chance to insert, for a root with no calcPr and no later sibling. The depth is
        // still 1 while the root's end tag is handled, so the new tag lands inside the root.
        if (event.kind == XmlEventKind::EndElement && root_found && frame.depth() == 1 &&
            local_name(event.name) == "workbook" && !calc_written) {
            calc_written = true;
            GRIDMINT_TRY(
                write_calc_properties(out, root_name, force_recalculation, hints, part_name));
        }
        frame.write(event);
    }
    // A root written as an empty tag also ends here, because root_found is set by a start tag
    // alone.
    if (!root_found || !calc_written)
        return std::unexpected(invalid_xml_error(part_name, kRootMissing));
    return frame.finish();
}

}  // namespace gridmint::xlsx::write
