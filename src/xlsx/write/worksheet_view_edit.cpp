/*
 * Streams a worksheet part through a patch frame, copying events to the output and stepping in
 * only around the sheet views. The event loop hands tags to two handlers, which track by nesting
 * level and flags whether they are inside the views or the target view. Missing elements are built
 * from the outside in, each writer calling the one for the next inner element. The first failure
 * ends the loop, and the output so far is not returned.
 */
#include "xlsx/write/worksheet_view_edit.hpp"

#include <stdexcept>

#include "base/propagate.hpp"
#include "workbook/address.hpp"
#include "xlsx/write/xml_patch_frame.hpp"

namespace gridmint::xlsx::write {

namespace {

// The one text of every structural failure of this patch.
constexpr std::string_view kStructure = "worksheet root was not found while patching frozen panes";

// Holds references to the frame and to the caller's optional pane, so both must outlive it. An
// object serves one run, since the frame is read to its end and the flags are not reset.
class PanePatch {
public:
    PanePatch(XmlPatchFrame& frame, const std::optional<workbook::FrozenPane>& pane)
        : frame_(frame), pane_(pane), part_(frame.part_name()) {}
    WriteResult<std::string> run();

private:
    WriteResult<void> on_tag(const XmlEvent& event);
    WriteResult<void> on_end(const XmlEvent& event);
    WriteResult<std::uint32_t> read_workbook_view_id(const PatchTag& tag);
    WriteResult<void> write_frozen_pane(std::string_view reference);
    WriteResult<void> write_new_sheet_view(std::string_view reference);
    WriteResult<void> write_new_sheet_views(std::string_view reference);
    WriteResult<void> strip_pane_attribute(const PatchTag& tag);

    XmlPatchFrame& frame_;
    const std::optional<workbook::FrozenPane>& pane_;
    std::string_view part_;
    std::string& out() { return frame_.output(); }

