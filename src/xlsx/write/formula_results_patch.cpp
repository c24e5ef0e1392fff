/*
 * Rewrites one worksheet's XML in a single forward pass so that chosen cells carry calculated
 * results; other content is copied event by event, apart from formula elements rewritten for
 * shared runs. sheet_materialization_targets picks the cells of one sheet, and
 * materialize_formula_results checks them and starts ResultPatch. Its run() hands each event to
 * outside(), or to inside_target() between the start and end tags of a target cell. Targets absent
 * from the source are inserted as the pass goes by their place, except formula cells, whose
 * absence is an error. This relies on ascending rows and columns, and on one flag per target
 * recording that it was handled.
 */
#include "xlsx/write/formula_results_patch.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/propagate.hpp"
#include "xlsx/write/cell_fragments.hpp"
#include "xlsx/write/cell_xml.hpp"
#include "xlsx/write/worksheet_cell_patch.hpp"
#include "xlsx/write/xml_escape.hpp"
#include "xlsx/write/xml_patch_frame.hpp"

namespace gridmint::xlsx::write {

namespace {

using workbook::CellAddress;
using workbook::MAX_COLUMN;
using workbook::MAX_ROW;

// Stands for "up to the end of the row or sheet" when passed as an exclusive bound; the writers
// clamp it to MAX_COLUMN or MAX_ROW.
constexpr std::uint32_t kNoBound = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kMissingFormula =
    "worksheet does not contain the formula cell selected for materialization";
constexpr std::string_view kNoFormulaElement =
    "materialization target does not contain a formula element";

// The word for a cell's t attribute, which has to agree with the text write_value puts in v: a
// logical true gives t="b" with 1. Text is "str", a literal string in v, since "s" would make v an
// index into the shared strings. No value gives no word, so the attribute is left out.
std::optional<std::string_view> type_word(const std::optional<workbook::CellValue>& value) {
    using Kind = workbook::CellValue::Kind;
    if (!value) return std::nullopt;
    switch (value->kind()) {
        case Kind::Number:
            return "n";
        case Kind::Text:
            return "str";
        case Kind::Logical:
            return "b";
        case Kind::Error:
            return "e";
        case Kind::Blank:
            break;  // refused before the pass
    }
    return std::nullopt;
}

// The source row being read. A direct child sits at level + 1, and the end tag comes back at
// level. last_column is the highest column read or inserted so far, 0 before the first cell, and
// the next source cell must lie beyond it.
struct OpenRow {
    std::string name;
    std::uint64_t level = 0;
    std::uint32_t row = 0;
    std::uint32_t last_column = 0;
};

// The target cell whose children are being read. value_written means the place for v has been
// dealt with; it is set even when the target has no value and write_value adds nothing, so that no
// later child triggers a second attempt.
struct TargetCell {
    const MaterializationTarget* target = nullptr;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    std::uint64_t level = 0;
    bool formula_seen = false;
    bool value_written = false;
};

// Serves one pass only: the flags, positions and open elements describe how far the frame has been
// read and are not reset.
class ResultPatch {
public:
    // Entries point into targets, and shared is kept as a pointer, so both must outlive this
    // object. The cursor exists exactly when shared is not null, which write_shared_formula relies
    // on when it dereferences it.
    ResultPatch(XmlPatchFrame& frame, const MaterializationTargets& targets,
                const SharedFormulaSheet* shared)
        : frame_(frame), part_(frame.part_name()), shared_(shared) {
        if (shared_) shared_cells_.emplace(shared_->sheet);
        entries_.reserve(targets.size());
        for (const auto& [address, target] : targets)
            entries_.push_back(Entry{address, &target, false});
    }

    WriteResult<std::string> run();

private:
    WriteResult<void> outside(const XmlEvent& event);
    WriteResult<void> inside_target(const XmlEvent& event);
    WriteResult<std::uint32_t> read_row(const PatchTag& tag);
    WriteResult<const MaterializationTarget*> read_cell(const PatchTag& tag);
    WriteResult<bool> write_shared_formula(const XmlEvent& event, const TargetCell& cell);
    WriteResult<void> write_value(const MaterializationTarget& target, std::string_view beside);
    WriteResult<void> write_typed_start_tag(const PatchTag& tag,
                                            const MaterializationTarget& target);
    WriteResult<void> write_member_cell(CellAddress address, const MaterializationTarget& target,
                                        std::string_view row_name);
    WriteResult<void> write_missing_cells(OpenRow& row, std::uint32_t bound);
    WriteResult<void> write_missing_rows(std::uint32_t after, std::uint32_t bound);
    WriteResult<std::string> required_reference(const PatchTag& tag);
    // Tests the namespace as well as the local name, so that an element called c or row from an
    // extension namespace is copied and not taken for a cell or row.
    bool is(const XmlEvent& event, std::string_view local) const {
        return local_name(event.name) == local && frame_.in_main_namespace(event.name);
    }

