/*
 * Turns the bytes of a workbook file into a SourcePackage, or into the first error met. The
 * archive is judged as a whole first (length, entry count, overlapping data, names and declared
 * sizes), which yields the part index that later lookups go through. Control then follows the
 * package's own chain: content types, package relationships, main workbook part, workbook
 * relationships, then sheets and support parts. One byte counter runs through the part reads and
 * is handed on in the result, so later reads continue the same total.
 */
#include "xlsx/package/opener.hpp"

#include "base/int128.hpp"
#include "base/propagate.hpp"
#include "xlsx/package/compound_file.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace gridmint::xlsx::package {

using reader::XlsxReadErrorKind;

XlsxReadError invalid_zip_error(const ZipError& error) {
    return XlsxReadError(XlsxReadErrorKind::InvalidZip).with_cause(error);
}

namespace {

// Compressed data ranges as closed intervals [start, end]. Sorting by start and keeping
// the furthest end seen finds any overlap in n log n (the archive may hold thousands of
// entries).
std::expected<void, XlsxReadError> check_overlaps(const ZipArchive& archive) {
    struct Range {
        std::uint64_t start;
        std::uint64_t end;
    };
    std::vector<Range> ranges;
    ranges.reserve(archive.size());
    for (std::size_t i = 0; i < archive.size(); ++i) {
        const std::uint64_t size = archive.entry(i).compressed_size;
        // An entry without data occupies no range; index_parts still checks its data offset.
        if (size == 0) continue;
        auto start = archive.data_offset(i);
        if (!start) return std::unexpected(invalid_zip_error(start.error()));
        ranges.push_back(Range{*start, *start + size});  // inside the archive, cannot overflow
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        // Comparing sorted neighbours is enough, since the loop stops at the first clash. Data of
        // 50 bytes at 100 gives [100, 150], so a next start of 150 is refused just as 120 is: a
        // ZIP archive puts a local header before each entry's data, so two sound ranges do not
        // touch.
        if (ranges[i].start <= ranges[i - 1].end)
            return std::unexpected(XlsxReadError(XlsxReadErrorKind::OverlappingEntries));
        ranges[i].end = std::max(ranges[i].end, ranges[i - 1].end);
    }
    return {};
}

std::expected<PartIndex, XlsxReadError> index_parts(const ZipArchive& archive,
                                                    const reader::XlsxReadLimits& limits) {
    PartIndex index;
    // 128 bits hold the sum of far more 64-bit sizes than an archive can list, so the total cannot
    // wrap round below the limit.
    base::u128 total = 0;
    for (std::size_t i = 0; i < archive.size(); ++i) {
        // Runs before the name is looked at, so directories and empty entries, which
        // check_overlaps may pass over, need a valid data offset too.
        if (auto located = archive.data_offset(i); !located)
            return std::unexpected(invalid_zip_error(located.error()));
        const ZipEntry& entry = archive.entry(i);
        std::string_view name = entry.raw_name;
        // "xl/" is checked as "xl"; a bare "/" becomes empty and is skipped.
        if (name.ends_with('/')) name.remove_suffix(1);
        if (name.empty()) continue;
        // Directory names must obey the same rules, so a malformed one refuses the package
        // although directories are not indexed.
        GRIDMINT_TRY_BIND(part, part_name_from_entry(name));
        if (entry.decoded_name_ends_with_separator()) continue;  // a directory
        if (entry.is_encrypted())
            return std::unexpected(
                XlsxReadError(XlsxReadErrorKind::EncryptedEntry).with_source_id(part->text()));
        if (entry.method != static_cast<std::uint16_t>(ZipMethod::Stored) &&
            entry.method != static_cast<std::uint16_t>(ZipMethod::Deflated))
            return std::unexpected(
                XlsxReadError(XlsxReadErrorKind::UnsupportedCompression)
                    .with_detail("Unsupported(" + reader::decimal(entry.method) + ")")
                    .with_source_id(part->text()));
        const std::uint64_t size = entry.uncompressed_size;
        if (size > limits.max_entry_uncompressed_bytes)
            return std::unexpected(XlsxReadError(XlsxReadErrorKind::EntryTooLarge)
                                       .with_detail(reader::decimal(size))
                                       .with_source_id(part->text()));
        total += size;
        if (total > limits.max_total_uncompressed_bytes)
            return std::unexpected(XlsxReadError(XlsxReadErrorKind::TotalUncompressedTooLarge));
        if (size > 0) {
            const std::uint64_t compressed = entry.compressed_size;
            // Multiplying in 128 bits avoids both overflow and the rounding of a division. With a
            // ratio limit of 100, an entry of 10 compressed bytes may declare up to 1000 bytes,
            // and 1001 is refused. A non-empty entry with no compressed data fails at any limit.
            if (compressed == 0 || base::u128(compressed) * limits.max_compression_ratio < size)
                return std::unexpected(XlsxReadError(XlsxReadErrorKind::CompressionRatioExceeded)
                                           .with_source_id(part->text()));
        }
        // Copied first, because emplace may move the name out of `part` even when it inserts
        // nothing.
        const std::string source_id = part->text();
        // Names meet here in normalised form, so "xl\a.xml" and "xl/a.xml" count as the same part.
        if (!index.emplace(std::move(*part), i).second)
            return std::unexpected(
                XlsxReadError(XlsxReadErrorKind::DuplicatePart).with_source_id(source_id));
    }
    return index;
}

}  // namespace

