/*
 * Copies a worksheet part in one streaming pass while merging a sorted map of cell edits into it.
 * Each source row or cell tag first pulls in the pending edits that sort before it, and each end
 * tag pulls in those left over, so the output stays in ascending order without loading the whole
 * table. Edits are ticked off as they are applied, and the pass fails at the end if one never
 * found its place. A separate read-only scan collects the style indices of chosen cells, and two
 * helpers turn ranges and calculation results into their XML text.
 */
#include "xlsx/write/worksheet_cell_patch.hpp"

#include <limits>
#include <variant>

#include "base/propagate.hpp"
#include "xlsx/write/cell_fragments.hpp"
#include "xlsx/write/cell_xml.hpp"
#include "xlsx/write/xml_patch_frame.hpp"

namespace gridmint::xlsx::write {

namespace {

using workbook::CellAddress;
using workbook::MAX_COLUMN;
using workbook::MAX_ROW;

// Stands for "no upper limit" where an exclusive bound is expected. The pending writers take bound
// - 1 and clamp it to MAX_ROW or MAX_COLUMN, so this value ends up as the sheet's edge.
constexpr std::uint32_t kNoBound = std::numeric_limits<std::uint32_t>::max();
// The missing-`r` text of this patcher.
constexpr std::string_view kColumnOrder = "worksheet cells are not in ascending column order";
// Also reported for a row numbered 0, because the last row starts at 0 and each row must be
// greater than it.
constexpr std::string_view kRowOrder = "worksheet rows are not in ascending order";

// A missing `r` is reported with the column order text, while an `r` that does not parse as an A1
// reference keeps the parser's error as its cause.
WriteResult<CellAddress> required_cell_reference(const PatchTag& tag, std::string_view part_name) {
    GRIDMINT_TRY_BIND(text, required_attribute(tag, "r", part_name, kColumnOrder));
    auto address = CellAddress::parse_a1(*text);
    if (!address) return std::unexpected(invalid_xml_cause(part_name, std::move(address.error())));
    return *address;
}

// A row being written: a source row between its tags, or an inserted or expanded one.
struct RowState {
    // Qualified as written in the part; cells inserted into the row take their prefix from it.
    std::string name;
    std::uint32_t row = 0;
    // Highest column already dealt with, 0 before the first cell. Source cells, removed ones
    // included, and inserted cells all advance it, so the next pending cell starts at last_column
    // + 1.
    std::uint32_t last_column = 0;
};

// Holds references to the frame, the edits and the used range, so all three must outlive it. The
// progress fields are never reset, which makes an instance good for one run.
class CellPatch {
public:
    CellPatch(XmlPatchFrame& frame, const CellEditMap& edits,
              const std::optional<workbook::CellRange>& used_range)
        : frame_(frame), edits_(edits), used_range_(used_range), part_(frame.part_name()) {}

    WriteResult<std::string> run();

private:
    WriteResult<void> on_start(const XmlEvent& event);
    WriteResult<void> on_empty(const XmlEvent& event);
    WriteResult<void> on_end(const XmlEvent& event);
    WriteResult<void> source_row(const PatchTag& tag, bool empty);
    WriteResult<void> source_cell(const PatchTag& tag);
    WriteResult<void> patch_existing_cell(workbook::CellAddress address, const CellEdit& edit,
                                          const PatchTag& tag);
    WriteResult<void> write_new_cell(workbook::CellAddress address, const CellEdit& edit,
                                     std::string_view row_name,
                                     std::optional<std::string_view> source_cm = std::nullopt);
    WriteResult<void> write_pending_cells(RowState& row, std::uint32_t bound);
    WriteResult<void> write_pending_rows(std::uint32_t after, std::uint32_t bound,
                                         std::string_view sheet_data_name);
    WriteResult<void> rewrite_dimension(const PatchTag& tag);
    WriteResult<void> check_alternate(const PatchTag& tag, std::string_view local);