    bool root_found_ = false;
    std::string root_name_;
    // Set by a source `sheetViews`, even an empty one. Together with views_inserted_ it keeps
    // later children of the root from triggering another insertion.
    bool views_seen_ = false;
    bool views_inserted_ = false;
    bool in_views_ = false;
    // Kept because a view appended at the end of `sheetViews` takes its prefix from this name.
    std::string views_name_;
    // Stays set once the view with id 0 has been met, which exposes a second one and prevents an
    // appended one. in_target_ holds only until that view's end tag.
    bool target_found_ = false;
    bool in_target_ = false;
};

WriteResult<std::string> PanePatch::run() {
    for (;;) {
        GRIDMINT_TRY_BIND(event, frame_.next());
        WriteResult<void> handled;
        switch (event->kind) {
            case XmlEventKind::Eof:
                // An empty root element never sets root_found_, so it fails even when no pane is
                // wanted. With a pane, a root whose only children are `sheetPr` and `dimension`
                // fails as well, because the insertion is triggered by a later child.
                if (!root_found_ || (pane_ && !views_seen_ && !views_inserted_))
                    return std::unexpected(invalid_xml_error(part_, kStructure));
                return frame_.finish();
            case XmlEventKind::StartElement:
            case XmlEventKind::EmptyElement:
                handled = on_tag(*event);
                break;
            case XmlEventKind::EndElement:
                handled = on_end(*event);
                break;
            default:
                frame_.write(*event);
                break;
        }
        if (!handled) return std::unexpected(handled.error());
    }
}

// Branches that write their own replacement return early; all others fall through to the final
// write, which copies the event unchanged. An element's level counts the element itself: the root
// is 1, `sheetViews` 2, `sheetView` 3 and `pane` 4.
WriteResult<void> PanePatch::on_tag(const XmlEvent& event) {
    const std::uint64_t level = frame_.level();
    const bool start = event.kind == XmlEventKind::StartElement;
    const std::string_view local = local_name(event.name);
    if (start && level == 1 && local == "worksheet") {
        root_found_ = true;
        root_name_.assign(event.name);
    } else if (root_found_ && level == 2) {
        if (local == "sheetViews") {
            views_seen_ = true;
            if (start) {
                in_views_ = true;
                views_name_.assign(event.name);
            } else if (pane_) {
                return write_new_sheet_views(root_name_);  // in place of the empty one
            }
        } else if (pane_ && !views_seen_ && !views_inserted_ && local != "dimension" &&
                   local != "sheetPr") {
            // Written ahead of the current element, which the final write then copies after it.
            // With children `sheetPr`, `dimension`, `sheetFormatPr`, the new views land just
            // before `sheetFormatPr`, as the schema's element order requires.
            if (auto inserted = write_new_sheet_views(root_name_); !inserted) return inserted;
            views_inserted_ = true;
        }
    } else if (in_views_ && level == 3 && local == "sheetView") {
        // The id is read for each view, so a view without a readable workbookViewId fails the
        // patch even if it is not the target. Views with other ids are copied unchanged.
        GRIDMINT_TRY_BIND(id, read_workbook_view_id(frame_.tag(event)));
        if (*id == 0) {
            if (target_found_) return std::unexpected(invalid_xml_error(part_, kStructure));
            target_found_ = true;
            if (start) {
                // The start tag goes out first so that the pane becomes the view's first child.
                frame_.write(event);
                in_target_ = true;
                return pane_ ? write_frozen_pane(event.name) : WriteResult<void>{};
            }
            // An empty view has no room for a child, so it is written again as a start tag with
            // the same name and attribute text, then the pane and an end tag. in_target_ stays
            // false because no children or end event follow. Without a pane the element is copied
            // as it is.
            if (pane_) {
                out() += '<';
                out() += event.name;
                out() += event.content;
                out() += '>';
                if (auto pane = write_frozen_pane(event.name); !pane) return pane;
                return write_end_tag(out(), event.name, part_);
            }
        }
    } else if (in_target_ && level == 4) {
        // An empty `pane` is a single event and is dropped by not writing it; one with a start tag
        // also needs everything up to its end tag skipped.
        if (local == "pane") {
            // The source's own pane never survives in the patched view.
            if (start) frame_.skip_element();
            return {};
        }
        // With the pane gone, a selection's `pane` attribute would refer to a pane that does not
        // exist. When a pane is set, selections are copied as they are.
        if (local == "selection" && !pane_) return strip_pane_attribute(frame_.tag(event));
    }
    frame_.write(event);
    return {};
}

WriteResult<void> PanePatch::on_end(const XmlEvent& event) {
    const std::uint64_t level = frame_.level();
    const std::string_view local = local_name(event.name);
    if (in_target_ && level == 3 && local == "sheetView") {
        in_target_ = false;
    } else if (in_views_ && level == 2 && local == "sheetViews") {
        in_views_ = false;
        // Runs before the end tag is written, so the new view becomes the last child of
        // `sheetViews`.
        if (pane_ && !target_found_)
            if (auto view = write_new_sheet_view(views_name_); !view) return view;
    }
    frame_.write(event);
    return {};
}

// Takes the first attribute with a matching local name. If there is none, the attribute list is
// checked first, so an error in the list itself is reported ahead of the structural one.
WriteResult<std::uint32_t> PanePatch::read_workbook_view_id(const PatchTag& tag) {
    for (const XmlAttribute& attribute : tag.attributes) {
        if (local_name(attribute.name) != "workbookViewId") continue;
        GRIDMINT_TRY_BIND(text, checked_utf8(attribute.raw_value, part_));
        return parse_u32_text(*text, part_);
    }
    GRIDMINT_TRY(check_whole_attribute_list(tag, part_));
    return std::unexpected(invalid_xml_error(part_, kStructure));
}

// Dereferences pane_, so it must be set; each path that leads here tests it first. The name is
// checked before anything is appended.
WriteResult<void> PanePatch::write_frozen_pane(std::string_view reference) {
    GRIDMINT_TRY_BIND(name, checked_utf8(reference, part_));
    out() += frozen_pane_element(*pane_, name_with_same_prefix(reference, "pane"));
    return {};
}

// Uses id 0, the same id the search for the target view looks for. The prefix passes from name to
// name: x:sheetViews gives x:sheetView, which gives x:pane.
WriteResult<void> PanePatch::write_new_sheet_view(std::string_view reference) {
    const std::string name = name_with_same_prefix(reference, "sheetView");
    GRIDMINT_TRY_BIND(tag, TagBuilder::begin(out(), name, part_));
    tag->add_plain("workbookViewId", "0");
    tag->close_start();
    if (auto pane = write_frozen_pane(name); !pane) return pane;
    return write_end_tag(out(), name, part_);
}

WriteResult<void> PanePatch::write_new_sheet_views(std::string_view reference) {
    const std::string name = name_with_same_prefix(reference, "sheetViews");
    GRIDMINT_TRY_BIND(tag, TagBuilder::begin(out(), name, part_));
    tag->close_start();
    if (auto view = write_new_sheet_view(name); !view) return view;
    return write_end_tag(out(), name, part_);
}

// Rebuilds the tag from its other attributes and keeps its empty or start form, so any children
// and end tag still match. A selection with pane and activeCell keeps only activeCell.
WriteResult<void> PanePatch::strip_pane_attribute(const PatchTag& tag) {
    GRIDMINT_TRY_BIND(builder, TagBuilder::begin(out(), tag.name, part_));
    if (auto whole = check_whole_attribute_list(tag, part_); !whole) return whole;
    for (const XmlAttribute& attribute : tag.attributes)
        if (local_name(attribute.name) != "pane") builder->copy(attribute);
    builder->close(tag.empty);
    return {};
}

}  // namespace

std::string frozen_pane_element(const workbook::FrozenPane& pane, std::string_view name) {
    // The limits are exclusive because the top-left cell lies one row and one column past the
    // split: rows equal to MAX_ROW would put it below the last row. Breaking these preconditions
    // throws instead of returning a WriteResult error.
    if ((pane.rows == 0 && pane.columns == 0) || pane.rows >= workbook::MAX_ROW ||
        pane.columns >= workbook::MAX_COLUMN)
        throw std::logic_error(pane.rows == 0 && pane.columns == 0
                                   ? "clear panes are not retained"
                                   : "validated frozen pane has a valid top-left cell");
    std::string out = "<";
    out += name;
    if (pane.columns > 0) out += " xSplit=\"" + std::to_string(pane.columns) + "\"";
    if (pane.rows > 0) out += " ySplit=\"" + std::to_string(pane.rows) + "\"";
    out += " topLeftCell=\"";
    // Addresses count from 1, so 2 frozen rows and no columns give A3, and 1 frozen column and no
    // rows gives B1.
    workbook::CellAddress::create(pane.rows + 1, pane.columns + 1).value().append_a1(out);
    out += "\" activePane=\"";
    // The active pane is the scrolling one: bottomRight when both directions are split, bottomLeft
    // for rows alone, topRight for columns alone.
    out += pane.rows > 0 ? (pane.columns > 0 ? "bottomRight" : "bottomLeft") : "topRight";
    out += "\" state=\"frozen\"/>";
    return out;
}

// The whole part is walked even when there is no pane to set or remove, so a structural fault in
// its views fails in that case too.
WriteResult<std::string> patch_frozen_panes(std::string_view source, std::string_view part_name,
                                            const std::optional<workbook::FrozenPane>& frozen_pane,
                                            const XlsxWriteLimits& limits) {
    GRIDMINT_TRY_BIND(frame, XmlPatchFrame::open(source, part_name, PatchLimits::from(limits)));
    frame->output().reserve(source.size());  // worksheets are large and change little
    return PanePatch(*frame, frozen_pane).run();
}

}  // namespace gridmint::xlsx::write