std::expected<SourcePackage, XlsxReadError> open_package(SharedBytes input,
                                                         const reader::XlsxReadLimits& limits) {
    const std::uint64_t length = input ? input->size() : 0;
    if (length > limits.max_archive_bytes)
        return std::unexpected(
            XlsxReadError(XlsxReadErrorKind::ArchiveTooLarge).with_detail(reader::decimal(length)));

    // A second handle, since `input` is moved into the archive and the bytes are needed again if
    // opening fails.
    const SharedBytes bytes = input;
    auto archive = ZipArchive::open(std::move(input), ZipOpenOptions{limits.max_entries});
    if (!archive) {
        if (archive.error().kind == ZipErrorKind::TooManyEntries)
            return std::unexpected(XlsxReadError(XlsxReadErrorKind::TooManyEntries)
                                       .with_detail(reader::decimal(archive.error().value)));
        XlsxReadError error = invalid_zip_error(archive.error());
        // An encrypted or a legacy binary workbook is no ZIP archive; the detail says
        // which, so that the user knows to decrypt or convert it.
        if (bytes)
            if (auto detail = compound_file_detail(*bytes))
                error = std::move(error).with_detail(*detail);
        return std::unexpected(std::move(error));
    }
    GRIDMINT_TRY(check_overlaps(*archive));
    GRIDMINT_TRY_BIND(index, index_parts(*archive, limits));

    std::uint64_t bytes_read = 0;
    GRIDMINT_TRY_BIND(content_types_part, part_name_from_entry(kContentTypesPartName));
    GRIDMINT_TRY_BIND(content_types_bytes,
                      read_part_bytes(*archive, *index, *content_types_part, limits, bytes_read));
    GRIDMINT_TRY_BIND(content_types,
                      read_content_types(*content_types_bytes, content_types_part->view(), limits));

    // These relationships belong to the package and not to a part, so no owner is passed; the
    // workbook's own are read below with the workbook part as owner.
    GRIDMINT_TRY_BIND(package_rels_part, part_name_from_entry("_rels/.rels"));
    GRIDMINT_TRY_BIND(package_rels_bytes,
                      read_part_bytes(*archive, *index, *package_rels_part, limits, bytes_read));
    GRIDMINT_TRY_BIND(
        package_relationships,
        read_relationships(*package_rels_bytes, *package_rels_part, std::nullopt, limits));

    GRIDMINT_TRY_BIND(workbook_part, find_office_document(*package_relationships));
    // A default content type can match by extension alone, so the presence of the part is tested
    // separately.
    GRIDMINT_TRY(require_part(*index, *workbook_part));
    static constexpr std::array<std::string_view, 2> kMainContentTypes{kWorkbookContentType,
                                                                       kMacroWorkbookContentType};
    GRIDMINT_TRY(require_content_type_one_of(*content_types, *workbook_part, kMainContentTypes));
    // The check above leaves two possible types, so anything but the macro type is the plain
    // workbook.
    const DocumentKind kind =
        content_type_for(*content_types, *workbook_part) == kMacroWorkbookContentType
            ? DocumentKind::Xlsm
            : DocumentKind::Xlsx;

    // For "xl/workbook.xml" this is "xl/_rels/workbook.xml.rels". The part has to exist:
    // read_part_bytes fails with MissingPart otherwise.
    GRIDMINT_TRY_BIND(workbook_rels_part, rels_part_name(*workbook_part));
    GRIDMINT_TRY_BIND(workbook_rels_bytes,
                      read_part_bytes(*archive, *index, *workbook_rels_part, limits, bytes_read));
    GRIDMINT_TRY_BIND(
        workbook_relationships,
        read_relationships(*workbook_rels_bytes, *workbook_rels_part, *workbook_part, limits));

    GRIDMINT_TRY_BIND(
        worksheets, collect_worksheet_relationships(*workbook_relationships, *index, *content_types,
                                                    *workbook_rels_part));

    struct Singleton {
        RelationshipMatcher matcher;
        std::string_view content_type;
        std::optional<PartName> found;
    };
    // The order must match the indexes 0, 1 and 2 that fill `package` below.
    std::array<Singleton, 3> singletons{
        {{is_styles_relationship, kStylesContentType, std::nullopt},
         {is_shared_strings_relationship, kSharedStringsContentType, std::nullopt},
         {is_sheet_metadata_relationship, kSheetMetadataContentType, std::nullopt}}};
    for (Singleton& singleton : singletons) {
        GRIDMINT_TRY_BIND(
            found, find_singleton_relationship(*workbook_relationships, *index, *workbook_rels_part,
                                               singleton.matcher));
        // A workbook may name none of these parts, but one it does name must carry the expected
        // content type.
        if (*found) {
            GRIDMINT_TRY(require_content_type(*content_types, **found, singleton.content_type));
        }
        singleton.found = std::move(*found);
    }

    // Has to run before `index` is moved into the package.
    auto other_sheets = collect_other_sheet_relationships(*workbook_relationships, *index);
    // The index stores entry positions and not pointers, so it stays valid when the archive is
    // moved beside it.
    SourcePackage package{
        .archive = std::move(*archive),
        .content_types = std::move(*content_types),
        .styles_part = std::move(singletons[0].found),
        .shared_strings_part = std::move(singletons[1].found),
        .metadata_part = std::move(singletons[2].found),
        .workbook_part = std::move(*workbook_part),
        .part_index = std::move(*index),
        .limits = limits,
        .archive_len = length,
        .bytes_read = bytes_read,
        .worksheets = std::move(*worksheets),
        .other_sheets = std::move(other_sheets),
        .external_relationship_count = count_external_relationships(*package_relationships) +
                                       count_external_relationships(*workbook_relationships),
        .has_external_link = has_external_link(*workbook_relationships),
        .has_vba_project = has_vba_project(*workbook_relationships),
        .kind = kind,
    };
    return package;
}

}  // namespace gridmint::xlsx::package