    XmlPatchFrame& frame_;
    // The targets in map order with their materialized flags: one array instead of a set
    // node per cell, searched by position.
    struct Entry {
        CellAddress address;
        const MaterializationTarget* target;
        bool materialized;
    };
    std::vector<Entry> entries_;
    // Index of the first entry at or after the address, or entries_.size() when there is none, so
    // callers must test it before indexing. With targets A1, C1 and B2, looking up B1 gives 1, the
    // entry for C1.
    std::size_t lower(CellAddress address) const {
        return static_cast<std::size_t>(std::lower_bound(entries_.begin(), entries_.end(), address,
                                                         [](const Entry& entry, CellAddress key) {
                                                             return entry.address < key;
                                                         }) -
                                        entries_.begin());
    }
    std::string_view part_;
    const SharedFormulaSheet* shared_;
    std::optional<workbook::Sheet::CellCursor> shared_cells_;  // cells come in row-major order
    std::uint32_t cell_row_ = 0;  // of the last cell read_cell looked at
    std::uint32_t cell_column_ = 0;
    std::string& out() { return frame_.output(); }

    bool sheet_data_seen_ = false;
    // Supplies the prefix for rows that have to be created, so that they match the sheetData
    // element around them.
    std::string sheet_data_name_;
    std::uint64_t sheet_data_level_ = 0;
    // Number of the last source row read, 0 before the first. Targets in rows up to this one have
    // been settled, or belong to the row still open.
    std::uint32_t last_row_ = 0;
    std::optional<OpenRow> open_row_;
    // Set from the start tag of a target cell to its end tag; run() chooses the handler by it.
    std::optional<TargetCell> cell_;
};

WriteResult<std::string> ResultPatch::run() {
    for (;;) {
        GRIDMINT_TRY_BIND(event, frame_.next());
        if (event->kind == XmlEventKind::Eof) break;
        GRIDMINT_TRY_BIND(handled, cell_ ? inside_target(*event) : outside(*event));
    }
    if (!sheet_data_seen_)
        return std::unexpected(invalid_xml_error(part_, "worksheet does not contain sheetData"));
    // Success requires each target to have been written. Most omissions fail earlier, in the
    // functions that fill gaps; this catches a target that no step of the pass reached.
    for (const Entry& entry : entries_) {
        if (entry.materialized) continue;
        return std::unexpected(invalid_xml_value_error(part_,
                                                       entry.target->is_formula_cell
                                                           ? kMissingFormula
                                                           : "worksheet does not contain sheetData",
                                                       entry.address.to_a1()));
    }
    return frame_.finish();
}

WriteResult<void> ResultPatch::outside(const XmlEvent& event) {
    const std::uint64_t level = frame_.level();
    switch (event.kind) {
        case XmlEventKind::StartElement:
            // Only the first sheetData counts. Rows are then recognised by being exactly one level
            // below it.
            if (!sheet_data_seen_ && is(event, "sheetData")) {
                sheet_data_seen_ = true;
                sheet_data_name_.assign(event.name);
                sheet_data_level_ = level;
            } else if (sheet_data_seen_ && level == sheet_data_level_ + 1 && is(event, "row")) {
                // read_row comes before the row's own start tag is copied, because it may first
                // write whole rows that belong in front. It compares against the old last_row_, so
                // that is updated only afterwards.
                GRIDMINT_TRY_BIND(row, read_row(frame_.tag(event)));
                open_row_ = OpenRow{std::string(event.name), level, *row, 0};
                last_row_ = *row;
            } else if (open_row_ && level == open_row_->level + 1 && is(event, "c")) {
                const PatchTag tag = frame_.tag(event);
                GRIDMINT_TRY_BIND(target, read_cell(tag));
                // Returning here keeps the source's start tag from also being copied below; the
                // retyped one replaces it. Cells that are no target fall through and are copied
                // unchanged.
                if (*target) {
                    cell_ = TargetCell{*target, cell_row_, cell_column_, level, false, false};
                    return write_typed_start_tag(tag, **target);
                }
            }
            break;
        case XmlEventKind::EmptyElement:
            if (sheet_data_seen_ && level == sheet_data_level_ + 1 && is(event, "row")) {
                const PatchTag tag = frame_.tag(event);
                GRIDMINT_TRY_BIND(row, read_row(tag));
                // Taken after read_row, so that rows inserted in front of this one survive when
                // the output is cut back to the mark.
                last_row_ = *row;
                // Expanded only when a member of this row is still to be written.
                const std::size_t mark = out().size();
                out() += '<';
                out() += event.name;
                out() += event.content;
                out() += '>';
                const std::size_t body = out().size();
                OpenRow state{std::string(event.name), level, *row, 0};
                if (auto cells = write_missing_cells(state, kNoBound); !cells) return cells;
                // Nothing was inserted, so the trial start tag is dropped and the source's empty
                // element is copied instead. Otherwise an empty row 4 with a target in B4 becomes
                // a start tag, the B4 cell and an end tag, and the return avoids copying the event
                // as well.
                if (out().size() == body) {
                    out().resize(mark);
                    break;
                }
                return write_end_tag(out(), event.name, part_);
            }
            if (open_row_ && level == open_row_->level + 1 && is(event, "c")) {
                const PatchTag tag = frame_.tag(event);
                GRIDMINT_TRY_BIND(target, read_cell(tag));
                if (*target) {
                    // An empty cell element has no f child, so a formula target cannot be
                    // satisfied here. A plain target is opened up to hold its value.
                    if ((*target)->is_formula_cell)
                        return std::unexpected(invalid_xml_error(part_, kNoFormulaElement));
                    if (auto start = write_typed_start_tag(tag, **target); !start) return start;
                    if (auto value = write_value(**target, event.name); !value) return value;
                    return write_end_tag(out(), event.name, part_);
                }
            }
            break;
        case XmlEventKind::EndElement:
            if (open_row_ && level == open_row_->level && local_name(event.name) == "row") {
                // Remaining targets of the row must go out before its end tag is copied. Those of
                // later rows are likewise written before the end tag of sheetData.
                if (auto cells = write_missing_cells(*open_row_, kNoBound); !cells) return cells;
                open_row_.reset();
            } else if (sheet_data_seen_ && level == sheet_data_level_ &&
                       local_name(event.name) == "sheetData") {
                if (auto rows = write_missing_rows(last_row_, kNoBound); !rows) return rows;
            }
            break;
        default:
            break;
    }
    frame_.write(event);
    return {};
}

WriteResult<void> ResultPatch::inside_target(const XmlEvent& event) {
    TargetCell& cell = *cell_;
    const std::uint64_t level = frame_.level();
    // Only direct children of the cell are interpreted; deeper elements, such as those inside
    // extLst, are copied as they are.
    const bool child = level == cell.level + 1;
    switch (event.kind) {
        case XmlEventKind::StartElement:
        case XmlEventKind::EmptyElement: {
            if (!child) break;
            const bool empty = event.kind == XmlEventKind::EmptyElement;
            if (is(event, "f")) {
                cell.formula_seen = true;
                // When a shared formula element has been written in place of this one, the rest of
                // the source element must be skipped, or its text would follow the new element.
                // The value then goes directly after it, since the end tag of f will not reach the
                // case below.
                GRIDMINT_TRY_BIND(replaced, write_shared_formula(event, cell));
                if (*replaced) {
                    if (!empty) frame_.skip_element();
                    if (cell.value_written) return {};
                    cell.value_written = true;
                    return write_value(*cell.target, event.name);
                }
                // A non-empty f is copied through to its end tag, and the value is written there.
                // An empty one has no end tag event, so its value is written at once.
                if (!empty) break;
                frame_.write(event);
                if (cell.value_written) return {};
                cell.value_written = true;
                return write_value(*cell.target, event.name);
            }
            if (is(event, "v") || is(event, "is")) {
                // The old cached value, and an inline string that the new type makes stale.
                if (!empty) frame_.skip_element();
                return {};
            }
            if (is(event, "extLst") && !cell.value_written) {
                // The value keeps the schema's child order: f, v, is, extLst.
                cell.value_written = true;
                if (auto value = write_value(*cell.target, event.name); !value) return value;
            }
            break;
        }
        case XmlEventKind::EndElement:
            if (child && local_name(event.name) == "f") {
                frame_.write(event);
                if (cell.value_written) return {};
                cell.value_written = true;
                return write_value(*cell.target, event.name);
            }
            if (level == cell.level && local_name(event.name) == "c") {
                // Checked only at the end tag, once all children have been seen. It refuses to
                // turn a source cell without a formula into a bare constant.
                if (cell.target->is_formula_cell && !cell.formula_seen)
                    return std::unexpected(invalid_xml_error(part_, kNoFormulaElement));
                // Reached by cells with neither f nor extLst, such as a plain member of an array
                // result.
                if (!cell.value_written)
                    if (auto value = write_value(*cell.target, event.name); !value) return value;
                frame_.write(event);
                // Ends the life of the object that cell refers to, so nothing may use cell after
                // this. The next event goes to outside() again.
                cell_.reset();
                return {};
            }
            break;
        default:
            break;
    }
    frame_.write(event);
    return {};
}

// The file format lets r be omitted and the position implied, but this pass demands it on rows and
// cells, because targets are matched by address.
WriteResult<std::string> ResultPatch::required_reference(const PatchTag& tag) {
    GRIDMINT_TRY_BIND(found, find_attribute(tag, "r", part_));
    if (!*found) {
        std::string value = "r on <";
        value += tag.name;
        value += '>';
        return std::unexpected(invalid_xml_value_error(
            part_, "worksheet element does not declare a required attribute", value));
    }
    return decoded_attribute_value(**found, part_);
}

WriteResult<std::uint32_t> ResultPatch::read_row(const PatchTag& tag) {
    GRIDMINT_TRY_BIND(text, required_reference(tag));
    GRIDMINT_TRY_BIND(row, parse_u32_text(*text, part_));
    if (*row == 0 || *row > MAX_ROW)
        return std::unexpected(invalid_xml_value_error(
            part_, "worksheet row number is outside the supported range", std::to_string(*row)));
    // An equal number is refused too, so a repeated row is an error. Since last_row_ starts at 0,
    // row 1 is accepted first.
    if (*row <= last_row_)
        return std::unexpected(
            invalid_xml_error(part_, "worksheet rows are not in ascending order"));
    // Fills the gap before this row: after row 3, reading row 7 writes the pending targets of rows
    // 4 to 6.
    GRIDMINT_TRY(write_missing_rows(last_row_, *row));
    return *row;
}

// Returns null for a cell that is no target. Otherwise the entry is marked as handled at once,
// before its content is written, so the gap-filling functions will not insert it again.
WriteResult<const MaterializationTarget*> ResultPatch::read_cell(const PatchTag& tag) {
    GRIDMINT_TRY_BIND(text, required_reference(tag));
    auto address = CellAddress::parse_a1(*text);
    if (!address)
        return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::InvalidGeneratedXml)
                                   .with_detail(*text)
                                   .with_source_id(part_)
                                   .with_cause(std::move(address.error())));
    OpenRow& row = *open_row_;
    // The cell must name the row it stands in and move to the right: in row 4, B3 is refused, and
    // so is B4 after C4.
    if (address->row() != row.row || address->column() <= row.last_column)
        return std::unexpected(
            invalid_xml_error(part_, "worksheet cells are not in ascending column order"));
    // Pending targets to the left go out first, while last_column still marks the previous cell,
    // and before the caller writes this cell's start tag.
    GRIDMINT_TRY(write_missing_cells(row, address->column()));
    row.last_column = address->column();
    // The result carries only the target, so the caller takes the position for TargetCell from
    // these two fields.
    cell_row_ = address->row();
    cell_column_ = address->column();
    const std::size_t index = lower(*address);
    if (index == entries_.size() || entries_[index].address != *address) return nullptr;
    Entry& entry = entries_[index];
    if (entry.materialized)
        return std::unexpected(
            invalid_xml_error(part_, "worksheet contains a duplicate materialization target cell"));
    entry.materialized = true;
    return entry.target;
}

