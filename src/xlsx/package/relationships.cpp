/*
 * Turns the XML bytes of a relationship part into Relationship records and answers questions about
 * relationship type URIs. read_relationships hands a callback to the package XML reader; the
 * callback checks each record, resolves internal targets to part names and collects the results in
 * a map keyed by id. A record it rejects is reported with the relationship part as the source of
 * the error. The types with two URIs share one constant table indexed by RelationshipType, and no
 * state is kept between calls.
 */
#include "xlsx/package/relationships.hpp"
#include "base/ascii.hpp"

#include "base/propagate.hpp"
#include "xlsx/reader/xml_read.hpp"

#include <algorithm>
#include <map>

namespace gridmint::xlsx::package {

using reader::XlsxReadErrorKind;

namespace {

constexpr std::string_view kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/package/2006/relationships";

struct TypeRow {
    RelationshipType type;
    std::string_view transitional;
    std::string_view strict;
};

// Expands to two string literals separated by a comma, the transitional URI and then the strict
// one, which fill the last two fields of a TypeRow in that order.
#define GRIDMINT_REL(name)                                                       \
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/" name, \
        "http://purl.oclc.org/ooxml/officeDocument/relationships/" name
// Looked up by the enumerator's numeric value, so the rows must stand in the order of
// RelationshipType: Worksheet has the value 1 and must be the second row. A new enumerator needs
// its row at the same position.
constexpr TypeRow kTypes[] = {
    {RelationshipType::OfficeDocument, GRIDMINT_REL("officeDocument")},
    {RelationshipType::Worksheet, GRIDMINT_REL("worksheet")},
    {RelationshipType::Styles, GRIDMINT_REL("styles")},
    {RelationshipType::SharedStrings, GRIDMINT_REL("sharedStrings")},
    {RelationshipType::SheetMetadata, GRIDMINT_REL("sheetMetadata")},
    {RelationshipType::Table, GRIDMINT_REL("table")},
    {RelationshipType::ExternalLink, GRIDMINT_REL("externalLink")},
    {RelationshipType::CalcChain, GRIDMINT_REL("calcChain")},
    {RelationshipType::Chartsheet, GRIDMINT_REL("chartsheet")},
    {RelationshipType::Dialogsheet, GRIDMINT_REL("dialogsheet")},
};
#undef GRIDMINT_REL

}  // namespace

std::string_view transitional_relationship_type(RelationshipType type) {
    return kTypes[static_cast<std::size_t>(type)].transitional;
}
std::string_view strict_relationship_type(RelationshipType type) {
    return kTypes[static_cast<std::size_t>(type)].strict;
}
bool is_relationship_type(std::string_view text, RelationshipType type) {
    const TypeRow& row = kTypes[static_cast<std::size_t>(type)];
    return text == row.transitional || text == row.strict;
}

std::expected<std::vector<Relationship>, XlsxReadError> read_relationships(
    std::string_view bytes, const PartName& rels_part, const std::optional<PartName>& owner,
    const reader::XlsxReadLimits& limits) {
    const std::string_view source_id = rels_part.view();
    // Keyed by id so that a repeated id is caught on insertion and the records come out sorted.
    std::map<std::string, Relationship, std::less<>> by_id;
    auto handle = [&](std::string_view local_name,
                      reader::AttributeMap& attributes) -> std::expected<void, XlsxReadError> {
        if (local_name != "Relationship") return {};
        GRIDMINT_TRY_BIND(id, reader::required_attribute(attributes, "Id", source_id));
        GRIDMINT_TRY_BIND(type, reader::required_attribute(attributes, "Type", source_id));
        GRIDMINT_TRY_BIND(target, reader::required_attribute(attributes, "Target", source_id));

        Relationship relationship;
        // An absent TargetMode means Internal. That word must match exactly, while External
        // matches in any ASCII case; every other value is an error.
        auto mode = attributes.find(std::string_view("TargetMode"));
        if (mode == attributes.end() || mode->second == "Internal") {
            relationship.target_mode = TargetMode::Internal;
        } else if (base::ascii::equal_ignore_case(mode->second, "External")) {
            relationship.target_mode = TargetMode::External;
        } else {
            return std::unexpected(
                reader::part_error(XlsxReadErrorKind::InvalidRelationships, source_id)
                    .with_detail("unknown TargetMode"));
        }
        // Only internal targets name package parts and go through path resolution; the failure is
        // wrapped so that the error carries both the target text and its cause.
        if (relationship.target_mode == TargetMode::Internal) {
            auto resolved = resolve_relationship_target(owner, *target);
            if (!resolved)
                return std::unexpected(
                    reader::part_error(XlsxReadErrorKind::InvalidRelationshipTarget, source_id)
                        .with_detail(*target)
                        .with_cause(std::move(resolved.error())));
            relationship.target = resolved->text();
        } else {
            relationship.target = std::move(*target);
        }
        // The id is copied here because the emplace below moves the original into the map key.
        relationship.id = *id;
        relationship.type = std::move(*type);
        if (!by_id.emplace(std::move(*id), std::move(relationship)).second)
            return std::unexpected(
                reader::part_error(XlsxReadErrorKind::InvalidRelationships, source_id)
                    .with_detail("duplicate relationship ID"));
        return {};
    };
    GRIDMINT_TRY_BIND(read, reader::read_package_xml(bytes, source_id, limits, "Relationships",
                                                     kRelationshipsNamespace, handle,
                                                     XlsxReadErrorKind::InvalidRelationships));
    // Map order becomes the output order. Ids sort as text, so rId10 comes before rId2.
    std::vector<Relationship> out;
    out.reserve(by_id.size());
    for (auto& [id, relationship] : by_id) out.push_back(std::move(relationship));
    return out;
}

// This type has a single URI and no row in kTypes, so the text is compared directly.
bool has_vba_project_relationship(std::span<const Relationship> relationships) {
    return std::any_of(relationships.begin(), relationships.end(),
                       [](const Relationship& r) { return r.type == kVbaProjectRelationshipType; });
}

bool has_external_link_relationship(std::span<const Relationship> relationships) {
    return std::any_of(relationships.begin(), relationships.end(), [](const Relationship& r) {
        return is_relationship_type(r.type, RelationshipType::ExternalLink);
    });
}

}  // namespace gridmint::xlsx::package
