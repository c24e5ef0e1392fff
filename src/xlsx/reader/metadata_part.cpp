/*
 * Reads a cell metadata part into a table with one flag per cell metadata block, telling whether
 * that block marks a dynamic array. A single pass over the XML events collects type names,
 * per-type flag lists and the blocks' records in MetadataState; start and empty elements go
 * through read_metadata_element, end elements through read_metadata_end. The records are only
 * indexes, so they are resolved at the end of the document, which lets the sections come in any
 * order. Structural violations fail under the context's InvalidCellMetadata kind.
 */
#include "xlsx/reader/metadata_part.hpp"

#include "base/propagate.hpp"
#include "xlsx/reader/number_text.hpp"
#include "xlsx/reader/xml_read.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>

namespace gridmint::xlsx::reader {

using package::XmlEventKind;

namespace {

constexpr std::string_view kDynamicArrayTypeName = "XLDAPR";

// An unresolved reference: `type` counts from 1 into the type names, `value` counts from 0 into
// the flags of that type's future metadata.
struct MetadataRecord {
    std::uint64_t type = 0;
    std::uint64_t value = 0;
};

// A futureMetadata element whose end has not been read; its flags are gathered here, one per
// block, and move into the map when it closes.
struct OpenFutureMetadata {
    std::string name;
    std::vector<bool> flags;
};

// Everything gathered during the pass. An optional holds a value just while its element is open,
// so it also tells which section a "bk" belongs to. Names are kept as owned strings, since the
// attribute list is refilled for each element.
struct MetadataState {
    bool root_seen = false, metadata_types_seen = false, cell_metadata_seen = false,
         in_cell_metadata = false;
    std::vector<std::string> type_names;
    // Serves only to refuse duplicates; the vector above keeps the order that record indexes
    // depend on.
    std::set<std::string, std::less<>> type_name_set;
    std::map<std::string, std::vector<bool>, std::less<>> future_metadata;
    std::optional<OpenFutureMetadata> open_future_metadata;
    std::optional<bool> open_future_block;  // its flag; the block sits at depth 3
    std::vector<std::vector<MetadataRecord>> cell_blocks;
    std::optional<std::vector<MetadataRecord>> open_cell_block;  // depth 3
    // Counted over all blocks together, so that many small blocks cannot exceed the limit between
    // them.
    std::uint64_t record_count = 0;
    // Local names from the root down, the root at index 0.
    std::vector<std::string> open_elements;
};

// An attribute that is present but empty counts as missing.
std::expected<std::string_view, XlsxReadError> require_metadata_attribute(
    const AttributeList& attributes, std::string_view name, const PartReadContext& context) {
    auto value = find_attribute(attributes, name);
    if (!value || value->empty())
        return std::unexpected(
            context.error().with_detail("missing attribute " + std::string(name)));
    return *value;
}

std::expected<std::uint64_t, XlsxReadError> read_metadata_index_attribute(
    const AttributeList& attributes, std::string_view name, const PartReadContext& context) {
    GRIDMINT_TRY_BIND(text, require_metadata_attribute(attributes, name, context));
    auto value = parse_u64(*text);
    if (!value) return std::unexpected(context.error().with_cause(value.error()));
    return *value;
}

// Handles a start or empty element by its depth, the root being at depth 1. Elements that no case
// matches are accepted and ignored. An empty element brings no end event, so wherever a section or
// block would be opened, the empty form must be completed at once.
std::expected<void, XlsxReadError> read_metadata_element(
    std::string_view local_name, std::uint64_t depth, const AttributeList& attributes, bool in_main,
    bool in_dynamic_array, bool empty, const PartReadContext& context, MetadataState& state) {
    auto fail = [&] { return std::unexpected(context.error()); };
    // Tested before the namespace filter below, so a root from another namespace fails instead of
    // being skipped.
    if (depth == 1) {
        if (!in_main || local_name != "metadata" || state.root_seen) return fail();
        state.root_seen = true;
        return {};
    }
    // This element lies outside the main namespace and may sit at varying depth inside a block, so
    // it is matched before the main-namespace filter and without a depth test. Outside an open
    // future block it has no effect.
    if (in_dynamic_array && local_name == "dynamicArrayProperties") {
        if (!state.open_future_block) return {};
        auto dynamic = find_attribute(attributes, "fDynamic");
        // Without the attribute the block counts as not dynamic.
        if (!dynamic) {
            *state.open_future_block = false;
            return {};
        }
        auto flag = parse_xml_boolean(*dynamic);
        if (!flag) return std::unexpected(context.error().with_detail(*dynamic));
        *state.open_future_block = *flag;
        return {};
    }
    if (!in_main) return {};
    if (depth == 2) {
        if (local_name == "metadataTypes") {
            if (state.metadata_types_seen) return fail();
            state.metadata_types_seen = true;
        } else if (local_name == "cellMetadata") {
            if (state.cell_metadata_seen) return fail();
            state.cell_metadata_seen = true;
            // An empty cellMetadata must not set this, because no end event would follow to clear
            // it.
            state.in_cell_metadata = !empty;
        } else if (local_name == "futureMetadata") {
            GRIDMINT_TRY_BIND(name, require_metadata_attribute(attributes, "name", context));
            // A name may occur once, whether its earlier element is already stored or still open.
            if (state.future_metadata.contains(*name) || state.open_future_metadata) return fail();
            if (empty)
                state.future_metadata.emplace(std::string(*name), std::vector<bool>{});
            else
                state.open_future_metadata = OpenFutureMetadata{std::string(*name), {}};
        }
        return {};
    }
    // The same element name serves both kinds of block, and the open section decides which one
    // this is. Under any other parent a "bk" is ignored.
    if (depth == 3 && local_name == "bk") {
        if (state.open_future_metadata) {
            if (state.open_future_block) return fail();
            // Still takes a place in the list, since records refer to flags by position.
            if (empty)
                state.open_future_metadata->flags.push_back(false);
            else
                state.open_future_block = false;
        } else if (state.in_cell_metadata) {
            // The cell limit bounds the number of blocks too, checked before the next one is
            // stored.
            if (state.cell_blocks.size() >= context.limits.max_cells || state.open_cell_block)
                return fail();
            if (empty)
                state.cell_blocks.emplace_back();
            else
                state.open_cell_block.emplace();
        }
        return {};
    }
    // Index 1 is the parent here, because an element's own name is pushed only after this function
    // returns.
    if (depth == 3 && local_name == "metadataType" && state.open_elements.size() >= 2 &&
        state.open_elements[1] == "metadataTypes") {
        GRIDMINT_TRY_BIND(name, require_metadata_attribute(attributes, "name", context));
        if (!state.type_name_set.emplace(*name).second) return fail();
        state.type_names.emplace_back(*name);
        return {};
    }
    if (depth == 4 && local_name == "rc" && state.open_cell_block) {
        // Saturates at the maximum so that the count cannot wrap to zero and slip under the limit.
        if (state.record_count < UINT64_MAX) ++state.record_count;
        if (state.record_count > context.limits.max_cells) return fail();
        GRIDMINT_TRY_BIND(type, read_metadata_index_attribute(attributes, "t", context));
        GRIDMINT_TRY_BIND(value, read_metadata_index_attribute(attributes, "v", context));
        state.open_cell_block->push_back(MetadataRecord{*type, *value});
    }
    return {};
}

// Completes whatever the ending element had opened. The depth must still include that element, so
// the caller lowers it afterwards. The open state together with the depth identifies the element,
// so the namespace checked at its start is not checked again.
std::expected<void, XlsxReadError> read_metadata_end(std::string_view local_name,
                                                     const PartReadContext& context,
                                                     MetadataState& state) {
    if (context.depth == 0) return std::unexpected(context.error());
    if (state.open_future_block && local_name == "bk" && context.depth == 3) {
        if (!state.open_future_metadata) return std::unexpected(context.error());
        state.open_future_metadata->flags.push_back(*state.open_future_block);
        state.open_future_block.reset();
    } else if (state.open_cell_block && local_name == "bk" && context.depth == 3) {
        state.cell_blocks.push_back(std::move(*state.open_cell_block));
        state.open_cell_block.reset();
    } else if (state.open_future_metadata && local_name == "futureMetadata" && context.depth == 2) {
        // The name is moved out together with its flags, so the open entry is reset right after; a
        // name already in the map is refused.
        if (!state.future_metadata
                 .emplace(std::move(state.open_future_metadata->name),
                          std::move(state.open_future_metadata->flags))
                 .second)
            return std::unexpected(context.error());
        state.open_future_metadata.reset();
    } else if (state.in_cell_metadata && local_name == "cellMetadata" && context.depth == 2) {
        state.in_cell_metadata = false;
    }
    if (state.open_elements.empty()) return std::unexpected(context.error());
    state.open_elements.pop_back();
    return {};
}

// Turns each block into one flag, in document order. With the type names "A" and "XLDAPR" and the
// XLDAPR flags {true}, a block holding the record (2, 0) looks up name index 1, then flag 0, and
// yields true. A block without an XLDAPR record, an empty one included, yields false.
std::expected<CellMetadataTable, XlsxReadError> resolve_cell_metadata(
    const MetadataState& state, const PartReadContext& context) {
    // May be absent; that is an error only once a record refers to the dynamic array type.
    const auto dynamic_flags = state.future_metadata.find(kDynamicArrayTypeName);
    CellMetadataTable table;
    table.reserve(state.cell_blocks.size());
    for (const std::vector<MetadataRecord>& block : state.cell_blocks) {
        bool flag = false, dynamic_record_seen = false;
        for (const MetadataRecord& record : block) {
            // Checked for records of every type, and before the subtraction below, which a zero
            // would wrap.
            if (record.type == 0 || record.type > state.type_names.size())
                return std::unexpected(context.error());
            // Records of other types are skipped without checking their value against anything.
            if (state.type_names[record.type - 1] != kDynamicArrayTypeName) continue;
            // Two dynamic array records in one block are refused, so the flag never depends on
            // which came last.
            if (dynamic_record_seen) return std::unexpected(context.error());
            dynamic_record_seen = true;
            if (dynamic_flags == state.future_metadata.end() ||
                record.value >= dynamic_flags->second.size())
                return std::unexpected(context.error());
            flag = dynamic_flags->second[record.value];
        }
        table.push_back(flag);
    }
    return table;
}

}  // namespace

std::expected<CellMetadataTable, XlsxReadError> read_metadata_part(std::string_view bytes,
                                                                   std::string_view part_name,
                                                                   const XlsxReadLimits& limits) {
    PartReadContext context{std::string(part_name), 0, limits,
                            XlsxReadErrorKind::InvalidCellMetadata};
    package::XmlPullParser parser(bytes, context.parser_options());
    MarkupCompatibility compatibility;
    AttributeList attributes;
    MetadataState state;
    // Shared by start and empty elements: refills the attribute list, resolves the name against
    // both namespaces, then dispatches on the local name.
    auto element = [&](const package::XmlEvent& event, std::uint64_t depth,
                       bool empty) -> std::expected<void, XlsxReadError> {
        if (auto read = read_element_attributes(parser, context, attributes); !read) return read;
        GRIDMINT_TRY_BIND(
            in_main, element_in_namespace(event.name, parser, kSpreadsheetMainNamespace, context));
        GRIDMINT_TRY_BIND(in_dynamic_array, element_in_namespace(event.name, parser,
                                                                 kDynamicArrayNamespace, context));
        return read_metadata_element(split_qualified_name(event.name).local_name, depth, attributes,
                                     *in_main, *in_dynamic_array, empty, context, state);
    };
    for (;;) {
        auto event = compatibility.next(parser, context);
        if (!event) return std::unexpected(std::move(event.error()));
        switch (event->kind) {
            case XmlEventKind::StartElement:
                GRIDMINT_TRY(context.enter_start_element());
                GRIDMINT_TRY(element(*event, context.depth, false));
                // Pushed after the handler has run, so the handler sees only ancestors; the pop is
                // in read_metadata_end.
                state.open_elements.emplace_back(split_qualified_name(event->name).local_name);
                break;
            case XmlEventKind::EmptyElement:
                GRIDMINT_TRY(context.check_empty_element());
                // An empty element never enters the context's depth, so the level it would occupy
                // is passed as one more.
                GRIDMINT_TRY(element(*event, context.depth + 1, true));
                break;
            case XmlEventKind::EndElement:
                GRIDMINT_TRY(read_metadata_end(split_qualified_name(event->name).local_name,
                                               context, state));
                // Kept after read_metadata_end, which compares the depth of the element being
                // closed.
                context.leave_element();
                break;
            case XmlEventKind::DocType:
                return std::unexpected(context.error(XlsxReadErrorKind::ForbiddenXmlConstruct));
            case XmlEventKind::Eof: {
                GRIDMINT_TRY(check_document_end(context, state.root_seen));
                // Anything still open has not been moved into the results, so resolving now would
                // silently drop it.
                if (state.open_future_block || state.open_cell_block ||
                    state.open_future_metadata || state.in_cell_metadata)
                    return std::unexpected(context.error());
                return resolve_cell_metadata(state, context);
            }
            default:
                break;
        }
    }
}

}  // namespace gridmint::xlsx::reader
