/*
 * Removes the calculation chain from a package's XML in two passes, one over a relationship part
 * and one over the content types. Both pull events from an XmlPatchFrame and write back each event
 * they keep, so an element disappears by not being written. The relationship pass also collects
 * the resolved names of the parts it unlinked; the content-type pass takes such a set and drops
 * the overrides for those names, so the relationship pass has to come first.
 */
#include "xlsx/write/calc_chain_removal.hpp"

#include <limits>

#include "base/propagate.hpp"
#include "xlsx/package/relationships.hpp"

namespace gridmint::xlsx::write {

namespace {

// The one missing-attribute text of these patchers.
constexpr std::string_view kMissingText =
    "workbook contains duplicate calculation-chain relationships";

// Stays at the maximum instead of wrapping to 0, which would bring a count back under its limit.
std::uint64_t saturating_increment(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

}  // namespace

// An empty optional means the relationship is to be kept: it has another type or points outside
// the package. A missing Type or Target is an error, but Target is read last, so its absence
// matters only for an internal calculation-chain relationship.
WriteResult<std::optional<std::string>> calc_chain_relationship_target(const PatchTag& tag,
                                                                       std::string_view part_name) {
    GRIDMINT_TRY_BIND(type, required_attribute(tag, "Type", part_name, kMissingText));
    if (!package::is_relationship_type(*type, package::RelationshipType::CalcChain))
        return std::optional<std::string>();
    GRIDMINT_TRY_BIND(mode, find_attribute(tag, "TargetMode", part_name));
    if (*mode) {
        // Decoded before comparing, so a value spelled with character references still matches.
        // The comparison is exact; a missing TargetMode or another value such as "Internal" goes
        // on to Target.
        GRIDMINT_TRY_BIND(value, decoded_attribute_value(**mode, part_name));
        if (*value == "External") return std::optional<std::string>();
    }
    GRIDMINT_TRY_BIND(target, required_attribute(tag, "Target", part_name, kMissingText));
    return std::optional<std::string>(std::move(*target));
}

WriteResult<CalcChainRemoval> remove_calc_chain_relationship(std::string_view source,
                                                             const package::PartName& rels_part,
                                                             const package::PartName& owner,
                                                             const XlsxWriteLimits& limits) {
    const std::string_view part_name = rels_part.view();
    GRIDMINT_TRY_BIND(frame, XmlPatchFrame::open(source, part_name, PatchLimits::from(limits)));
    const std::optional<package::PartName> owning_part(owner);
    CalcChainRemoval removal;
    bool root_seen = false;
    std::uint64_t count = 0;
    for (;;) {
        GRIDMINT_TRY_BIND(event, frame->next());
        if (event->kind == XmlEventKind::Eof) break;
        const bool element =
            event->kind == XmlEventKind::StartElement || event->kind == XmlEventKind::EmptyElement;
        // Only a start tag sets root_seen, since an empty root has no children to examine.
        if (event->kind == XmlEventKind::StartElement && frame->level() == 1 &&
            local_name(event->name) == "Relationships") {
            root_seen = true;
        } else if (element && root_seen && frame->level() == 2 &&
                   local_name(event->name) == "Relationship") {
            // Counts each relationship under the root, not just calculation chains, and before its
            // attributes are read. With a limit of 2, the third one fails with count 3.
            count = saturating_increment(count);
            if (count > limits.max_relationships)
                return std::unexpected(limit_exceeded_error(part_name, "max_relationships", count,
                                                            limits.max_relationships));
            GRIDMINT_TRY_BIND(target,
                              calc_chain_relationship_target(frame->tag(*event), part_name));
            if (*target) {
                // Resolved against the owning part, because a Target may be relative while the
                // content types name parts in full.
                auto resolved = package::resolve_relationship_target(owning_part, **target);
                if (!resolved)
                    return std::unexpected(
                        invalid_xml_cause(part_name, std::move(resolved.error())));
                // Two relationships resolving to the same part are an error; two with different
                // parts are both removed.
                if (!removal.calc_chain_parts.insert(std::move(*resolved)).second)
                    return std::unexpected(duplicate_calc_chain_error(part_name));
                // A start tag still has content and an end tag to pass over, while an empty
                // element is complete in this one event.
                if (event->kind == XmlEventKind::StartElement) frame->skip_element();
                continue;  // left out
            }
        }
        frame->write(*event);
    }
    // With nothing removed, the frame's output is dropped and rewritten stays as constructed.
    if (removal.calc_chain_parts.empty()) return removal;
    GRIDMINT_TRY_BIND(rewritten, frame->finish());
    removal.rewritten = std::move(*rewritten);
    return removal;
}

WriteResult<std::string> remove_calc_chain_override(std::string_view source,
                                                    const package::PartName& part,
                                                    const std::set<package::PartName>& chain_parts,
                                                    const XlsxWriteLimits& limits) {
    const std::string_view part_name = part.view();
    GRIDMINT_TRY_BIND(frame, XmlPatchFrame::open(source, part_name, PatchLimits::from(limits)));
    std::uint64_t count = 0;
    for (;;) {
        GRIDMINT_TRY_BIND(event, frame->next());
        if (event->kind == XmlEventKind::Eof) break;
        if (event->kind == XmlEventKind::EmptyElement ||
            event->kind == XmlEventKind::StartElement) {
            const std::string_view local = local_name(event->name);
            if (local == "Override" || local == "Default") {
                // Default and Override share one count: with a limit of 3, two of each fail at the
                // fourth.
                count = saturating_increment(count);
                if (count > limits.max_content_types)
                    return std::unexpected(limit_exceeded_error(part_name, "max_content_types",
                                                                count, limits.max_content_types));
            }
            // Default elements declare a file extension, not a part, so only overrides can match
            // the set.
            if (local == "Override") {
                GRIDMINT_TRY_BIND(declared, required_attribute(frame->tag(*event), "PartName",
                                                               part_name, kMissingText));
                // Parsed into a PartName so that it compares with the set by the same rules; an
                // invalid name fails even when it has nothing to do with the chain.
                auto name = package::part_name_from_override(*declared);
                if (!name)
                    return std::unexpected(invalid_xml_cause(part_name, std::move(name.error())));
                if (chain_parts.contains(*name)) {
                    if (event->kind == XmlEventKind::StartElement) frame->skip_element();
                    continue;  // left out
                }
            }
        }
        frame->write(*event);
    }
    // Returns the full text even when no override was left out, unlike the relationship pass.
    return frame->finish();
}

}  // namespace gridmint::xlsx::write