// The formula element of a member of a filled-down run, in place of the source's; false
// for a cell of no run.
WriteResult<bool> ResultPatch::write_shared_formula(const XmlEvent& event, const TargetCell& cell) {
    // Each early false leaves the source's own f element to be copied. That includes cells whose
    // record is missing, is no formula or has no formula text.
    if (!shared_ || shared_->runs.empty() || !cell.target->is_formula_cell) return false;
    const auto role = shared_->runs.role(cell.row, cell.column);
    if (!role) return false;
    // The cursor is asked for ascending addresses only, which the order checks in read_row and
    // read_cell guarantee.
    const workbook::CellRecord* record = shared_cells_->cell(cell.row, cell.column);
    if (!record || !record->content.is_formula()) return false;
    const workbook::FormulaCell& formula = record->content.as_formula();
    if (!formula.text()) return false;
    GRIDMINT_TRY(checked_utf8(event.name, part_));
    if (auto written = append_shared_formula_element(out(), event.name, *role, *formula.text(),
                                                     formula.always_calculate());
        !written)
        return std::unexpected(with_part_name(std::move(written.error()), part_));
    return true;
}

// The value element, named with the prefix of the element beside it, its text written
// straight into the output (the same text as cached_value_text, escaped).
WriteResult<void> ResultPatch::write_value(const MaterializationTarget& target,
                                           std::string_view beside) {
    using Kind = workbook::CellValue::Kind;
    // No value means no v element at all; together with the missing t attribute the cell is left
    // without a result.
    if (!target.value) return {};
    const workbook::CellValue& value = *target.value;
    // Keeps the prefix with its colon: beside x:f the element is x:v, beside f it is v.
    const auto colon = beside.rfind(':');
    const std::string_view prefix =
        colon == std::string_view::npos ? std::string_view() : beside.substr(0, colon + 1);
    // The prefix is appended as raw bytes, so it is checked before any of the element is written.
    GRIDMINT_TRY(checked_utf8(prefix, part_));
    std::string& o = out();
    o += '<';
    o += prefix;
    o += "v>";
    switch (value.kind()) {
        case Kind::Blank:
            return std::unexpected(cached_value_text(value, part_).error());
        case Kind::Number:
            append_cell_number_text(o, value.as_number());
            break;
        case Kind::Text:
            if (auto text = append_escaped_cell_text(o, value.as_text()); !text)
                return std::unexpected(with_part_name(std::move(text.error()), part_));
            break;
        case Kind::Logical:
            o += value.as_logical() ? '1' : '0';
            break;
        case Kind::Error:
            o += workbook::error_literal(value.as_error());
            break;
    }
    o += "</";
    o += prefix;
    o += "v>";
    return {};
}

