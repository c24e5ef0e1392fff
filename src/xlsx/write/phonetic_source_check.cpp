/*
 * Decides from the raw XML whether the requested cells hold formatted text. One pass over the
 * worksheet records how each requested cell stores its text; the shared-string indices it gathers
 * then go to a second pass over the shared-string part, which stops at the first referenced item
 * with a formatting run. Both passes are event loops that call DepthGuard::enter before looking at
 * an event and leave after it, and they remember an open element by its depth alone, with 0 for
 * none. Any new branch must therefore reach the leave call at the end of the loop body.
 */
#include "xlsx/write/phonetic_source_check.hpp"

#include <limits>
#include <map>
#include <string>

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "workbook/address.hpp"
#include "xlsx/package/xml_pull_parser.hpp"
#include "xlsx/reader/number_text.hpp"
#include "xlsx/reader/read_error.hpp"

namespace gridmint::xlsx::write {

namespace {

using package::XmlEvent;
using package::XmlEventKind;
using package::XmlPullParser;

constexpr std::string_view unclassified =
    "source text storage could not be classified for phonetic preservation";
constexpr std::string_view rich_text =
    "phonetic edits on source rich text require a rich-text authoring model";

XlsxWriteError unclassified_error(std::string_view part) {
    return XlsxWriteError(XlsxWriteErrorKind::InvalidGeneratedXml)
        .with_detail(unclassified)
        .with_source_id(part);
}

XlsxWriteError rich_text_error() {
    return XlsxWriteError(XlsxWriteErrorKind::UnsupportedPreservation).with_detail(rich_text);
}

XlsxWriteError key_limit_error(std::string_view key, std::string_view part) {
    return XlsxWriteError(XlsxWriteErrorKind::ResourceLimitExceeded)
        .with_detail(key)
        .with_source_id(part);
}

// The prefix is dropped, not resolved to a namespace: x:c and c both give c.
std::string_view local_name(std::string_view qualified) {
    auto colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The depth rule shared by both parts: a start element raises the depth and is checked
// against the limit; an empty element is checked one level down and leaves the depth.
class DepthGuard {
public:
    DepthGuard(std::uint64_t limit, std::string_view part) : limit_(limit), part_(part) {}

    WriteResult<void> enter(const XmlEvent& event) {
        if (event.kind != XmlEventKind::StartElement && event.kind != XmlEventKind::EmptyElement)
            return {};
        // The depth stays at the largest value instead of wrapping to 0, which would pass the
        // check. With a limit of 2, a third nested element fails whether it is a start or an empty
        // one.
        const std::uint64_t inner =
            depth_ == std::numeric_limits<std::uint64_t>::max() ? depth_ : depth_ + 1;
        if (inner > limit_) return std::unexpected(key_limit_error("max_xml_depth", part_));
        if (event.kind == XmlEventKind::StartElement) depth_ = inner;
        return {};
    }
    // Runs after the event is handled, so an end element is still seen at the depth its start had:
    // a c opened at depth 4 closes at depth 4, and only then does the depth fall to 3. The loops
    // find the matching end by this equality.
    void leave(const XmlEvent& event) {
        if (event.kind == XmlEventKind::EndElement && depth_ > 0) --depth_;
    }
    std::uint64_t depth() const { return depth_; }

private:
    std::uint64_t depth_ = 0;
    std::uint64_t limit_;
    std::string_view part_;
};

// How one cell stores its text. index has a meaning only for Shared, and rich is set only together
// with Inline; the default, Other, needs no further check.
struct CellStorage {
    enum class Kind : std::uint8_t { Shared, Inline, Other };
    Kind kind = Kind::Other;
    bool rich = false;
    std::uint64_t index = 0;
};

// Reads the attributes of the parser's current event, so it must run before the next call of
// next(). It is used before the set is consulted, so a missing or malformed reference fails the
// check even on a cell nobody asked about.
WriteResult<workbook::CellPosition> read_cell_reference(const XmlPullParser& parser,
                                                        std::string_view part) {
    for (const package::XmlAttribute& attribute : parser.attributes()) {
        if (local_name(attribute.name) != "r") continue;
        if (auto bad = reader::check_utf8(attribute.raw_value))
            return std::unexpected(unclassified_error(part).with_cause(*bad));
        auto address = workbook::CellAddress::parse_a1(attribute.raw_value);
        if (!address)
            return std::unexpected(unclassified_error(part).with_cause(std::move(address.error())));
        return workbook::CellPosition{address->row(), address->column()};
    }
    return std::unexpected(unclassified_error(part));
}

// The text of a content event inside a collected `v`: text decoded, references resolved.
WriteResult<void> append_content(const XmlEvent& event, std::string& out, std::string_view part) {
    std::string scratch;
    if (event.kind == XmlEventKind::Text || event.kind == XmlEventKind::CData) {
        auto decoded = package::decode_text_content(event.content, scratch);
        if (!decoded) return std::unexpected(unclassified_error(part).with_cause(decoded.error()));
        out.append(*decoded);
    } else if (event.kind == XmlEventKind::Reference) {
        // A reference named #50 is a character reference and adds the digit 2.
        if (!event.name.empty() && event.name.front() == '#') {
            auto scalar = package::character_reference_value(event.name, event.offset);
            if (!scalar)
                return std::unexpected(unclassified_error(part).with_cause(scalar.error()));
            base::unicode::append_utf8(out, *scalar);
        } else if (auto entity = package::predefined_entity(event.name)) {
            out.append(*entity);
        }
    }
    return {};
}

}  // namespace

// The loop is in one of three states: between cells, skipping an unwanted cell, or reading a
// wanted one. While reading, the order of the branches matters: the end of the cell is tested
// first, then an open v takes every event, and only then are is, v and the runs looked for. Rich
// inline text is reported before the shared strings are needed.
WriteResult<void> check_phonetic_source_text(SourcePart worksheet,
                                             const std::set<workbook::CellPosition>& cells,
                                             std::optional<SourcePart> shared_strings,
                                             const XlsxWriteLimits& limits) {
    if (cells.empty()) return {};
    const std::string_view part = worksheet.name;
    if (worksheet.bytes.size() > limits.max_rewritten_xml_bytes)
        return std::unexpected(key_limit_error("max_rewritten_xml_bytes", part));

    XmlPullParser parser(worksheet.bytes);
    DepthGuard depth(limits.max_xml_depth, part);
    // A requested cell that the worksheet does not contain gets no record here and so passes.
    std::map<workbook::CellPosition, CellStorage> found;

    // The cell being read, or a cell outside the set being skipped.
    bool reading = false;
    bool skipping = false;
    std::uint64_t cell_depth = 0;
    workbook::CellPosition position{};
    CellStorage storage;
    // The depths of the open `is`, `rPh` and `v` of the cell being read; 0 when not open
    // (an element is never at depth 0).
    std::uint64_t inline_depth = 0;
    std::uint64_t phonetic_depth = 0;
    std::uint64_t value_depth = 0;
    std::string value_text;

    for (;;) {
        auto next = parser.next();
        if (!next) return std::unexpected(unclassified_error(part).with_cause(next.error()));
        const XmlEvent& event = *next;
        if (event.kind == XmlEventKind::Eof) break;
        if (auto entered = depth.enter(event); !entered) return entered;
        const bool start = event.kind == XmlEventKind::StartElement;
        const bool empty = event.kind == XmlEventKind::EmptyElement;
        const bool end = event.kind == XmlEventKind::EndElement;
        const std::string_view name =
            (start || empty || end) ? local_name(event.name) : std::string_view{};

        if (skipping) {
            // The content of an unwanted cell is not examined, though it still counts toward the
            // depth limit.
            if (end && depth.depth() == cell_depth) skipping = false;
        } else if (!reading) {
            if ((start || empty) && name == "c") {
                GRIDMINT_TRY_BIND(address, read_cell_reference(parser, part));
                const bool wanted = cells.contains(*address);
                if (empty) {
                    // An empty c has no text, so the default record fits. When a reference occurs
                    // twice, the later cell replaces the earlier record.
                    if (wanted) found.insert_or_assign(*address, CellStorage{});
                } else if (!wanted) {
                    skipping = true;
                    cell_depth = depth.depth();
                } else {
                    reading = true;
                    cell_depth = depth.depth();
                    position = *address;
                    storage = CellStorage{};
                    inline_depth = phonetic_depth = value_depth = 0;
                    value_text.clear();
                    for (const package::XmlAttribute& attribute : parser.attributes()) {
                        if (local_name(attribute.name) != "t") continue;
                        if (auto bad = reader::check_utf8(attribute.raw_value))
                            return std::unexpected(unclassified_error(part).with_cause(*bad));
                        if (attribute.raw_value == "s")
                            storage.kind = CellStorage::Kind::Shared;
                        else if (attribute.raw_value == "inlineStr")
                            storage.kind = CellStorage::Kind::Inline;
                        else
                            storage.kind = CellStorage::Kind::Other;
                    }
                }
            }
        } else if (end && depth.depth() == cell_depth) {
            if (storage.kind == CellStorage::Kind::Shared) {
                // Parsed only at the end of the cell, when the text of v is complete. A shared
                // cell without a value refers to no item and becomes Other; text that is not a
                // number fails as unclassified.
                const std::string_view trimmed = reader::trim_white_space(value_text);
                if (trimmed.empty()) {
                    storage.kind = CellStorage::Kind::Other;
                } else {
                    auto index = reader::parse_u64(trimmed);
                    if (!index)
                        return std::unexpected(unclassified_error(part).with_cause(index.error()));
                    storage.index = *index;
                }
            }
            found.insert_or_assign(position, storage);
            reading = false;
        } else if (value_depth != 0) {
            // The value can arrive in pieces: 1&#50; comes as a text and a reference, and together
            // they give index 12.
            if (end && depth.depth() == value_depth)
                value_depth = 0;
            else if (auto appended = append_content(event, value_text, part); !appended)
                return appended;
        } else if (start && name == "is" && depth.depth() == cell_depth + 1) {
            inline_depth = depth.depth();
        } else if (start && name == "v" && depth.depth() == cell_depth + 1) {
            // Only a direct child of the cell counts as its value, hence the depth of exactly one
            // more.
            value_depth = depth.depth();
        } else if (inline_depth != 0) {
            if (end && depth.depth() == inline_depth) {
                inline_depth = phonetic_depth = 0;
            } else if (phonetic_depth != 0) {
                // Everything up to the end of rPh is passed over, so an r inside it does not mark
                // the text as rich.
                if (end && depth.depth() == phonetic_depth) phonetic_depth = 0;
            } else if (start && name == "rPh") {
                phonetic_depth = depth.depth();
            } else if ((start || empty) && name == "r") {
                // A run inside is overrides whatever the t attribute said, and the cell's end then
                // no longer looks for an index. Inline text with no run keeps rich false and
                // passes.
                storage.kind = CellStorage::Kind::Inline;
                storage.rich = true;
            }
        }
        depth.leave(event);
    }

    // A set, so an item used by many cells is looked up once.
    std::set<std::uint64_t> indices;
    for (const auto& [address, cell] : found) {
        if (cell.kind == CellStorage::Kind::Inline && cell.rich)
            return std::unexpected(rich_text_error());
        if (cell.kind == CellStorage::Kind::Shared) indices.insert(cell.index);
    }
    if (indices.empty()) return {};
    // The part may be absent as long as no requested cell refers to it; here one does, and the
    // error names the worksheet.
    if (!shared_strings) return std::unexpected(unclassified_error(part));
    GRIDMINT_TRY_BIND(
        rich, scan_shared_string_items(*shared_strings, indices, limits.max_rewritten_xml_bytes,
                                       limits.max_xml_depth));
    if (*rich) return std::unexpected(rich_text_error());
    return {};
}

// Answers true at the first run found, but false only at the end of the part, so XML that fails to
// parse after the last referenced item is still an error.
WriteResult<bool> scan_shared_string_items(SourcePart shared_strings,
                                           const std::set<std::uint64_t>& indices,
                                           std::uint64_t max_rewritten_xml_bytes,
                                           std::uint64_t max_xml_depth) {
    const std::string_view part = shared_strings.name;
    if (shared_strings.bytes.size() > max_rewritten_xml_bytes)
        return std::unexpected(key_limit_error("max_rewritten_xml_bytes", part));
    XmlPullParser parser(shared_strings.bytes);
    DepthGuard depth(max_xml_depth, part);
    std::uint64_t items = 0;
    std::uint64_t item_depth = 0;  // 0: outside a referenced item
    std::uint64_t phonetic_depth = 0;
    for (;;) {
        auto next = parser.next();
        if (!next) return std::unexpected(unclassified_error(part).with_cause(next.error()));
        const XmlEvent& event = *next;
        if (event.kind == XmlEventKind::Eof) return false;
        GRIDMINT_TRY(depth.enter(event));
        const bool start = event.kind == XmlEventKind::StartElement;
        const bool empty = event.kind == XmlEventKind::EmptyElement;
        const bool end = event.kind == XmlEventKind::EndElement;
        const std::string_view name =
            (start || empty || end) ? local_name(event.name) : std::string_view{};

        if (item_depth != 0) {
            if (end && depth.depth() == item_depth) {
                item_depth = phonetic_depth = 0;
            } else if (phonetic_depth != 0) {
                if (end && depth.depth() == phonetic_depth) phonetic_depth = 0;
            } else if (start && name == "rPh") {
                phonetic_depth = depth.depth();
            } else if ((start || empty) && name == "r") {
                return true;
            }
        } else if (start && name == "si" && indices.contains(items)) {
            // items is raised when an item ends, so at a start it is that item's own index: with
            // index 2 in the set, the third si is examined. An empty si is counted below but has
            // no runs to look for.
            item_depth = depth.depth();
        }
        // The count stops at the largest value, since wrapping to 0 would match the first index
        // again.
        if ((end || empty) && name == "si" && items != std::numeric_limits<std::uint64_t>::max())
            ++items;
        depth.leave(event);
    }
}

}  // namespace gridmint::xlsx::write
