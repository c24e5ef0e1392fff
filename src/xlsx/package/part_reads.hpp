#pragma once

// Size-checked reads of package parts, and the rules that package relationships must
// satisfy against the package part index and the content types.

#include "xlsx/package/content_types.hpp"
#include "xlsx/package/path.hpp"
#include "xlsx/package/relationships.hpp"
#include "xlsx/package/zip_reader.hpp"
#include "xlsx/reader/read_error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gridmint::xlsx::package {

// Every file entry of the archive under its part name; the value is the entry's position
// in the central directory.
using PartIndex = std::map<PartName, std::uint64_t>;

inline constexpr std::string_view kWorkbookContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
inline constexpr std::string_view kMacroWorkbookContentType =
    "application/vnd.ms-excel.sheet.macroEnabled.main+xml";
inline constexpr std::string_view kWorksheetContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
inline constexpr std::string_view kStylesContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
inline constexpr std::string_view kSharedStringsContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";
inline constexpr std::string_view kSheetMetadataContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml";
inline constexpr std::string_view kTableContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.table+xml";

// Inflates one part, never more than field 3 + 1 bytes, and checks what it got against
// field 3 and the declared size; adds the declared size to `bytes_read` and checks the
// sum against field 4.
std::expected<std::string, XlsxReadError> read_part_bytes(const ZipArchive& archive,
                                                          const PartIndex& index,
                                                          const PartName& part,
                                                          const reader::XlsxReadLimits& limits,
                                                          std::uint64_t& bytes_read);

std::expected<void, XlsxReadError> require_part(const PartIndex& index, const PartName& part);
std::expected<void, XlsxReadError> require_content_type(const ContentTypes& types,
                                                        const PartName& part,
                                                        std::string_view expected);
std::expected<void, XlsxReadError> require_content_type_one_of(
    const ContentTypes& types, const PartName& part, std::span<const std::string_view> accepted);

// The one internal officeDocument target of the package relationships.
std::expected<PartName, XlsxReadError> find_office_document(
    std::span<const Relationship> package_relationships);

// Relationship id to worksheet part, from the workbook part's relationships (named
// `rels_part` in errors).
std::expected<std::map<std::string, PartName>, XlsxReadError> collect_worksheet_relationships(
    std::span<const Relationship> relationships, const PartIndex& index, const ContentTypes& types,
    const PartName& rels_part);

// A sheet of the workbook part that is no worksheet: a chart sheet, a dialog sheet or a
// macro sheet, named by its kind word ("chartsheet", "dialogsheet", "macrosheet").
struct OtherSheetRelationship {
    PartName part;
    std::string_view kind;
};

// Relationship id to such a sheet, from the workbook part's relationships. Only internal
// relationships to parts the package holds count: a sheet named by any other one stays
// unresolved, as a sheet whose relationship is missing does.
std::map<std::string, OtherSheetRelationship> collect_other_sheet_relationships(
    std::span<const Relationship> relationships, const PartIndex& index);

using RelationshipMatcher = bool (*)(std::string_view type);
bool is_styles_relationship(std::string_view type);
bool is_shared_strings_relationship(std::string_view type);
bool is_sheet_metadata_relationship(std::string_view type);

// The target of the single relationship the matcher accepts, or none.
std::expected<std::optional<PartName>, XlsxReadError> find_singleton_relationship(
    std::span<const Relationship> relationships, const PartIndex& index, const PartName& rels_part,
    RelationshipMatcher matcher);

// Relationship id to table part, from a worksheet's relationships; empty when the
// worksheet has no relationship part.
std::expected<std::map<std::string, PartName>, XlsxReadError> read_table_relationships(
    const ZipArchive& archive, const PartIndex& index, const ContentTypes& types,
    const reader::XlsxReadLimits& limits, std::uint64_t& bytes_read, const PartName& worksheet);

// External relationships with a non-empty target.
std::uint64_t count_external_relationships(std::span<const Relationship> relationships);
bool has_external_link(std::span<const Relationship> relationships);
bool has_vba_project(std::span<const Relationship> relationships);

}  // namespace gridmint::xlsx::package
