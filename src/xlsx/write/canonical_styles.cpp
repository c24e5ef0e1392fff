/*
 * Collects distinct number formats and renders them, with fixed fonts, fills and borders, as the
 * styles part. build_style_table feeds formats through add, which appends to cell_formats_ and
 * records the position in index_. style_index later turns a format back into that position, and
 * write_canonical_styles emits the xf elements in the same order, so a cell's index names the
 * right xf. Adding must be finished before the text is written, or later indexes would point past
 * its list.
 */
#include "xlsx/write/canonical_styles.hpp"

#include <memory>

#include "base/propagate.hpp"
#include "xlsx/write/xml_escape.hpp"

namespace gridmint::xlsx::write {

StyleTable::StyleTable() {
    // Position 0 is taken before anything is added, so style_index can answer 0 for the default
    // without a lookup.
    cell_formats_.push_back(workbook::NumberFormat{});
    index_.emplace(key_of(cell_formats_.front()), 0);
}

StyleTable::Key StyleTable::key_of(const workbook::NumberFormat& format) {
    // The view borrows the caller's string, which is enough for a lookup; add stores a key over
    // its own copy. The has_value flag keeps a missing code apart from an empty one, as both give
    // an empty view.
    std::string_view code = format.code ? std::string_view(*format.code) : std::string_view();
    return {format.id, format.code.has_value(), code, format.kind};
}

WriteResult<void> StyleTable::add(const workbook::NumberFormat& format) {
    // The conflict test runs before any member changes. A code on an id below 164 counts in the
    // key but gets no numFmt element, so id 14 with and without a code makes two entries that both
    // write numFmtId 14.
    if (format.code && format.id >= 164) {
        auto found = custom_formats_.find(format.id);
        if (found != custom_formats_.end() && found->second != *format.code) {
            return std::unexpected(
                XlsxWriteError(XlsxWriteErrorKind::ConflictingPartOperation)
                    .with_detail(
                        "one custom number-format ID is associated with multiple format codes"));
        }
        if (found == custom_formats_.end()) custom_formats_.emplace(format.id, *format.code);
    }
    if (index_.contains(key_of(format))) return {};
    workbook::NumberFormat copy{std::nullopt, format.id, format.kind};
    // Each code has its own heap string, so growing codes_ or moving the whole table leaves the
    // characters in place for the views in index_.
    if (format.code) {
        codes_.push_back(std::make_unique<std::string>(*format.code));
        copy.code = *codes_.back();
    }
    // Read before the push: with just the default present the size is 1, so the first new format
    // gets style index 1.
    std::uint64_t position = cell_formats_.size();
    cell_formats_.push_back(std::move(copy));
    // The key views the stable copy in codes_, not the vector entry.
    std::string_view code = format.code ? std::string_view(*codes_.back()) : std::string_view();
    index_.emplace(Key{format.id, format.code.has_value(), code, format.kind}, position);
    return {};
}

std::uint64_t StyleTable::style_index(const workbook::NumberFormat& format) const {
    if (format.is_default()) return 0;
    auto found = index_.find(key_of(format));
    return found == index_.end() ? 0 : found->second;
}

WriteResult<StyleTable> build_style_table(const std::vector<workbook::NumberFormat>& requests) {
    StyleTable table;
    for (const auto& format : requests) {
        GRIDMINT_TRY(table.add(format));
    }
    return table;
}

namespace {

void append_decimal(std::string& out, std::uint64_t value) {
    out += std::to_string(value);
}

}  // namespace

WriteResult<std::string> write_canonical_styles(const StyleTable& table) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><styleSheet "
        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    const auto& custom = table.custom_formats();
    if (!custom.empty()) {
        out += "<numFmts count=\"";
        append_decimal(out, custom.size());
        out += "\">";
        for (const auto& [id, code] : custom) {
            out += "<numFmt numFmtId=\"";
            append_decimal(out, id);
            out += "\" formatCode=\"";
            GRIDMINT_TRY(append_escaped_xml(out, code, EscapeMode::AttributeValue));
            out += "\"/>";
        }
        out += "</numFmts>";
    }
    // The xf elements refer to font, fill and border 0, so these lists have to stay in front of
    // cellXfs with at least one entry. Fills 0 and 1 are the two patterns spreadsheet programs
    // expect there.
    out +=
        "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/>"
        "<scheme val=\"minor\"/></font></fonts><fills count=\"2\"><fill><patternFill "
        "patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
        "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
        "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
        "</cellStyleXfs><cellXfs count=\"";
    append_decimal(out, table.cell_formats().size());
    out += "\">";
    for (const auto& format : table.cell_formats()) {
        out += "<xf numFmtId=\"";
        append_decimal(out, format.id);
        out += "\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"";
        if (format.id != 0) out += " applyNumberFormat=\"1\"";
        out += "/>";
    }
    out +=
        "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/>"
        "</cellStyles><dxfs count=\"0\"/><tableStyles count=\"0\" "
        "defaultTableStyle=\"TableStyleMedium2\" defaultPivotStyle=\"PivotStyleLight16\"/>"
        "</styleSheet>";
    return out;
}

std::string_view canonical_metadata_xml() {
    // In the rc record t counts metadata types from 1 while v counts future-metadata blocks from
    // 0, so both name the first XLDAPR entry.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><metadata "
           "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:xda=\"http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray\">"
           "<metadataTypes count=\"1\"><metadataType name=\"XLDAPR\"/></metadataTypes>"
           "<futureMetadata name=\"XLDAPR\" count=\"1\"><bk><extLst><ext "
           "uri=\"{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}\"><xda:dynamicArrayProperties "
           "fDynamic=\"1\" fCollapsed=\"0\"/></ext></extLst></bk></futureMetadata>"
           "<cellMetadata count=\"1\"><bk><rc t=\"1\" v=\"0\"/></bk></cellMetadata></metadata>";
}

}  // namespace gridmint::xlsx::write