    XmlPatchFrame& frame_;
    const CellEditMap& edits_;
    const std::optional<workbook::CellRange>& used_range_;
    std::string_view part_;
    std::string& out() { return frame_.output(); }

    // Set by a worksheet element at level 1. The dimension and sheetData branches require it, so
    // the same names under another root are copied untouched.
    bool root_ = false;
    // Stays true after the table has closed, since the end of input uses it to tell whether a
    // table was seen; inside_sheet_data_ is the one that is cleared.
    bool sheet_data_ = false;
    bool inside_sheet_data_ = false;
    std::uint64_t alternate_level_ = 0;  // of the mc:AlternateContent being copied, else 0
    // Source spelling of the table element, from which inserted rows derive their prefix.
    std::string sheet_data_name_;
    // Number of the latest source row, 0 before the first. Inserted rows do not change it: they
    // are written either just before a larger source row takes its place or at the end of the
    // table.
    std::uint32_t last_row_ = 0;
    // Present only between the tags of a non-empty source row. Cells are patched only while it is
    // set.
    std::optional<RowState> open_row_;
    // Addresses of edits that were applied, including removals and style changes, which add no new
    // element of their own.
    std::set<CellAddress> written_;
};

// Hands each event to a handler that either copies it or writes its replacement. The first failure
// ends the run, so no partly patched part is returned.
WriteResult<std::string> CellPatch::run() {
    for (;;) {
        GRIDMINT_TRY_BIND(event, frame_.next());
        WriteResult<void> handled;
        switch (event->kind) {
            case XmlEventKind::Eof:
                if (!sheet_data_)
                    return std::unexpected(
                        invalid_xml_error(part_, "worksheet does not contain sheetData"));
                // Removals and style-only edits need a cell in the source, because the pending
                // writers pass over them. Removing B2 when row 2 holds only A2 therefore ends here
                // with an error instead of being dropped silently.
                for (const auto& entry : edits_)
                    if (!written_.contains(entry.first))
                        return std::unexpected(invalid_xml_error(
                            part_, "worksheet does not contain the declared edit target"));
                return frame_.finish();
            case XmlEventKind::StartElement:
                handled = on_start(*event);
                break;
            case XmlEventKind::EmptyElement:
                handled = on_empty(*event);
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

// Cells inside an mc:AlternateContent are read from one branch only: the alternatives are
// copied as they are, and an edit of a cell or row one of them holds is refused, since it
// could not tell which branch's cell it replaces.
constexpr std::string_view kAlternateCells =
    "worksheet cell table holds markup-compatibility alternatives";

// Returns success for any element other than a cell or row. Those two must state a readable
// position, since without one it cannot be known whether an edit touches them.
WriteResult<void> CellPatch::check_alternate(const PatchTag& tag, std::string_view local) {
    auto refused = [&] { return std::unexpected(invalid_xml_error(part_, kAlternateCells)); };
    if (local == "c") {
        GRIDMINT_TRY_BIND(r, find_attribute(tag, "r", part_));
        if (!*r) return refused();
        GRIDMINT_TRY_BIND(text, decoded_attribute_value(**r, part_));
        auto address = CellAddress::parse_a1(*text);
        if (!address || edits_.contains(*address)) return refused();
    } else if (local == "row") {
        GRIDMINT_TRY_BIND(r, find_attribute(tag, "r", part_));
        if (!*r) return refused();
        GRIDMINT_TRY_BIND(text, decoded_attribute_value(**r, part_));
        auto row = parse_u32_text(*text, part_);
        // The range test has to come before CellAddress::create, whose result is unwrapped without
        // a check.
        if (!row || *row == 0 || *row > MAX_ROW) return refused();
        // Finds the first edit at or after column 1 of the row. With row 7, an edit at C7 is found
        // and refused; if the next edit is A8, its row differs and the alternative may be copied.
        auto first = edits_.lower_bound(CellAddress::create(*row, 1).value());
        if (first != edits_.end() && first->first.row() == *row) return refused();
    }
    return {};
}

// Branches that return a helper's result leave the tag to that helper; the others fall through to
// the copy at the end. Levels count from 1 at the root, so rows are expected at 3 and cells at 4.
WriteResult<void> CellPatch::on_start(const XmlEvent& event) {
    const std::uint64_t level = frame_.level();
    const std::string_view local = local_name(event.name);
    const PatchTag tag = frame_.tag(event);
    if (alternate_level_ != 0 || (inside_sheet_data_ && local == "AlternateContent")) {
        // Only the outermost AlternateContent sets the level. A nested one leaves it alone, so its
        // end tag cannot finish the copying early.
        if (alternate_level_ == 0) alternate_level_ = level;
        if (auto checked = check_alternate(tag, local); !checked) return checked;
        frame_.write(event);
        return {};
    }
    if (level == 1 && local == "worksheet") {
        root_ = true;
    } else if (level == 2 && root_ && local == "dimension") {
        return rewrite_dimension(tag);
    } else if (level == 2 && root_ && local == "sheetData") {
        sheet_data_ = true;
        inside_sheet_data_ = true;
        sheet_data_name_.assign(event.name);
    } else if (level == 3 && sheet_data_ && local == "row") {
        return source_row(tag, false);
    } else if (level == 4 && open_row_ && local == "c") {
        return source_cell(tag);
    }
    frame_.write(event);
    return {};
}

WriteResult<void> CellPatch::on_empty(const XmlEvent& event) {
    const std::uint64_t level = frame_.level();
    const std::string_view local = local_name(event.name);
    const PatchTag tag = frame_.tag(event);
    if (alternate_level_ != 0) {
        if (auto checked = check_alternate(tag, local); !checked) return checked;
        frame_.write(event);
        return {};
    }
    if (level == 2 && root_ && local == "dimension") return rewrite_dimension(tag);
    if (level == 2 && root_ && local == "sheetData" && !sheet_data_) {
        // An empty cell table that receives cells is expanded into a start tag, the new
        // rows and an end tag; one that receives none stays as it was.
        sheet_data_ = true;
        sheet_data_name_.assign(event.name);
        // The start tag is written on trial. If the output has not grown past `body` afterwards,
        // no row was added, and cutting back to `mark` allows the original empty element to be
        // written instead.
        const std::size_t mark = out().size();
        out() += '<';
        out() += event.name;
        out() += event.content;
        out() += '>';
        const std::size_t body = out().size();
        // No source row can have been read yet, so last_row_ is 0 and every row from 1 on is
        // considered.
        if (auto rows = write_pending_rows(last_row_, kNoBound, sheet_data_name_); !rows)
            return rows;
        if (out().size() == body) {
            out().resize(mark);
            frame_.write(event);
            return {};
        }
        return write_end_tag(out(), sheet_data_name_, part_);
    }
    if (level == 3 && sheet_data_ && local == "row") return source_row(tag, true);
    if (level == 4 && open_row_ && local == "c") return source_cell(tag);
    frame_.write(event);
    return {};
}

// End tags are the last chance to add content to their element, so pending cells or rows go out
// before the tag is copied.
WriteResult<void> CellPatch::on_end(const XmlEvent& event) {
    const std::uint64_t level = frame_.level();
    const std::string_view local = local_name(event.name);
    if (alternate_level_ != 0) {
        // End tags deeper than the recorded level belong to the alternatives' own content and are
        // copied without ending the mode.
        if (level == alternate_level_) alternate_level_ = 0;
        frame_.write(event);
        return {};
    }
    if (open_row_ && level == 3 && local == "row") {
        // Adds the cells to the right of the last source cell.
        if (auto cells = write_pending_cells(*open_row_, kNoBound); !cells) return cells;
        frame_.write(event);
        open_row_.reset();
        return {};
    }
    if (sheet_data_ && level == 2 && local == "sheetData") {
        inside_sheet_data_ = false;
        // Adds the rows below the last source row. With source rows 1 and 4 and new cells in rows
        // 2 and 9, row 2 was written when row 4 was read, and row 9 is written here.
        if (auto rows = write_pending_rows(last_row_, kNoBound, sheet_data_name_); !rows)
            return rows;
    }
    frame_.write(event);
    return {};
}

// Rows must strictly ascend, because edits are merged by comparing each row number with the one
// before; a repeated or smaller number is an error.
WriteResult<void> CellPatch::source_row(const PatchTag& tag, bool empty) {
    GRIDMINT_TRY_BIND(row, required_u32_attribute(tag, "r", part_, kColumnOrder));
    if (*row <= last_row_) return std::unexpected(invalid_xml_error(part_, kRowOrder));
    // Both limits are exclusive: after row 4, a source row 9 lets in new rows 5 to 8. This must
    // run before last_row_ moves on and before the row's own tag is written.
    if (auto rows = write_pending_rows(last_row_, *row, sheet_data_name_); !rows) return rows;
    last_row_ = *row;
    if (!empty) {
        // The row stays open so that its cells can be merged as they arrive; its end tag closes
        // it.
        open_row_ = RowState{std::string(tag.name), *row, 0};
        out() += tag.raw;
        return {};
    }
    // An empty row that receives cells is expanded; otherwise it keeps its bytes.
    const std::size_t mark = out().size();
    out() += tag.raw.substr(0, tag.raw.size() - 2);  // "<row ...", without "/>"
    out() += '>';
    const std::size_t body = out().size();
    // A local state is enough here, as an empty row has no source cells and no end event to come.
    RowState state{std::string(tag.name), *row, 0};
    if (auto cells = write_pending_cells(state, kNoBound); !cells) return cells;
    if (out().size() == body) {
        out().resize(mark);
        out() += tag.raw;
        return {};
    }
    return write_end_tag(out(), tag.name, part_);
}

// Requires an open row. The cell must name that row and lie to the right of everything handled so
// far: in row 5 after C5, both a second C5 and a D6 are refused.
WriteResult<void> CellPatch::source_cell(const PatchTag& tag) {
    GRIDMINT_TRY_BIND(address, required_cell_reference(tag, part_));
    RowState& row = *open_row_;
    if (address->row() != row.row || address->column() <= row.last_column)
        return std::unexpected(invalid_xml_error(part_, kColumnOrder));
    // New cells to the left go first. With last_column 1 and a source cell D5, columns 2 and 3 are
    // considered; an edit of D5 itself is left to the lookup below.
    if (auto cells = write_pending_cells(row, address->column()); !cells) return cells;
    row.last_column = address->column();
    const auto edit = edits_.find(*address);
    if (edit == edits_.end()) {
        out() += tag.raw;
        return {};
    }
    if (!written_.insert(*address).second)
        return std::unexpected(invalid_xml_error(part_, kColumnOrder));
    if (auto patched = patch_existing_cell(edit->first, edit->second, tag); !patched)
        return patched;
    // A style-only edit replaces just the start tag, so the source's value, formula and end tag
    // must still stream through. A removed or regenerated cell has its remaining source content
    // skipped, or the old children would follow the new cell. An empty tag has nothing to skip.
    const bool style_only =
        edit->second.action == CellEditAction::Write && !edit->second.regenerate;
    if (!tag.empty && !style_only) frame_.skip_element();
    return {};
}

// Writes nothing for a removal, a whole new element for a regenerated cell, and otherwise only the
// start tag with another style. Dropping or keeping the cell's content is up to source_cell.
WriteResult<void> CellPatch::patch_existing_cell(workbook::CellAddress address,
                                                 const CellEdit& edit, const PatchTag& tag) {
    if (edit.action == CellEditAction::Remove) return {};
    if (edit.regenerate) {
        // A dynamic-array formula keeps the source cell's metadata reference: the save
        // writes such a formula back only where the source holds the same metadata, and
        // its index in the source's metadata part need not be the writer's own.
        std::optional<std::string_view> source_cm;
        if (edit.cell.content.is_formula() &&
            workbook::written_as_dynamic_array(edit.cell.content.as_formula().metadata())) {
            GRIDMINT_TRY_BIND(cm, find_attribute(tag, "cm", part_));
            if (*cm) source_cm = (*cm)->raw_value;
        }
        return write_new_cell(address, edit, open_row_->name, source_cm);
    }
    GRIDMINT_TRY_BIND(builder, TagBuilder::begin(out(), tag.name, part_));
    // The old `s` is left out so that the attribute cannot appear twice.
    if (auto copied = builder->copy_all_except(tag, {"s"}); !copied) return copied;
    // Style 0 is the default when `s` is absent, so it is not written.
    if (edit.style_index != 0) builder->add_number("s", edit.style_index);
    // Keeps the source form: a tag that was not empty stays open for the content copied after it.
    builder->close(tag.empty);
    return {};
}

// The cell XML writer's element, with the row's prefix given to every element name. The
// element is read back event by event, which checks it and names each element without
// touching attributes or text; `source_cm` replaces the writer's `cm` value.
WriteResult<void> CellPatch::write_new_cell(workbook::CellAddress address, const CellEdit& edit,
                                            std::string_view row_name,
                                            std::optional<std::string_view> source_cm) {
    // Built apart from the output because the cell writer's names have no prefix yet.
    std::string element;
    const workbook::CellPhonetics* phonetics = edit.phonetic ? &*edit.phonetic : nullptr;
    if (auto written = append_cell_xml(element, address.row(), address.column(), edit.cell,
                                       edit.style_index, nullptr, phonetics);
        !written)
        return written;
    // The prefix keeps its colon: "x:row" gives "x:", and "row" gives an empty prefix.
    const auto colon = row_name.rfind(':');
    const std::string_view prefix =
        colon == std::string_view::npos ? std::string_view() : row_name.substr(0, colon + 1);
    // A value taken from the source cell wins; the edit's own metadata index is used only without
    // one.
    if (!source_cm && edit.cell_metadata) source_cm = *edit.cell_metadata;
    std::string& output = out();
    package::XmlPullParser reader(element);
    bool first = true;
    for (;;) {
        auto event = reader.next();
        if (!event) return std::unexpected(invalid_xml_cause(part_, event.error()));
        if (event->kind == XmlEventKind::Eof) break;
        switch (event->kind) {
            case XmlEventKind::StartElement:
            case XmlEventKind::EmptyElement:
                // Only the outer cell element is rebuilt for `cm`. The value is swapped where the
                // writer put that attribute; if there is none, none is added.
                if (first && source_cm) {
                    GRIDMINT_TRY_BIND(
                        tag, TagBuilder::begin(
                                 output, std::string(prefix) + std::string(event->name), part_));
                    for (const XmlAttribute& attribute : reader.attributes())
                        tag->copy(attribute.name == "cm" ? XmlAttribute{attribute.name, *source_cm}
                                                         : attribute);
                    tag->close(event->kind == XmlEventKind::EmptyElement);
                } else {
                    output += '<';
                    output += prefix;
                    output += event->name;
                    output += event->content;
                    output += event->kind == XmlEventKind::EmptyElement ? "/>" : ">";
                }
                first = false;
                break;
            case XmlEventKind::EndElement:
                output += "</";
                output += prefix;
                output += event->name;
                output += '>';
                break;
            default:
                output += event->raw;
                break;
        }
    }
    // Input that ends with an element still open is reported as an unexpected end at the element's
    // full length.
    if (reader.depth() != 0)
        return std::unexpected(invalid_xml_cause(
            part_, package::XmlError{package::XmlErrorCode::UnexpectedEof, element.size()}));
    return {};
}

// Writes the new cells strictly between row.last_column and `bound`, then advances last_column
// past each one.
WriteResult<void> CellPatch::write_pending_cells(RowState& row, std::uint32_t bound) {
    // The largest value is kept as it is, since adding 1 would wrap to 0 and restart at the row's
    // beginning.
    const std::uint32_t first = row.last_column == kNoBound ? kNoBound : row.last_column + 1;
    // A bound of 0 gives 0 rather than wrapping, and the next test then finds an empty range.
    const std::uint32_t last = std::min<std::uint32_t>(bound == 0 ? 0 : bound - 1, MAX_COLUMN);
    if (first > last || row.row > MAX_ROW || row.row == 0) return {};
    const CellAddress from = CellAddress::create(row.row, first).value();
    const CellAddress to = CellAddress::create(row.row, last).value();
    // Relies on the map being ordered by row and then column, so a row's edits are adjacent and
    // come out left to right.
    for (auto it = edits_.lower_bound(from); it != edits_.end() && it->first <= to; ++it) {
        const CellEdit& edit = it->second;
        // A removal or style change cannot create a cell. It is passed over without being
        // recorded, which makes the check at the end of input fail.
        if (edit.action != CellEditAction::Write || !edit.regenerate) continue;
        if (auto written = write_new_cell(it->first, edit, row.name); !written) return written;
        written_.insert(it->first);
        row.last_column = it->first.column();
    }
    return {};
}

// Writes whole rows for edits strictly between `after` and `bound`, visiting only rows that have
// edits. With edits at B2, D2 and A5, after 1 and bound 5, it writes row 2 with both cells, then
// finds A5 beyond row 4 and stops.
WriteResult<void> CellPatch::write_pending_rows(std::uint32_t after, std::uint32_t bound,
                                                std::string_view sheet_data_name) {
    const std::uint32_t first = after == kNoBound ? kNoBound : after + 1;
    const std::uint32_t last = std::min<std::uint32_t>(bound == 0 ? 0 : bound - 1, MAX_ROW);
    if (first > last) return {};
    // A table named "x:sheetData" gives rows named "x:row", which keeps them in the table's
    // namespace.
    const std::string row_name = name_with_same_prefix(sheet_data_name, "row");
    auto it = edits_.lower_bound(CellAddress::create(first, 1).value());
    while (it != edits_.end() && it->first.row() <= last) {
        const std::uint32_t row = it->first.row();
        GRIDMINT_TRY_BIND(builder, TagBuilder::begin(out(), row_name, part_));
        builder->add_number("r", row);
        builder->close_start();
        RowState state{row_name, row, 0};
        // If all of the row's edits are removals or style changes, the row stays empty, but the
        // run then fails on those unapplied edits.
        if (auto cells = write_pending_cells(state, kNoBound); !cells) return cells;
        if (auto end = write_end_tag(out(), row_name, part_); !end) return end;
        // The next lookup would build an address past the last row, where create has no value to
        // unwrap.
        if (row == MAX_ROW) break;
        it = edits_.lower_bound(CellAddress::create(row + 1, 1).value());
    }
    return {};
}

// Only an existing dimension element is updated; a worksheet without one gets none. A sheet with
// no used range is given "A1", and the other attributes are kept.
WriteResult<void> CellPatch::rewrite_dimension(const PatchTag& tag) {
    GRIDMINT_TRY_BIND(builder, TagBuilder::begin(out(), tag.name, part_));
    if (auto copied = builder->copy_all_except(tag, {"ref"}); !copied) return copied;
    builder->add_plain("ref", used_range_ ? range_reference_text(*used_range_) : std::string("A1"));
    builder->close(tag.empty);
    return {};
}

}  // namespace

// A one-cell range is written as a single reference: B2 to B2 gives "B2", while B2 to D9 gives
// "B2:D9".
std::string range_reference_text(const workbook::CellRange& range) {
    std::string text = range.start().to_a1();
    if (range.end() != range.start()) {
        text += ':';
        range.end().append_a1(text);
    }
    return text;
}

// Maps each requested cell found in the source to its style index. A cell the source lacks gets no
// entry, which keeps it distinct from a cell with style 0.
WriteResult<EditedCellStyles> scan_edited_cell_styles(std::string_view source,
                                                      std::string_view part_name,
                                                      const std::set<workbook::CellAddress>& cells,
                                                      const XlsxWriteLimits& limits) {
    // This pass writes nothing and applies no depth limit.
    PatchLimits scan_limits{limits.max_rewritten_xml_bytes,
                            std::numeric_limits<std::uint64_t>::max()};
    GRIDMINT_TRY_BIND(frame, XmlPatchFrame::open(source, part_name, scan_limits));
    EditedCellStyles styles;
    for (;;) {
        GRIDMINT_TRY_BIND(event, frame->next());
        if (event->kind == XmlEventKind::Eof) return styles;
        if ((event->kind != XmlEventKind::StartElement &&
             event->kind != XmlEventKind::EmptyElement) ||
            local_name(event->name) != "c")
            continue;
        const PatchTag tag = frame->tag(*event);
        // The reference is read before the filter, so an unreadable `r` on any cell fails the
        // scan, even on one that was not requested.
        GRIDMINT_TRY_BIND(address, required_cell_reference(tag, part_name));
        if (!cells.contains(*address)) continue;
        GRIDMINT_TRY_BIND(style, find_attribute(tag, "s", part_name));
        // Remains 0, the default style, when the cell has no `s`.
        std::uint64_t index = 0;
        if (*style) {
            GRIDMINT_TRY_BIND(text, decoded_attribute_value(**style, part_name));
            GRIDMINT_TRY_BIND(number, parse_u32_text(*text, part_name));
            index = *number;
        }
        // If an address occurs more than once, the later cell's style replaces the earlier one.
        styles.insert_or_assign(*address, index);
    }
}

// The edits and the used range are held by reference during the call, and any error from opening
// the frame is returned before patching starts.
WriteResult<std::string> patch_worksheet_cells(std::string_view source, std::string_view part_name,
                                               const CellEditMap& edits,
                                               const std::optional<workbook::CellRange>& used_range,
                                               const XlsxWriteLimits& limits) {
    GRIDMINT_TRY_BIND(frame, XmlPatchFrame::open(source, part_name, PatchLimits::from(limits)));
    frame->output().reserve(source.size());  // worksheets are large and change little
    return CellPatch(*frame, edits, used_range).run();
}

// Pairs the text of a formula's cached result with its cell type code. No value gives an empty
// optional, whereas a blank value is an error, so callers can tell "nothing cached" from "cannot
// be cached".
WriteResult<std::optional<CachedValueText>> cached_value_text(
    const std::optional<workbook::CellValue>& value, std::string_view part_name) {
    using Kind = workbook::CellValue::Kind;
    if (!value) return std::optional<CachedValueText>();
    switch (value->kind()) {
        case Kind::Blank:
            return std::unexpected(
                XlsxWriteError(XlsxWriteErrorKind::UnsupportedResultMaterialization)
                    .with_detail("blank calculation results have no XLSX cache representation")
                    .with_source_id(part_name));
        case Kind::Number:
            return CachedValueText{cell_number_text(value->as_number()), "n"};
        case Kind::Text:
            // The "str" type holds a formula's string in place, unlike "s", whose value is an
            // index into the shared strings.
            return CachedValueText{value->as_text(), "str"};
        case Kind::Logical:
            // Logical results are stored as digits, so TRUE becomes "1" with type "b".
            return CachedValueText{value->as_logical() ? "1" : "0", "b"};
        case Kind::Error:
            return CachedValueText{std::string(workbook::error_literal(value->as_error())), "e"};
    }
    return std::optional<CachedValueText>();
}

}  // namespace gridmint::xlsx::write