WriteResult<void> ResultPatch::write_typed_start_tag(const PatchTag& tag,
                                                     const MaterializationTarget& target) {
    GRIDMINT_TRY_BIND(builder, TagBuilder::begin(out(), tag.name, part_));
    // Attributes other than t, such as the style s, are kept. The old t described the old value
    // and would make the new one be misread.
    if (auto copied = builder->copy_all_except(tag, {"t"}); !copied) return copied;
    if (auto word = type_word(target.value)) builder->add_plain("t", *word);
    builder->close_start();
    return {};
}

// Creates a cell the source does not have, with only its address, type and value; it gets no style
// attribute.
WriteResult<void> ResultPatch::write_member_cell(CellAddress address,
                                                 const MaterializationTarget& target,
                                                 std::string_view row_name) {
    const std::string name = name_with_same_prefix(row_name, "c");
    GRIDMINT_TRY_BIND(builder, TagBuilder::begin(out(), name, part_));
    builder->add_plain("r", address.to_a1());
    if (auto word = type_word(target.value)) builder->add_plain("t", *word);
    builder->close_start();
    if (auto value = write_value(target, row_name); !value) return value;
    return write_end_tag(out(), name, part_);
}

// Inserts the unwritten targets strictly between row.last_column and bound. With last_column 2 and
// bound 5, columns 3 and 4 are covered. A formula target in the gap is an error, because there is
// no source formula to keep.
WriteResult<void> ResultPatch::write_missing_cells(OpenRow& row, std::uint32_t bound) {
    const std::uint32_t first = row.last_column == kNoBound ? kNoBound : row.last_column + 1;
    // Zero is tested first because bound - 1 would wrap round to the largest value and open the
    // range to the whole row.
    const std::uint32_t last = std::min<std::uint32_t>(bound == 0 ? 0 : bound - 1, MAX_COLUMN);
    if (first > last) return {};
    const CellAddress to = CellAddress::create(row.row, last).value();
    for (std::size_t i = lower(CellAddress::create(row.row, first).value());
         i < entries_.size() && entries_[i].address <= to; ++i) {
        Entry& entry = entries_[i];
        if (entry.materialized) continue;
        if (entry.target->is_formula_cell)
            return std::unexpected(
                invalid_xml_value_error(part_, kMissingFormula, entry.address.to_a1()));
        if (auto written = write_member_cell(entry.address, *entry.target, row.name); !written)
            return written;
        entry.materialized = true;
        row.last_column = entry.address.column();
    }
    return {};
}

