/*
 * Turns the XML of a shared-string part into a table whose positions are the indexes that cells
 * refer to. One event loop tracks the depth and hands elements and text to three lambdas, which
 * share the open item, the pending phonetic data and two depth markers. An item opens at its start
 * tag, collects text piece by piece and is checked and stored at its end tag. Limits are tested
 * while text arrives and again when an item is finished, and the first error ends the read without
 * a table. The styles are needed beforehand when their font count is to be passed in.
 */
#include "xlsx/reader/shared_strings.hpp"

#include "base/propagate.hpp"
#include "xlsx/reader/escaped_characters.hpp"
#include "xlsx/reader/number_text.hpp"
#include "xlsx/reader/xml_read.hpp"

#include <memory>
#include <optional>

namespace gridmint::xlsx::reader {

using package::XmlEventKind;
using Kind = XlsxReadErrorKind;

// Although const, this fills the mutable cache of texts. The index is not checked and must be
// below the size of the table.
workbook::CellContent SharedStringTable::content(std::size_t index) const {
    // Adding items leaves the cache alone, so it is brought to the same length here. Slots that
    // are already filled keep their text, and the reference below is taken only after the resize,
    // which could move the slots.
    if (texts_.size() != items_.size()) texts_.resize(items_.size());
    workbook::CellValue::SharedText& slot = texts_[index];
    if (!slot) slot = workbook::CellValue::SharedText::make(items_[index].text);
    return workbook::CellContent::literal(workbook::CellValue::shared_text(slot));
}

std::expected<SharedStringTable, XlsxReadError> read_shared_strings(std::string_view bytes,
                                                                    std::string_view part_name,
                                                                    const XlsxReadLimits& limits) {
    PhoneticCounters counters;
    return read_shared_strings(bytes, part_name, limits, 1, counters);
}

std::expected<SharedStringTable, XlsxReadError> read_shared_strings(std::string_view bytes,
                                                                    std::string_view part_name,
                                                                    const XlsxReadLimits& limits,
                                                                    std::uint32_t font_count,
                                                                    PhoneticCounters& counters) {
    PartReadContext context{std::string(part_name), 0, limits, Kind::InvalidSharedStrings};
    package::XmlPullParser parser(bytes, context.parser_options());
    MarkupCompatibility compatibility;
    AttributeList attributes;
    SharedStringTable table;
    bool root_seen = false;
    // Holds a value exactly while an "si" is open, so it also serves as the test for being inside
    // an item.
    std::optional<std::string> item;
    // Each holds the depth of the element that opened it, so that only the end tag at that same
    // depth closes it. Real elements start at depth 1, which leaves 0 free.
    std::uint64_t t_depth = 0, phonetic_depth = 0;  // 0: not open
    std::uint64_t total_bytes = 0;
    std::string scratch;
    PendingPhonetics phonetics;

    // Escapes are decoded first, because the size limits and the phonetic step work on the final
    // text. The item is stored only after every check has passed.
    auto finish_item = [&]() -> std::expected<void, XlsxReadError> {
        decode_escaped_characters(*item);
        // Tested before adding, so the table can reach the limit but not pass it.
        if (table.size() >= limits.max_shared_strings)
            return std::unexpected(context.error(Kind::TooManySharedStrings));
        if (item->size() > limits.max_shared_string_bytes)
            return std::unexpected(context.error(Kind::SharedStringTooLarge));
        total_bytes += item->size();
        if (total_bytes > limits.max_total_shared_string_bytes)
            return std::unexpected(context.error(Kind::TotalSharedStringsTooLarge));
        auto finished = finish_phonetic_item(std::move(phonetics), *item, counters, context);
        // The moved-from object is replaced at once, so that nothing of this item's phonetic data
        // carries over to the next one.
        phonetics = PendingPhonetics{};
        if (!finished) return std::unexpected(std::move(finished.error()));
        SharedStringItem finished_item{std::move(*item), nullptr, false};
        if (*finished) {
            finished_item.phonetics = std::move((*finished)->annotation);
            finished_item.phonetic_overlap = (*finished)->overlap;
        }
        table.push_back(std::move(finished_item));
        item.reset();
        return {};
    };

    // Serves start tags and empty elements alike. An empty element gets no end event here, so
    // whatever its end tag would have done must happen in this call.
    auto element = [&](const package::XmlEvent& event, std::uint64_t depth,
                       bool empty) -> std::expected<void, XlsxReadError> {
        if (auto read = read_element_attributes(parser, context, attributes); !read) return read;
        GRIDMINT_TRY_BIND(
            in_main, element_in_namespace(event.name, parser, kSpreadsheetMainNamespace, context));
        const std::string_view local = split_qualified_name(event.name).local_name;
        if (depth == 1) {
            if (!*in_main || local != "sst" || root_seen) return std::unexpected(context.error());
            root_seen = true;
            if (empty) return {};
            if (auto unique = find_attribute(attributes, "uniqueCount")) {
                // The declared count only allows an early refusal before any item is read. It is
                // not compared with the real number of items, which is limited separately as they
                // are finished.
                auto count = parse_u64(*unique);
                if (!count) return std::unexpected(context.error().with_cause(count.error()));
                if (*count > limits.max_shared_strings)
                    return std::unexpected(context.error(Kind::TooManySharedStrings));
            }
            return {};
        }
        if (!*in_main) return {};
        if (depth == 2 && local == "si") {
            if (item) return std::unexpected(context.error());
            item.emplace();
            // An empty "si" still takes a place in the table. Dropping it would shift the index of
            // every later item.
            if (empty) return finish_item();
            return {};
        }
        if (!item) return {};
        if (local == "phoneticPr" && (empty || phonetic_depth == 0))
            return begin_phonetic_properties(phonetics, attributes, font_count, context);
        // A run inside an open run is not begun again, which keeps the marker on the outer one.
        if (local == "rPh" && phonetic_depth == 0) {
            if (auto begun = begin_phonetic_run(phonetics, attributes, context); !begun)
                return begun;
            if (empty) return finish_phonetic_run(phonetics, context);
            phonetic_depth = depth;
            return {};
        }
        if (empty) return {};
        // Accepted at any depth inside the item, so a plain "t" and the "t" of each rich text run
        // all add to the same string. One "t" inside another is an error.
        if (local == "t") {
            if (t_depth != 0) return std::unexpected(context.error());
            t_depth = depth;
        }
        return {};
    };

    auto append = [&](std::string_view text) -> std::expected<void, XlsxReadError> {
        // Must come before the item is touched: a phonetic run lies inside an open item, and its
        // reading would otherwise be mixed into the visible text.
        if (phonetic_depth != 0) return append_phonetic_text(phonetics, text, context);
        if (!item) return std::unexpected(context.error());
        // Checked before appending, so an oversized item is refused while it is still being
        // collected. This counts the text before its escapes are decoded.
        if (item->size() + text.size() > limits.max_shared_string_bytes)
            return std::unexpected(context.error(Kind::SharedStringTooLarge));
        item->append(text);
        return {};
    };

    for (;;) {
        auto event = compatibility.next(parser, context);
        if (!event) return std::unexpected(std::move(event.error()));
        switch (event->kind) {
            case XmlEventKind::StartElement:
                // Entering first makes the depth that of the element itself. An empty element is
                // never entered, so its call passes the depth plus one instead.
                GRIDMINT_TRY(context.enter_start_element());
                GRIDMINT_TRY(element(*event, context.depth, false));
                break;
            case XmlEventKind::EmptyElement:
                GRIDMINT_TRY(context.check_empty_element());
                GRIDMINT_TRY(element(*event, context.depth + 1, true));
                break;
            case XmlEventKind::EndElement: {
                if (context.depth == 0) return std::unexpected(context.error());
                const std::string_view local = split_qualified_name(event->name).local_name;
                // The markers are compared with the depth of the closing element, so this must run
                // before the depth is lowered below.
                if (t_depth == context.depth && local == "t")
                    t_depth = 0;
                else if (phonetic_depth == context.depth && local == "rPh") {
                    phonetic_depth = 0;
                    GRIDMINT_TRY(finish_phonetic_run(phonetics, context));
                } else if (context.depth == 2 && local == "si" && item) {
                    GRIDMINT_TRY(finish_item());
                }
                context.leave_element();
                break;
            }
            case XmlEventKind::Text:
            case XmlEventKind::CData: {
                // Text outside a "t", such as the whitespace between elements, is dropped.
                if (t_depth == 0) break;
                GRIDMINT_TRY_BIND(text, decode_text(event->content, context, scratch));
                GRIDMINT_TRY(append(*text));
                break;
            }
            // An entity arrives as an event of its own, so "a&amp;b" reaches the item in three
            // pieces.
            case XmlEventKind::Reference: {
                if (t_depth == 0) break;
                GRIDMINT_TRY_BIND(
                    text, resolve_entity_reference(event->name, context, scratch, event->offset));
                GRIDMINT_TRY(append(*text));
                break;
            }
            case XmlEventKind::DocType:
                return std::unexpected(context.error(Kind::ForbiddenXmlConstruct));
            case XmlEventKind::Eof:
                // Reaching the end counts as success only if the root was seen and nothing is
                // still open, so an empty or cut-off part does not yield a short table.
                if (!root_seen || context.depth != 0 || item || t_depth != 0 || phonetic_depth != 0)
                    return std::unexpected(context.error());
                return table;
            default:
                break;
        }
    }
}

}  // namespace gridmint::xlsx::reader
