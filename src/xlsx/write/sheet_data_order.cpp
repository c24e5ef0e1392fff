#include "xlsx/write/sheet_data_order.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "base/propagate.hpp"
#include "workbook/address.hpp"
#include "xlsx/write/xml_patch_frame.hpp"

namespace gridmint::xlsx::write {

namespace {

using workbook::CellAddress;

// One element inside a row, by its bytes in the source.
struct Span {
    std::uint32_t row = 0;
    std::uint32_t column = 0;  // 0 for a child that is no cell
    std::size_t begin = 0;
    std::size_t end = 0;
    // A cell without `r`: where its reference goes, just after its element name.
    std::size_t reference_at = 0;
};

// The first source row naming a row number, or taking it by its place.
struct RowTag {
    std::string_view name;
    std::string_view raw;
    bool empty = false;
    bool numbered = true;  // false: the tag has no `r`, which the rebuilt one gains
};

// `raw`, a start or empty-element tag named `name`, with ` r="value"` after its name.
std::string with_reference(std::string_view raw, std::string_view name, std::string_view value) {
    const std::size_t at = 1 + name.size();
    std::string out(raw.substr(0, at));
    out.append(" r=\"").append(value).append("\"");
    out.append(raw.substr(at));
    return out;
}

std::optional<std::uint32_t> valid_row_number(const PatchTag& tag, std::string_view part_name) {
    auto r = find_attribute(tag, "r", part_name);
    if (!r || !*r) return std::nullopt;
    auto text = decoded_attribute_value(**r, part_name);
    if (!text) return std::nullopt;
    auto row = parse_u32_text(*text, part_name);
    if (!row || *row < 1 || *row > workbook::MAX_ROW) return std::nullopt;
    return *row;
}

class SheetDataScan {
public:
    SheetDataScan(XmlPatchFrame& frame, std::string_view source) : frame_(frame), source_(source) {}

    WriteResult<std::optional<std::string>> run();

private:
    WriteResult<void> element(const XmlEvent& event, std::uint64_t level, bool empty);
    std::string rebuild() const;

    XmlPatchFrame& frame_;
    std::string_view source_;
    std::string_view part_ = frame_.part_name();

    bool root_ = false;
    bool in_sheet_data_ = false;
    bool sheet_data_done_ = false;
    std::string_view sheet_data_name_;
    std::size_t content_begin_ = 0;
    std::size_t content_end_ = 0;

    bool in_row_ = false;
    std::optional<std::uint32_t> row_;  // the open row's valid `r`, or the number it takes
    std::uint32_t last_row_ = 0;
    std::uint32_t last_column_ = 0;
    // Where a row or cell without `r` goes, as the reader places it: the row of the last
    // row or cell, and the column after the last cell of the open row.
    std::uint32_t implied_row_ = 0;
    std::optional<Span> open_child_;  // a row child whose end tag is still to come