// Does for whole rows what write_missing_cells does within one: covers the rows strictly between
// after and bound, and refuses formula targets there.
WriteResult<void> ResultPatch::write_missing_rows(std::uint32_t after, std::uint32_t bound) {
    const std::uint32_t first = after == kNoBound ? kNoBound : after + 1;
    const std::uint32_t last = std::min<std::uint32_t>(bound == 0 ? 0 : bound - 1, MAX_ROW);
    if (first > last) return {};
    const std::string row_name = name_with_same_prefix(sheet_data_name_, "row");
    std::size_t i = lower(CellAddress::create(first, 1).value());
    while (i < entries_.size() && entries_[i].address.row() <= last) {
        const std::uint32_t row = entries_[i].address.row();
        bool opened = false;
        for (; i < entries_.size() && entries_[i].address.row() == row; ++i) {
            Entry& entry = entries_[i];
            if (entry.materialized) continue;
            if (entry.target->is_formula_cell)
                return std::unexpected(
                    invalid_xml_value_error(part_, kMissingFormula, entry.address.to_a1()));
            // The row is opened at its first unwritten target, so no empty row element is
            // produced, and its targets share one element.
            if (!opened) {
                GRIDMINT_TRY_BIND(builder, TagBuilder::begin(out(), row_name, part_));
                builder->add_number("r", row);
                builder->close_start();
                opened = true;
            }
            if (auto written = write_member_cell(entry.address, *entry.target, row_name); !written)
                return written;
            entry.materialized = true;
        }
        if (opened)
            if (auto end = write_end_tag(out(), row_name, part_); !end) return end;
    }
    return {};
}

}  // namespace

