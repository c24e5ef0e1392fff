/*
 * Brings a source workbook part in line with the draft: date system, book views, sheet entries,
 * defined names and calculation settings. patch_workbook_xml() first checks that the source sheets
 * kept their order, then WorkbookPatch streams the part, copying what it does not change and
 * inserting absent elements before the first sibling that must follow them. Flags record what has
 * been seen or written, so an insertion happens once. The relationship attribute found on the
 * first rewritten sheet entry serves as the pattern for added sheets. Calculation properties are
 * handled in a second pass over the finished text.
 */
#include "xlsx/write/workbook_edit.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/propagate.hpp"

namespace gridmint::xlsx::write {

namespace {

// The transitional and strict forms of the relationships namespace; a sheet's id attribute may be
// bound to either.
constexpr std::string_view kRelationshipsNamespaces[] = {
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "http://purl.oclc.org/ooxml/officeDocument/relationships",
};

constexpr std::string_view kStableOrder = "draft changed the stable order of existing sheets";
constexpr std::string_view kSheetsContainerMissing = "workbook sheets container was not found";
constexpr std::string_view kSheetMetadataMismatch =
    "workbook sheet metadata does not match the source document";
constexpr std::string_view kRelationshipAttributeMissing =
    "workbook sheet relationship attribute was not found";
constexpr std::string_view kRootMissing = "workbook root was not found";

// The children of the workbook root that the schema orders after definedNames.
constexpr std::array<std::string_view, 10> kAfterDefinedNames = {
    "calcPr",        "oleSize",       "customWorkbookViews", "pivotCaches",       "smartTagPr",
    "smartTagTypes", "webPublishing", "fileRecoveryPr",      "webPublishObjects", "extLst"};

// The children of the root that the schema orders after workbookPr, up to sheets.
constexpr std::array<std::string_view, 3> kAfterWorkbookProperties = {"workbookProtection",
                                                                      "bookViews", "sheets"};

bool one_of(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Empty for a visible sheet, which callers take as leaving the state attribute out; visible is the
// schema's default.
std::string_view visibility_word(workbook::SheetVisibility visibility) {
    switch (visibility) {
        case workbook::SheetVisibility::Visible:
            return {};
        case workbook::SheetVisibility::Hidden:
            return "hidden";
        default:
            return "veryHidden";
    }
}

// Drops date1904 whatever its spelling and adds it back as "1" only for a 1904 draft. A 1900 draft
// thus ends up without the attribute, which means the same as false. Other attributes are kept.
WriteResult<void> rewrite_workbook_properties(std::string& out, const PatchTag& tag, bool date1904,
                                              std::string_view part_name) {
    if (auto whole = check_whole_attribute_list(tag, part_name); !whole) return whole;
    GRIDMINT_TRY_BIND(builder, TagBuilder::begin(out, tag.name, part_name));
    if (auto copied = builder->copy_all_except(tag, {"date1904"}); !copied) return copied;
    if (date1904) builder->add_plain("date1904", "1");
    builder->close(tag.empty);
    return {};
}

// Called only for a 1904 draft, so the value is fixed. The new element takes the root's prefix:
// under x:workbook it becomes x:workbookPr, which keeps it in the root's namespace.
WriteResult<void> write_workbook_properties(std::string& out, std::string_view root_name,
                                            std::string_view part_name) {
    GRIDMINT_TRY_BIND(
        builder, TagBuilder::begin(out, name_with_same_prefix(root_name, "workbookPr"), part_name));
    builder->add_plain("date1904", "1");
    builder->close_empty();
    return {};
}

// A bookViews start tag named `book_views` holding one empty workbookView, then its end.
WriteResult<void> write_book_views_content(std::string& out, std::string_view book_views,
                                           std::string_view part_name) {
    GRIDMINT_TRY_BIND(
        view, TagBuilder::begin(out, name_with_same_prefix(book_views, "workbookView"), part_name));
    view->close_empty();
    return write_end_tag(out, book_views, part_name);
}

// Used when the part has no bookViews before its sheets. The start tag is written here and the
// content helper adds the view and the end tag.
WriteResult<void> write_book_views(std::string& out, std::string_view root_name,
                                   std::string_view part_name) {
    const std::string name = name_with_same_prefix(root_name, "bookViews");
    GRIDMINT_TRY_BIND(start, TagBuilder::begin(out, name, part_name));
    start->close_start();
    return write_book_views_content(out, name, part_name);
}

// Turns an empty bookViews tag into an open one with a view inside, keeping its attributes. The
// source has no end event for it, so the end tag must be written here.
WriteResult<void> fill_book_views(std::string& out, const PatchTag& tag,
                                  std::string_view part_name) {
    if (auto whole = check_whole_attribute_list(tag, part_name); !whole) return whole;
    GRIDMINT_TRY_BIND(start, TagBuilder::begin(out, tag.name, part_name));
    for (const XmlAttribute& attribute : tag.attributes) start->copy(attribute);
    start->close_start();
    return write_book_views_content(out, tag.name, part_name);
}

// The ids of the sheets in the order the patched part lists them: the source's sheets,
// those the model does not hold in their places among them, then the added ones.
std::vector<std::uint32_t> written_sheet_order(const WorkbookPatchInput& input) {
    const auto& worksheets = input.source.sheets();
    const auto& others = input.source.other_sheets();
    std::vector<std::uint32_t> order;
    order.reserve(input.draft.sheets().size() + others.size());
    std::size_t worksheet = 0, other = 0;
    while (worksheet < worksheets.size() || other < others.size()) {
        // A kept sheet goes in once the list has reached its position, or when no worksheets
        // remain. With worksheets 1 and 2 and another sheet 9 at position 1, the list grows as 1,
        // then 9, then 2. This relies on the other sheets being ordered by position.
        if (other < others.size() &&
            (others[other].position <= order.size() || worksheet == worksheets.size()))
            order.push_back(others[other++].id);
        else
            order.push_back(worksheets[worksheet++].id().value());
    }
    // Added sheets go last, as close_sheet_list() writes them, so the indexes of the source's
    // sheets do not move.
    for (const workbook::Sheet& sheet : input.draft.sheets())
        if (!input.source.sheet_by_id(sheet.id().value())) order.push_back(sheet.id().value());
    return order;
}

// One streaming pass over the workbook part.
class WorkbookPatch {
public:
    WorkbookPatch(XmlPatchFrame& frame, const WorkbookPatchInput& input)
        : frame_(frame), input_(input), part_(frame.part_name()) {
        // The names block is rebuilt only if the names differ. Otherwise it can be copied as it
        // is, because source sheets keep their places and the sheet indexes inside it stay valid.
        names_changed_ = input.source.defined_names() != input.draft.defined_names();
        // Unchanged names count as written from the start, which turns off every place that would
        // insert them.
        names_written_ = !names_changed_;
        for (const workbook::Sheet& sheet : input.source.sheets())
            source_ids_.insert(sheet.id().value());
        for (const workbook::OtherSheet& other : input.source.other_sheets())
            other_positions_.insert(other.position);
        sheet_order_ = written_sheet_order(input);
    }

    WriteResult<void> run() {
        for (;;) {
            GRIDMINT_TRY_BIND(next, frame_.next());
            const XmlEvent& event = *next;
            WriteResult<void> handled;
            switch (event.kind) {
                case XmlEventKind::Eof:
                    // Reaching the end without a root, a sheet list or the changed names means the
                    // edit could not be applied, so it fails instead of returning a part without
                    // it.
                    if (!root_found_ || !sheets_seen_ || !names_written_)
                        return std::unexpected(invalid_xml_error(part_, kRootMissing));
                    return {};
                case XmlEventKind::StartElement:
                    handled = on_start(event);
                    break;
                case XmlEventKind::EmptyElement:
                    handled = on_empty(event);
                    break;
                case XmlEventKind::EndElement:
                    handled = on_end(event);
                    break;
                default:
                    frame_.write(event);
                    break;
            }
            if (!handled) return handled;
        }
    }

private:
    std::string& out() { return frame_.output(); }
    bool date1904() const { return input_.draft.date_system() == workbook::DateSystem::Excel1904; }

    WriteResult<void> on_start(const XmlEvent& event) {
        // For a start tag the depth already includes the element: root 1, its children 2, sheet
        // entries 3. Compare on_empty(), where it does not.
        const std::uint64_t level = frame_.depth();
        const std::string_view name = local_name(event.name);
        const PatchTag tag = frame_.tag(event);
        if (level == 1 && name == "workbook") {
            root_found_ = true;
            // Kept as a copy because elements inserted later take their prefix from it, long after
            // this event has passed.
            root_name_.assign(event.name);
            frame_.write(event);
            return {};
        }
        if (level == 2 && root_found_) {
            if (name == "workbookPr") {
                workbook_properties_seen_ = true;
                return rewrite_workbook_properties(out(), tag, date1904(), part_);
            }
            // Must run before the bookViews and sheets branches, since both are elements that a
            // missing workbookPr has to precede.
            if (auto inserted = insert_workbook_properties(name); !inserted) return inserted;
            if (name == "bookViews") {
                book_views_seen_ = true;
                frame_.write(event);
                return {};
            }
            if (name == "sheets") {
                // The last chance to add a view, as bookViews comes before sheets. Any missing
                // workbookPr has already been written above, so the order becomes workbookPr,
                // bookViews, sheets.
                if (input_.workbook_view_needed && !book_views_seen_) {
                    if (auto written = write_book_views(out(), root_name_, part_); !written)
                        return written;
                    book_views_seen_ = true;
                }
                sheets_name_.assign(event.name);
                sheets_seen_ = true;
                in_sheets_ = true;
                frame_.write(event);
                return {};
            }
            if (name == "definedNames" && names_changed_) {
                // The whole block is replaced, not merged: the new one comes from the model and
                // the source's content is skipped up to its end tag. When the draft has no names
                // left, nothing is written and the block disappears.
                if (auto written = write_names(event.name); !written) return written;
                names_written_ = true;
                frame_.skip_element();
                return {};
            }
        }
        if (level == 3 && in_sheets_ && name == "sheet") return sheet_entry(event, tag);
        // Reached by elements not handled above; at root level a calcPr, for example, makes
        // pending names go in front of it.
        if (auto inserted = insert_defined_names(level, name); !inserted) return inserted;
        frame_.write(event);
        return {};
    }

    WriteResult<void> on_empty(const XmlEvent& event) {
        // An empty element is not counted in the depth, so this is its parent's level: 1 for a
        // child of the root, 2 for a sheet entry.
        const std::uint64_t open = frame_.depth();
        const std::string_view name = local_name(event.name);
        const PatchTag tag = frame_.tag(event);
        if (open == 1 && root_found_) {
            if (name == "workbookPr") {
                workbook_properties_seen_ = true;
                return rewrite_workbook_properties(out(), tag, date1904(), part_);
            }
            if (auto inserted = insert_workbook_properties(name); !inserted) return inserted;
            if (name == "bookViews") {
                book_views_seen_ = true;
                // Only an empty bookViews needs filling; it is copied unchanged if no view is
                // asked for.
                if (input_.workbook_view_needed) return fill_book_views(out(), tag, part_);
                frame_.write(event);
                return {};
            }
            // Without entries there is no relationship attribute to use as a pattern for added
            // sheets.
            if (name == "sheets")
                return std::unexpected(invalid_xml_error(part_, kSheetsContainerMissing));
            if (name == "definedNames" && names_changed_) {
                names_written_ = true;
                return write_names(event.name);
            }
        }
        // Both tag forms go to the same function, which keeps the form; for an open entry the end
        // tag is copied by on_end().
        if (open == 2 && in_sheets_ && name == "sheet") return sheet_entry(event, tag);
        // The child's own level is one more than its parent's, which brings it to the scale that
        // on_start() passes.
        if (auto inserted = insert_defined_names(open + 1, name); !inserted) return inserted;
        frame_.write(event);
        return {};
    }

    WriteResult<void> on_end(const XmlEvent& event) {
        const std::uint64_t level = frame_.depth();
        const std::string_view name = local_name(event.name);
        if (in_sheets_ && level == 2 && name == "sheets") {
            // Added sheets have to be written before the end tag copied below, while the list is
            // still open.
            in_sheets_ = false;
            if (auto closed = close_sheet_list(); !closed) return closed;
        } else if (root_found_ && level == 1 && name == "workbook" && !names_written_) {
            names_written_ = true;
            if (auto written = write_names(name_with_same_prefix(root_name_, "definedNames"));
                !written)
                return written;
        }
        frame_.write(event);
        return {};
    }

    // A 1904 draft whose source has no workbookPr gets one before the first root child
    // that the schema orders after it.
    WriteResult<void> insert_workbook_properties(std::string_view name) {
        if (workbook_properties_seen_ || !date1904() || !one_of(name, kAfterWorkbookProperties))
            return {};
        // Set first so that later siblings do not insert it again: with workbookProtection,
        // bookViews and sheets present, only workbookProtection triggers it.
        workbook_properties_seen_ = true;
        return write_workbook_properties(out(), root_name_, part_);
    }

    // Callers pass the element's own level, so only direct children of the root count; a deeper
    // element with the same name, say an extLst inside a sheet list, triggers nothing.
    WriteResult<void> insert_defined_names(std::uint64_t level, std::string_view name) {
        if (!root_found_ || names_written_ || level != 2 || !one_of(name, kAfterDefinedNames))
            return {};
        names_written_ = true;
        return write_names(name_with_same_prefix(root_name_, "definedNames"));
    }

    WriteResult<void> write_names(std::string_view qualified_name) {
        return write_defined_names(out(), qualified_name, input_.draft, sheet_order_, part_);
    }

    // The k-th entry in document order stands for the source model's k-th sheet, once the
    // entries of the sheets the model does not hold (kept as they are) are passed over.
    WriteResult<void> sheet_entry(const XmlEvent& event, const PatchTag& tag) {
        // The position advances for every entry, kept or not, while entries_seen_ counts only
        // model sheets. With a kept sheet at position 1, entries 0, 1 and 2 are model sheet 0,
        // copied, and model sheet 1.
        if (other_positions_.contains(positions_seen_++)) {
            frame_.write(event);
            return {};
        }
        const auto& source_sheets = input_.source.sheets();
        // More entries than the source model knows: the part and the model do not describe the
        // same workbook.
        if (entries_seen_ >= source_sheets.size())
            return std::unexpected(invalid_xml_error(part_, kSheetMetadataMismatch));
        // Pairing goes by order through the source model, then by id into the draft, so a renamed
        // sheet still finds its entry.
        const workbook::Sheet* sheet =
            input_.draft.sheet_by_id(source_sheets[entries_seen_].id().value());
        if (!sheet) return std::unexpected(invalid_xml_error(part_, kSheetMetadataMismatch));
        GRIDMINT_TRY_BIND(relationship,
                          rewrite_sheet_entry(out(), tag, frame_.reader(), *sheet, part_));
        // The first rewritten entry sets the pattern; later entries may use another prefix without
        // affecting it.
        if (!template_) template_ = std::move(*relationship);
        ++entries_seen_;
        return {};
    }

    // Added sheets follow every source entry, in draft order, each declaring the
    // relationship prefix it uses.
    WriteResult<void> close_sheet_list() {
        // Catches a list that is shorter than the model; sheet_entry() catches one that is longer.
        if (entries_seen_ != input_.source.sheets().size())
            return std::unexpected(invalid_xml_error(part_, kSheetMetadataMismatch));
        // Each rewritten entry yields a relationship attribute or fails, so this is missing only
        // if no entry was rewritten.
        if (!template_)
            return std::unexpected(invalid_xml_error(part_, kRelationshipAttributeMissing));
        const std::string entry_name = name_with_same_prefix(sheets_name_, "sheet");
        for (const workbook::Sheet& sheet : input_.draft.sheets()) {
            // Already written in its source place by sheet_entry().
            if (source_ids_.contains(sheet.id().value())) continue;
            // The relationship id must have been assigned by the caller; without it the entry
            // could not point to its worksheet part.
            auto relationship = input_.added_sheet_relationships.find(sheet.id().value());
            if (relationship == input_.added_sheet_relationships.end())
                return std::unexpected(invalid_xml_error(part_, kRelationshipAttributeMissing));
            GRIDMINT_TRY_BIND(builder, TagBuilder::begin(out(), entry_name, part_));
            if (auto added = builder->add("name", sheet.name(), PatchEscape::PredefinedEntities);
                !added)
                return added;
            builder->add_number("sheetId", sheet.id().value());
            if (auto state = visibility_word(sheet.visibility()); !state.empty())
                builder->add_plain("state", state);
            auto prefix = checked_utf8(template_->prefix, part_);
            auto uri = checked_utf8(template_->namespace_uri, part_);
            auto qualified = checked_utf8(template_->qualified_name, part_);
            if (!prefix) return std::unexpected(std::move(prefix.error()));
            if (!uri) return std::unexpected(std::move(uri.error()));
            if (!qualified) return std::unexpected(std::move(qualified.error()));
            // The source may declare the prefix on a sheet entry rather than on an ancestor, where
            // a new sibling would not inherit it. With prefix r this adds xmlns:r and then r:id.
            if (auto added = builder->add("xmlns:" + std::string(*prefix), *uri,
                                          PatchEscape::PredefinedEntities);
                !added)
                return added;
            if (auto added =
                    builder->add(*qualified, relationship->second, PatchEscape::PredefinedEntities);
                !added)
                return added;
            builder->close_empty();
        }
        return {};
    }

    XmlPatchFrame& frame_;
    // Borrowed, like the frame: the source and draft models must stay alive and unchanged during
    // the pass.
    const WorkbookPatchInput& input_;
    std::string_view part_;
    // Ids of the source's worksheets; a draft sheet not among them is an added one.
    std::set<std::uint32_t> source_ids_;
    bool root_found_ = false;
    std::string root_name_;
    bool workbook_properties_seen_ = false;
    bool book_views_seen_ = false;
    bool sheets_seen_ = false;
    bool in_sheets_ = false;
    std::string sheets_name_;
    std::uint64_t entries_seen_ = 0;
    std::uint64_t positions_seen_ = 0;  // every sheet entry, kept ones included
    // Zero-based places, in the full sheet list, of entries that are copied without a model sheet.
    std::set<std::uint64_t> other_positions_;
    // Turns a sheet-scoped name's sheet id into its index in the written list.
    std::vector<std::uint32_t> sheet_order_;
    std::optional<SheetRelationshipAttribute> template_;
    bool names_changed_ = false;
    bool names_written_ = true;
};

}  // namespace

// Rebuilds one entry from its source attributes, with name, sheetId and state taken from the model
// and placed last. The relationship attribute is recognised by namespace, not by prefix, because a
// part may bind any prefix. The returned copy owns its strings and so outlives the event.
WriteResult<SheetRelationshipAttribute> rewrite_sheet_entry(std::string& out, const PatchTag& tag,
                                                            const package::XmlPullParser& scope,
                                                            const workbook::Sheet& sheet,
                                                            std::string_view part_name) {
    GRIDMINT_TRY(check_whole_attribute_list(tag, part_name));
    GRIDMINT_TRY_BIND(builder, TagBuilder::begin(out, tag.name, part_name));
    std::optional<SheetRelationshipAttribute> relationship;
    for (const XmlAttribute& attribute : tag.attributes) {
        const std::size_t colon = attribute.name.find(':');
        if (colon != std::string_view::npos && attribute.name.substr(colon + 1) == "id") {
            // Attributes take no default namespace: only a prefixed id can qualify.
            const std::string_view prefix = attribute.name.substr(0, colon);
            // The prefix is resolved in the parser's current scope, so this must run while the
            // parser is still at this tag.
            auto uri = scope.resolve_prefix(prefix);
            if (uri &&
                std::find(std::begin(kRelationshipsNamespaces), std::end(kRelationshipsNamespaces),
                          *uri) != std::end(kRelationshipsNamespaces)) {
                if (!relationship)
                    relationship = SheetRelationshipAttribute{
                        std::string(attribute.name), std::string(prefix), std::string(*uri)};
                builder->copy(attribute);
                continue;
            }
        }
        // These are written again below from the model; copying them as well would give duplicate
        // attributes, which is not well-formed XML.
        if (attribute.name == "name" || attribute.name == "sheetId" || attribute.name == "state")
            continue;
        builder->copy(attribute);
    }
    GRIDMINT_TRY(builder->add("name", sheet.name(), PatchEscape::PredefinedEntities));
    builder->add_number("sheetId", sheet.id().value());
    if (auto state = visibility_word(sheet.visibility()); !state.empty())
        builder->add_plain("state", state);
    // An entry without this attribute names no worksheet part, and nothing here could supply the
    // id.
    if (!relationship)
        return std::unexpected(invalid_xml_error(part_name, kRelationshipAttributeMissing));
    builder->close(tag.empty);
    return std::move(*relationship);
}

// Writes the complete block from the model: the workbook's own list first, then the names held
// with the other sheets, which would be lost when the source block is replaced. Entries take the
// block's prefix. An empty result writes nothing, so no empty definedNames element is left behind.
WriteResult<void> write_defined_names(std::string& out, std::string_view qualified_name,
                                      const workbook::WorkbookModel& draft,
                                      std::span<const std::uint32_t> sheet_order,
                                      std::string_view part_name) {
    std::vector<const workbook::DefinedName*> names;
    for (const workbook::DefinedName& name : draft.defined_names()) names.push_back(&name);
    for (const workbook::OtherSheet& other : draft.other_sheets())
        for (const workbook::DefinedName& name : other.defined_names) names.push_back(&name);
    if (names.empty()) return {};
    GRIDMINT_TRY_BIND(block, TagBuilder::begin(out, qualified_name, part_name));
    block->close_start();
    const std::string entry_name = name_with_same_prefix(qualified_name, "definedName");
    for (const workbook::DefinedName* defined : names) {
        const workbook::DefinedName& name = *defined;
        GRIDMINT_TRY_BIND(entry, TagBuilder::begin(out, entry_name, part_name));
        if (auto added = entry->add("name", name.name, PatchEscape::PredefinedEntities); !added)
            return added;
        // Scope 0 means the whole workbook and gets no localSheetId. Otherwise the scope is a
        // sheet id and the attribute is that sheet's zero-based place: in the order 1, 9, 2 a name
        // scoped to sheet 2 gets localSheetId 2, and one scoped to sheet 9 gets 1.
        if (name.scope != 0) {
            auto owner = std::find(sheet_order.begin(), sheet_order.end(), name.scope);
            // The owning sheet is not in the written list, so no index could be right; failing
            // avoids tying the name to a different sheet.
            if (owner == sheet_order.end())
                return std::unexpected(invalid_xml_error(part_name, kSheetMetadataMismatch));
            entry->add_number("localSheetId",
                              static_cast<std::uint64_t>(owner - sheet_order.begin()));
        }
        if (name.hidden) entry->add_plain("hidden", "1");
        entry->close_start();
        // The formula is element text and may hold characters such as & or <, so it is escaped
        // straight into the output after the start tag.
        if (auto text = append_escaped_xml(out, name.formula, EscapeMode::ElementText); !text)
            return std::unexpected(with_part_name(std::move(text.error()), part_name));
        if (auto end = write_end_tag(out, entry_name, part_name); !end) return end;
    }
    return write_end_tag(out, qualified_name, part_name);
}

// Returns the complete new text or the first error; output from a failed pass is never returned.
WriteResult<std::string> patch_workbook_xml(std::string_view source, std::string_view part_name,
                                            const WorkbookPatchInput& input, PatchLimits limits) {
    GRIDMINT_TRY_BIND(frame, XmlPatchFrame::open(source, part_name, limits));

    // Sheet entries are rewritten in place, so reordering cannot be expressed. Draft sheets known
    // to the source must give the same id sequence: 1, 2 against 2, 1 fails, and so does a draft
    // that lost sheet 2. Added sheets are left out of the comparison.
    std::vector<std::uint32_t> draft_order;
    for (const workbook::Sheet& sheet : input.draft.sheets())
        if (input.source.sheet_by_id(sheet.id().value())) draft_order.push_back(sheet.id().value());
    std::vector<std::uint32_t> source_order;
    for (const workbook::Sheet& sheet : input.source.sheets())
        source_order.push_back(sheet.id().value());
    if (draft_order != source_order)
        return std::unexpected(invalid_xml_error(part_name, kStableOrder));

    WorkbookPatch patch(*frame, input);
    GRIDMINT_TRY(patch.run());
    // The frame has to be finished before the second pass, which parses the rewritten text from
    // the beginning under the same limits.
    GRIDMINT_TRY_BIND(rewritten, frame->finish());
    return patch_calc_properties(*rewritten, part_name, input.force_recalculation,
                                 input.draft.calculation_hints(), limits);
}

}  // namespace gridmint::xlsx::write
