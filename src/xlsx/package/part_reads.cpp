/*
 * Reads single parts under the size limits and checks what relationships point to. A part name is
 * looked up in the index to get its archive position, and the inflated bytes are compared with the
 * limits and the declared size before the caller sees them. The relationship functions work on
 * lists that are already parsed: they filter by type, then test each target against the index and,
 * for worksheets and tables, the content types. Broken required relationships are errors, while
 * unusable ones to other kinds of sheet are passed over.
 */
#include "xlsx/package/part_reads.hpp"

#include <limits>

#include "base/propagate.hpp"

namespace gridmint::xlsx::package {

using reader::XlsxReadErrorKind;

namespace {

// Compares before adding, so the sum is never formed when it would wrap. With a two below the
// maximum and b = 5, a exceeds the maximum minus 5 and the result is the maximum; a wrapped sum of
// 2 would slip under a limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

XlsxReadError with_source(XlsxReadErrorKind kind, const PartName& part) {
    return XlsxReadError(kind).with_source_id(part.text());
}

}  // namespace

std::expected<std::string, XlsxReadError> read_part_bytes(const ZipArchive& archive,
                                                          const PartIndex& index,
                                                          const PartName& part,
                                                          const reader::XlsxReadLimits& limits,
                                                          std::uint64_t& bytes_read) {
    // `bytes_read` stays as it was on every failure up to the size comparison; only a part that
    // passes it is counted.
    auto found = index.find(part);
    if (found == index.end())
        return std::unexpected(with_source(XlsxReadErrorKind::MissingPart, part));
    const std::size_t position = static_cast<std::size_t>(found->second);
    const std::uint64_t declared = archive.entry(position).uncompressed_size;
    // One byte beyond the limit is enough to tell a part that just fits from one that is too
    // large. With a limit of 1000 the cap is 1001: 1000 bytes pass, 1001 are refused below. The
    // saturating sum keeps a limit at the maximum from turning into a cap of 0.
    const std::uint64_t cap = saturating_add(limits.max_entry_uncompressed_bytes, 1);
    auto bytes = archive.read(position, cap);
    if (!bytes) {
        // Bad data of the entry is reported against the package part; failing to reach the entry
        // at all is a fault of the archive.
        if (bytes.error().is_io())
            return std::unexpected(
                with_source(XlsxReadErrorKind::InvalidZip, part).with_cause(bytes.error()));
        return std::unexpected(
            XlsxReadError(XlsxReadErrorKind::InvalidZip).with_cause(bytes.error()));
    }
    const std::uint64_t read = bytes->size();
    // Judges the bytes really inflated, where index_parts could judge only the declared size. It
    // comes before the comparison with that size, so an overlong part is reported as too large and
    // not as a mismatch.
    if (read > limits.max_entry_uncompressed_bytes)
        return std::unexpected(with_source(XlsxReadErrorKind::EntryTooLarge, part));
    // Output that is shorter than declared is refused as well as output that is longer.
    if (read != declared)
        return std::unexpected(with_source(XlsxReadErrorKind::DeclaredSizeMismatch, part)
                                   .with_detail("declared " + reader::decimal(declared) +
                                                " bytes, read " + reader::decimal(read) +
                                                " bytes"));
    // Counts each read and not each part: reading a 400-byte part twice adds 800. The sum stays
    // raised when the check below fails, so later non-empty reads with the same counter and limits
    // fail too.
    bytes_read = saturating_add(bytes_read, declared);
    if (bytes_read > limits.max_total_uncompressed_bytes)
        return std::unexpected(XlsxReadError(XlsxReadErrorKind::TotalUncompressedTooLarge)
                                   .with_detail(reader::decimal(bytes_read)));
    // The explicit move is needed to avoid a copy, because the string is held inside `bytes`.
    return std::move(*bytes);
}

std::expected<void, XlsxReadError> require_part(const PartIndex& index, const PartName& part) {
    if (index.contains(part)) return {};
    return std::unexpected(with_source(XlsxReadErrorKind::MissingPart, part));
}

std::expected<void, XlsxReadError> require_content_type_one_of(
    const ContentTypes& types, const PartName& part, std::span<const std::string_view> accepted) {
    // The two failures stay apart: a part with no content type at all points to the content types,
    // while a part with another type is reported with the type that was found.
    auto type = content_type_for(types, part);
    if (!type)
        return std::unexpected(with_source(XlsxReadErrorKind::InvalidContentTypes, part)
                                   .with_detail("required part has no content type"));
    // Compared byte for byte, so a difference in letter case or an added parameter is no match.
    for (std::string_view candidate : accepted)
        if (*type == candidate) return {};
    return std::unexpected(
        with_source(XlsxReadErrorKind::UnsupportedContentType, part).with_detail(*type));
}

std::expected<void, XlsxReadError> require_content_type(const ContentTypes& types,
                                                        const PartName& part,
                                                        std::string_view expected) {
    // The span points at the parameter `expected`, which lives until the call returns; the callee
    // must not keep it.
    return require_content_type_one_of(types, part,
                                       std::span<const std::string_view>(&expected, 1));
}

std::expected<PartName, XlsxReadError> find_office_document(
    std::span<const Relationship> package_relationships) {
    // Holds the last match, and is used only once the count is known to be exactly 1.
    const Relationship* internal = nullptr;
    std::size_t internal_count = 0;
    for (const Relationship& relationship : package_relationships) {
        if (!is_relationship_type(relationship.type, RelationshipType::OfficeDocument)) continue;
        // An external target ends the search at once, even when an internal one is also present.
        if (relationship.target_mode == TargetMode::External)
            return std::unexpected(XlsxReadError(XlsxReadErrorKind::ExternalWorkbookRelationship));
        internal = &relationship;
        ++internal_count;
    }
    if (internal_count == 0)
        return std::unexpected(XlsxReadError(XlsxReadErrorKind::MissingWorkbookRelationship));
    // Counts relationships and not targets, so two that name the same part are refused as well.
    if (internal_count > 1)
        return std::unexpected(XlsxReadError(XlsxReadErrorKind::DuplicateWorkbookRelationship));
    // Internal targets were resolved into part names when the relationships were read.
    return part_name_from_entry(internal->target);
}

namespace {

// The walk shared by worksheet and table relationships.
std::expected<std::map<std::string, PartName>, XlsxReadError> collect_targets(
    std::span<const Relationship> relationships, RelationshipType type,
    std::string_view external_detail, const PartIndex& index, const ContentTypes& types,
    std::string_view content_type, const PartName& rels_part) {
    std::map<std::string, PartName> out;
    // Serves as a set. The keys are views of the targets in `relationships`, which outlives this
    // call.
    std::map<std::string_view, bool> seen_targets;
    for (const Relationship& relationship : relationships) {
        if (!is_relationship_type(relationship.type, type)) continue;
        if (relationship.target_mode == TargetMode::External)
            return std::unexpected(with_source(XlsxReadErrorKind::InvalidRelationships, rels_part)
                                       .with_detail(external_detail));
        // Two ids may not lead to one part, since the result would then list that part twice.
        if (!seen_targets.emplace(relationship.target, true).second)
            return std::unexpected(with_source(XlsxReadErrorKind::InvalidRelationships, rels_part)
                                       .with_detail("duplicate worksheet relationship target"));
        GRIDMINT_TRY_BIND(target, part_name_from_entry(relationship.target));
        GRIDMINT_TRY(require_part(index, *target));
        GRIDMINT_TRY(require_content_type(types, *target, content_type));
        // Reached only for a part that exists and has the right type, so callers can read the
        // result without repeating these checks.
        out.emplace(relationship.id, std::move(*target));
    }
    return out;
}

}  // namespace

std::expected<std::map<std::string, PartName>, XlsxReadError> collect_worksheet_relationships(
    std::span<const Relationship> relationships, const PartIndex& index, const ContentTypes& types,
    const PartName& rels_part) {
    auto worksheets = collect_targets(relationships, RelationshipType::Worksheet,
                                      "worksheet relationship is external", index, types,
                                      kWorksheetContentType, rels_part);
    if (!worksheets) return worksheets;
    // An empty result is an error for a workbook, but normal for the tables of a worksheet, so the
    // test stands here and not in collect_targets.
    if (worksheets->empty())
        return std::unexpected(
            with_source(XlsxReadErrorKind::MissingWorksheetRelationship, rels_part));
    return worksheets;
}

std::map<std::string, OtherSheetRelationship> collect_other_sheet_relationships(
    std::span<const Relationship> relationships, const PartIndex& index) {
    // The words returned are literals, so the view stored in OtherSheetRelationship stays valid
    // after the relationships are gone. An empty word marks a type that is none of these sheets.
    auto kind_of = [](std::string_view type) -> std::string_view {
        if (is_relationship_type(type, RelationshipType::Chartsheet)) return "chartsheet";
        if (is_relationship_type(type, RelationshipType::Dialogsheet)) return "dialogsheet";
        if (type == kMacrosheetRelationshipType || type == kInternationalMacrosheetRelationshipType)
            return "macrosheet";
        return {};
    };
    std::map<std::string, OtherSheetRelationship> out;
    for (const Relationship& relationship : relationships) {
        const std::string_view kind = kind_of(relationship.type);
        if (kind.empty() || relationship.target_mode == TargetMode::External) continue;
        auto target = part_name_from_entry(relationship.target);
        // Skipped without an error, unlike in collect_targets, because these sheets are not read.
        if (!target || !index.contains(*target)) continue;
        out.emplace(relationship.id, OtherSheetRelationship{std::move(*target), kind});
    }
    return out;
}

// This and the two functions below have the plain signature of RelationshipMatcher, so that
// open_package can keep them in its table.
bool is_styles_relationship(std::string_view type) {
    return is_relationship_type(type, RelationshipType::Styles);
}
bool is_shared_strings_relationship(std::string_view type) {
    return is_relationship_type(type, RelationshipType::SharedStrings);
}
bool is_sheet_metadata_relationship(std::string_view type) {
    return is_relationship_type(type, RelationshipType::SheetMetadata);
}

std::expected<std::optional<PartName>, XlsxReadError> find_singleton_relationship(
    std::span<const Relationship> relationships, const PartIndex& index, const PartName& rels_part,
    RelationshipMatcher matcher) {
    std::optional<PartName> taken;
    for (const Relationship& relationship : relationships) {
        // Other types are ignored before any check, so a broken target among them cannot fail this
        // search.
        if (!matcher(relationship.type)) continue;
        if (relationship.target_mode == TargetMode::External)
            return std::unexpected(
                with_source(XlsxReadErrorKind::InvalidRelationships, rels_part)
                    .with_detail("required workbook support relationship is external"));
        // A second match is refused even if it names the same part. The content type is not looked
        // at here; open_package checks it on the result.
        if (taken)
            return std::unexpected(with_source(XlsxReadErrorKind::InvalidRelationships, rels_part)
                                       .with_detail("duplicate singleton relationship"));
        GRIDMINT_TRY_BIND(target, part_name_from_entry(relationship.target));
        GRIDMINT_TRY(require_part(index, *target));
        taken = std::move(*target);
    }
    return taken;
}

std::expected<std::map<std::string, PartName>, XlsxReadError> read_table_relationships(
    const ZipArchive& archive, const PartIndex& index, const ContentTypes& types,
    const reader::XlsxReadLimits& limits, std::uint64_t& bytes_read, const PartName& worksheet) {
    GRIDMINT_TRY_BIND(rels, rels_part_name(worksheet));
    // Having no relationship part is normal for a worksheet, so this is asked before
    // read_part_bytes, which would answer with MissingPart. For "xl/worksheets/sheet1.xml" the
    // part is "xl/worksheets/_rels/sheet1.xml.rels".
    if (!index.contains(*rels)) return std::map<std::string, PartName>{};
    GRIDMINT_TRY_BIND(bytes, read_part_bytes(archive, index, *rels, limits, bytes_read));
    GRIDMINT_TRY_BIND(relationships, read_relationships(*bytes, *rels, worksheet, limits));
    // The result holds its own ids and part names, so `bytes` and `relationships` may end with
    // this call.
    return collect_targets(*relationships, RelationshipType::Table,
                           "required workbook support relationship is external", index, types,
                           kTableContentType, *rels);
}

std::uint64_t count_external_relationships(std::span<const Relationship> relationships) {
    std::uint64_t count = 0;
    for (const Relationship& relationship : relationships)
        if (relationship.target_mode == TargetMode::External && !relationship.target.empty())
            ++count;
    return count;
}

// open_package passes the workbook's relationships alone, so a link among the package
// relationships adds to the external count but does not set this flag.
bool has_external_link(std::span<const Relationship> relationships) {
    return has_external_link_relationship(relationships);
}

bool has_vba_project(std::span<const Relationship> relationships) {
    return has_vba_project_relationship(relationships);
}

}  // namespace gridmint::xlsx::package