MaterializationTargets sheet_materialization_targets(const MaterializedMap& values,
                                                     std::uint32_t sheet_id) {
    MaterializationTargets targets;
    const SheetMaterialized sheet = sheet_materialized_values(values, sheet_id);
    for (auto it = sheet.first; it != sheet.last; ++it) {
        const auto& [key, materialized] = *it;
        // For a result spread over several cells, only the anchor holds the formula. Anchored at
        // B2 and covering B2 to B4, B2 must exist in the source with its f, while B3 and B4 are
        // plain values that may be inserted.
        const bool anchor = materialized.placement &&
                            materialized.placement->anchor.row == key.row &&
                            materialized.placement->anchor.column == key.column;
        const bool formula =
            materialized.origin == calculation::store::CellOrigin::DirectFormula || anchor;
        // The end hint makes insertion cheap when keys arrive in ascending order; the map stays
        // correct if they do not.
        targets.emplace_hint(targets.end(), CellAddress::create(key.row, key.column).value(),
                             MaterializationTarget{materialized.value, formula});
    }
    return targets;
}

WriteResult<std::string> materialize_formula_results(std::string_view source,
                                                     std::string_view part_name,
                                                     const MaterializationTargets& targets,
                                                     const XlsxWriteLimits& limits,
                                                     const SharedFormulaSheet* shared) {
    if (source.size() > limits.max_rewritten_xml_bytes)
        return std::unexpected(
            rewritten_size_error(part_name, source.size(), limits.max_rewritten_xml_bytes));
    // Blank has neither a type word nor a text, so it is refused before any output is made. This
    // differs from a target with no value, which is allowed and clears the old result.
    for (const auto& [address, target] : targets)
        if (target.value && target.value->is_blank())
            return std::unexpected(cached_value_text(target.value, part_name).error());
    GRIDMINT_TRY_BIND(frame, XmlPatchFrame::open(source, part_name, PatchLimits::from(limits)));
    frame->output().reserve(source.size());  // worksheets are large and change little
    return ResultPatch(*frame, targets, shared).run();
}

}  // namespace gridmint::xlsx::write