    bool ordered_ = true;
    std::map<std::uint32_t, RowTag> rows_;
    std::vector<Span> children_;
};

WriteResult<std::optional<std::string>> SheetDataScan::run() {
    for (;;) {
        GRIDMINT_TRY_BIND(event, frame_.next());
        switch (event->kind) {
            case XmlEventKind::Eof:
                if (ordered_ || !sheet_data_done_) return std::optional<std::string>();
                return std::optional<std::string>(rebuild());
            case XmlEventKind::StartElement:
            case XmlEventKind::EmptyElement: {
                const bool empty = event->kind == XmlEventKind::EmptyElement;
                GRIDMINT_TRY(element(*event, frame_.level(), empty));
                break;
            }
            case XmlEventKind::EndElement: {
                const std::uint64_t level = frame_.level();
                const std::size_t end = static_cast<std::size_t>(event->offset) + event->raw.size();
                if (open_child_ && level == 4) {
                    open_child_->end = end;
                    children_.push_back(*open_child_);
                    open_child_.reset();
                } else if (in_row_ && level == 3) {
                    in_row_ = false;
                } else if (in_sheet_data_ && level == 2) {
                    in_sheet_data_ = false;
                    sheet_data_done_ = true;
                    content_end_ = static_cast<std::size_t>(event->offset);
                }
                break;
            }
            default:
                break;
        }
    }
}

WriteResult<void> SheetDataScan::element(const XmlEvent& event, std::uint64_t level, bool empty) {
    const std::string_view local = local_name(event.name);
    const PatchTag tag = frame_.tag(event);
    const std::size_t begin = static_cast<std::size_t>(event.offset);
    if (level == 1 && local == "worksheet") {
        root_ = true;
    } else if (level == 2 && root_ && local == "sheetData" && !sheet_data_done_ &&
               !in_sheet_data_) {
        if (empty) return {};
        in_sheet_data_ = true;
        sheet_data_name_ = event.name;
        content_begin_ = begin + event.raw.size();
    } else if (level == 3 && in_sheet_data_ && local == "row") {
        GRIDMINT_TRY_BIND(r, find_attribute(tag, "r", part_));
        row_ = valid_row_number(tag, part_);
        const bool numbered = r->has_value();
        // A row without a valid number follows the row or cell before it.
        const std::uint32_t next = std::min(implied_row_, workbook::MAX_ROW) + 1;
        if (!numbered && next <= workbook::MAX_ROW) row_ = next;
        if (!numbered || !row_ || *row_ <= last_row_) ordered_ = false;
        implied_row_ = row_.value_or(next);
        if (row_) {
            last_row_ = std::max(last_row_, *row_);
            rows_.try_emplace(*row_, RowTag{event.name, event.raw, empty, numbered});
        }
        last_column_ = 0;
        in_row_ = !empty;
    } else if (level == 4 && in_row_ && !open_child_) {
        Span span{row_.value_or(0), 0, begin, begin + event.raw.size()};
        if (local == "c") {
            GRIDMINT_TRY_BIND(r, find_attribute(tag, "r", part_));
            if (r->has_value()) {
                GRIDMINT_TRY_BIND(text, decoded_attribute_value(**r, part_));
                auto address = CellAddress::parse_a1(*text);
                if (!address)
                    return std::unexpected(invalid_xml_cause(part_, std::move(address.error())));
                span.row = address->row();
                span.column = address->column();
            } else {
                // The cell after the row's last one, in the row the reader places it in.
                if (implied_row_ < 1 || implied_row_ > workbook::MAX_ROW ||
                    last_column_ >= workbook::MAX_COLUMN)
                    return std::unexpected(
                        invalid_xml_error(part_, "worksheet cell has no reference"));
                span.row = implied_row_;
                span.column = last_column_ + 1;
                span.reference_at = begin + 1 + event.name.size();
                ordered_ = false;
            }
            if (span.column <= last_column_) ordered_ = false;
            last_column_ = span.column;
            implied_row_ = span.row;
        } else if (!row_) {
            return {};  // a child of a row without a number has no place to go
        }
        if (empty)
            children_.push_back(span);
        else
            open_child_ = span;
    }
    return {};
}

std::string SheetDataScan::rebuild() const {
    std::vector<Span> children = children_;
    // Cells by address; a row's other children after its cells, in source order.
    std::stable_sort(children.begin(), children.end(), [](const Span& a, const Span& b) {
        const std::uint32_t ac = a.column == 0 ? UINT32_MAX : a.column;
        const std::uint32_t bc = b.column == 0 ? UINT32_MAX : b.column;
        return std::pair(a.row, ac) < std::pair(b.row, bc);
    });
    const std::string row_name = name_with_same_prefix(sheet_data_name_, "row");
    std::string out;
    out.reserve(source_.size());
    out.append(source_.substr(0, content_begin_));
    auto child = children.begin();
    auto tag = rows_.begin();
    while (child != children.end() || tag != rows_.end()) {
        const std::uint32_t row = child == children.end() ? tag->first
                                  : tag == rows_.end()    ? child->row
                                                          : std::min(child->row, tag->first);
        const RowTag* source_tag = tag != rows_.end() && tag->first == row ? &tag->second : nullptr;
        auto last = child;
        while (last != children.end() && last->row == row) ++last;
        if (source_tag) ++tag;
        std::string numbered_tag;
        std::string_view start_tag;
        if (source_tag) {
            start_tag = source_tag->raw;
            if (!source_tag->numbered) {
                numbered_tag =
                    with_reference(source_tag->raw, source_tag->name, std::to_string(row));
                start_tag = numbered_tag;
            }
        }
        if (source_tag && child == last) {
            out.append(start_tag);
            if (!source_tag->empty) out.append("</").append(source_tag->name).append(">");
            continue;
        }
        std::string_view name = row_name;
        if (source_tag) {
            name = source_tag->name;
            // An empty-element tag opens a row that now holds cells.
            out.append(source_tag->empty ? start_tag.substr(0, start_tag.size() - 2) : start_tag);
            if (source_tag->empty) out.push_back('>');
        } else {
            out.append("<")
                .append(row_name)
                .append(" r=\"")
                .append(std::to_string(row))
                .append("\">");
        }
        for (; child != last; ++child) {
            if (child->reference_at == 0) {
                out.append(source_.substr(child->begin, child->end - child->begin));
                continue;
            }
            out.append(source_.substr(child->begin, child->reference_at - child->begin));
            out.append(" r=\"")
                .append(CellAddress::create(child->row, child->column).value().to_a1())
                .append("\"");
            out.append(source_.substr(child->reference_at, child->end - child->reference_at));
        }
        out.append("</").append(name).append(">");
    }
    out.append(source_.substr(content_end_));
    return out;
}

}  // namespace

WriteResult<std::optional<std::string>> order_sheet_data(std::string_view source,
                                                         std::string_view part_name,
                                                         const XlsxWriteLimits& limits) {
    // A read-only pass, so the depth limit applies as it does to the patchers.
    GRIDMINT_TRY_BIND(frame, XmlPatchFrame::open(source, part_name, PatchLimits::from(limits)));
    auto ordered = SheetDataScan(*frame, source).run();
    if (!ordered || !*ordered) return ordered;
    if ((*ordered)->size() > limits.max_rewritten_xml_bytes)
        return std::unexpected(
            rewritten_size_error(part_name, (*ordered)->size(), limits.max_rewritten_xml_bytes));
    return ordered;
}

}  // namespace gridmint::xlsx::write
