/*
 * Inserts new elements just before the closing root tag of two package parts, and finds
 * relationship Ids that are free to use. Each pass over a part pulls events from a patch frame,
 * remembers the root's qualified name and what its children already declare, and, when it edits,
 * copies the events to the output as it goes. Because the existing children have been read by the
 * time the root's end tag arrives, collisions and count limits for the additions can be judged
 * there in the same pass.
 */
#include "xlsx/write/package_additions.hpp"

#include <limits>
#include <stdexcept>

#include "base/propagate.hpp"
#include "xlsx/write/xml_patch_frame.hpp"

namespace gridmint::xlsx::write {

namespace {

constexpr std::string_view kRootMissing = "relationships root was not found";

// Sticks at the largest value, since a count that wrapped to 0 would pass the limit checks that
// follow it.
std::uint64_t saturating_increment(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// A direct child of the recognised root: a start tag at level 2 or an empty tag there.
bool is_root_child(const XmlPatchFrame& frame, const XmlEvent& event) {
    // The level counts the element itself: the root is at 1 and its children at 2. A Relationship
    // nested deeper is therefore neither collected nor counted.
    return (event.kind == XmlEventKind::StartElement || event.kind == XmlEventKind::EmptyElement) &&
           frame.level() == 2;
}

// The walk shared by both relationship operations: calls `on_entry` with each entry's Id
// and `on_root_end` before the root's end tag is written. `write` says whether events are
// copied to the output.
template <class OnEntry, class OnRootEnd>
WriteResult<bool> walk_relationships(XmlPatchFrame& frame, bool write, std::string& root_name,
                                     OnEntry on_entry, OnRootEnd on_root_end) {
    bool root_seen = false;
    for (;;) {
        GRIDMINT_TRY_BIND(event, frame.next());
        if (event->kind == XmlEventKind::Eof) return root_seen;
        if (event->kind == XmlEventKind::StartElement && frame.level() == 1 &&
            local_name(event->name) == "Relationships") {
            root_seen = true;
            // Copied with its prefix, since it is needed again at the end tag, long after this
            // event: r:Relationships makes the additions r:Relationship.
            root_name.assign(event->name);
        } else if (root_seen && is_root_child(frame, *event) &&
                   local_name(event->name) == "Relationship") {
            // An entry without an Id fails the whole walk; otherwise it would escape both the
            // collision test and the count.
            GRIDMINT_TRY_BIND(
                id, required_attribute(frame.tag(*event), "Id", frame.part_name(), kRootMissing));
            GRIDMINT_TRY(on_entry(std::move(*id)));
        } else if (root_seen && event->kind == XmlEventKind::EndElement && frame.level() == 1 &&
                   local_name(event->name) == "Relationships") {
            // Runs before the end tag is copied below, so what the callback appends to the output
            // lands inside the root, after the existing children.
            GRIDMINT_TRY(on_root_end());
        }
        if (write) frame.write(*event);
    }
}

}  // namespace

WriteResult<RelationshipIds> collect_relationship_ids(std::string_view source,
                                                      const package::PartName& part,
                                                      const XlsxWriteLimits& limits) {
    GRIDMINT_TRY_BIND(frame, XmlPatchFrame::open(source, part.view(), PatchLimits::from(limits)));
    RelationshipIds ids;
    std::uint64_t count = 0;
    std::string root_name;
    auto root_seen = walk_relationships(
        *frame, false, root_name,
        [&](std::string id) -> WriteResult<void> {
            // Counts entries, not distinct Ids: two entries with the same Id add 2 here but leave
            // one element in the set.
            count = saturating_increment(count);
            if (count > limits.max_relationships)
                return std::unexpected(limit_exceeded_error(part.view(), "max_relationships", count,
                                                            limits.max_relationships));
            ids.insert(std::move(id));
            return {};
        },
        []() -> WriteResult<void> { return {}; });
    // Two failures are kept apart: an error from the walk is passed on, while false means the part
    // was read to its end without a matching root.
    if (!root_seen) return std::unexpected(root_seen.error());
    if (!*root_seen) return std::unexpected(invalid_xml_error(part.view(), kRootMissing));
    return ids;
}

std::string allocate_relationship_id(RelationshipIds& used, std::string_view prefix) {
    if (!used.contains(prefix)) return *used.emplace(prefix).first;
    // Of the n + 1 candidates at most n can be taken.
    const std::uint64_t candidates = static_cast<std::uint64_t>(used.size()) + 1;
    // With the prefix P and P_1 in use there are 3 candidates: k = 1 is taken, k = 2 gives P_2,
    // which is returned. Adding it to the set makes the next call with the same prefix return P_3.
    for (std::uint64_t k = 1; k <= candidates; ++k) {
        std::string candidate(prefix);
        candidate += '_';
        candidate += std::to_string(k);
        if (!used.contains(candidate)) return *used.insert(std::move(candidate)).first;
    }
    throw std::logic_error(
        "internal error: entered unreachable code: one more relationship ID candidate than used "
        "IDs must be "
        "available");
}

WriteResult<std::string> add_relationships(std::string_view source, const package::PartName& part,
                                           std::span<const RelationshipAddition> additions,
                                           const XlsxWriteLimits& limits) {
    if (additions.empty()) return std::string(source);
    GRIDMINT_TRY_BIND(frame, XmlPatchFrame::open(source, part.view(), PatchLimits::from(limits)));
    RelationshipIds used;
    std::uint64_t count = 0;
    std::string root_name;
    auto root_seen = walk_relationships(
        *frame, true, root_name,
        [&](std::string id) -> WriteResult<void> {
            // Existing entries are counted without a limit test here; the first addition below
            // raises the count and tests the sum.
            count = saturating_increment(count);
            used.insert(std::move(id));
            return {};
        },
        [&]() -> WriteResult<void> {
            // The frame's own buffer already holds the copied events up to the root's end tag, so
            // appending is enough.
            std::string& out = frame->output();
            for (const RelationshipAddition& addition : additions) {
                // The set holds the source's Ids and those of earlier additions, so two additions
                // with the same Id fail as well.
                if (!used.insert(addition.id).second)
                    return std::unexpected(
                        invalid_xml_error(part.view(), "generated relationship ID already exists"));
                count = saturating_increment(count);
                // With 3 existing entries and a limit of 4, the first addition makes 4 and passes,
                // the second makes 5 and fails the operation.
                if (count > limits.max_relationships)
                    return std::unexpected(limit_exceeded_error(part.view(), "max_relationships",
                                                                count, limits.max_relationships));
                GRIDMINT_TRY_BIND(
                    tag, TagBuilder::begin(out, name_with_same_prefix(root_name, "Relationship"),
                                           part.view()));
                (void)tag->add("Id", addition.id, PatchEscape::PredefinedEntities);
                (void)tag->add("Type", addition.relationship_type, PatchEscape::PredefinedEntities);
                (void)tag->add("Target", addition.target, PatchEscape::PredefinedEntities);
                tag->close_empty();
            }
            return {};
        });
    if (!root_seen) return std::unexpected(root_seen.error());
    if (!*root_seen) return std::unexpected(invalid_xml_error(part.view(), kRootMissing));
    return frame->finish();
}

WriteResult<std::string> add_content_type_overrides(std::string_view source,
                                                    const package::PartName& part,
                                                    const ContentTypeAdditions& additions,
                                                    const XlsxWriteLimits& limits) {
    if (additions.empty()) return std::string(source);
    GRIDMINT_TRY_BIND(frame, XmlPatchFrame::open(source, part.view(), PatchLimits::from(limits)));
    const std::string_view part_name = part.view();
    bool root_seen = false;
    std::string root_name;
    std::set<std::string, std::less<>> declared;
    std::uint64_t count = 0;
    for (;;) {
        GRIDMINT_TRY_BIND(event, frame->next());
        if (event->kind == XmlEventKind::Eof) break;
        const bool element =
            event->kind == XmlEventKind::StartElement || event->kind == XmlEventKind::EmptyElement;
        // An empty-element root is not accepted, as it has no end tag before which the additions
        // could go.
        if (event->kind == XmlEventKind::StartElement && frame->level() == 1 &&
            local_name(event->name) == "Types") {
            root_name.assign(event->name);
            root_seen = true;
        } else if (element && root_seen && frame->level() == 2 &&
                   local_name(event->name) == "Override") {
            // The missing text is the one this patcher shares with the relationship additions.
            GRIDMINT_TRY_BIND(declared_name, required_attribute(frame->tag(*event), "PartName",
                                                                part_name, kRootMissing));
            declared.insert(std::move(*declared_name));
            count = saturating_increment(count);
        } else if (event->kind == XmlEventKind::EndElement && root_seen && frame->level() == 1 &&
                   local_name(event->name) == "Types") {
            std::string& out = frame->output();
            const std::string element_name = name_with_same_prefix(root_name, "Override");
            for (const auto& [added_part, content_type] : additions) {
                // Additions are keyed without the leading slash, while PartName values in the part
                // carry one: xl/worksheets/sheet3.xml becomes /xl/worksheets/sheet3.xml. Without
                // it the lookup in the declared names would miss an existing Override.
                std::string absolute = "/" + added_part.text();
                if (declared.contains(absolute))
                    return std::unexpected(invalid_xml_error(
                        part_name, "generated content type override already exists"));
                count = saturating_increment(count);
                if (count > limits.max_content_types)
                    return std::unexpected(limit_exceeded_error(part_name, "max_content_types",
                                                                count, limits.max_content_types));
                GRIDMINT_TRY_BIND(tag, TagBuilder::begin(out, element_name, part_name));
                (void)tag->add("PartName", absolute, PatchEscape::PredefinedEntities);
                (void)tag->add("ContentType", content_type, PatchEscape::PredefinedEntities);
                tag->close_empty();
                declared.insert(std::move(absolute));
            }
        }
        // Also writes the root's end tag, which has to follow the additions appended above.
        frame->write(*event);
    }
    // Without the root no addition was written, so the copied output must not be returned as a
    // success.
    if (!root_seen)
        return std::unexpected(invalid_xml_error(part_name, "content-types root was not found"));
    return frame->finish();
}

}  // namespace gridmint::xlsx::write
