#pragma once

// Opening a package: the archive-level limits checked from the central directory before
// anything is inflated, the index of part names, the content types, the package and
// workbook relationships, the main part and the package kind.

#include "xlsx/package/content_types.hpp"
#include "xlsx/package/part_reads.hpp"
#include "xlsx/package/path.hpp"
#include "xlsx/package/zip_reader.hpp"
#include "xlsx/reader/read_error.hpp"
#include "xlsx/write/document_kind.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

namespace gridmint::xlsx::package {

// One package kind for reading and writing: the opener decides it, the file output
// compares it with the destination extension.
using DocumentKind = write::DocumentKind;

struct SourcePackage {
    ZipArchive archive;
    ContentTypes content_types;
    std::optional<PartName> styles_part;
    std::optional<PartName> shared_strings_part;
    std::optional<PartName> metadata_part;
    PartName workbook_part;
    PartIndex part_index;
    reader::XlsxReadLimits limits;
    std::uint64_t archive_len = 0;
    // Declared sizes of the package parts read so far through read_part_bytes, saturating; the
    // reading code keeps adding to it.
    std::uint64_t bytes_read = 0;
    std::map<std::string, PartName> worksheets;  // relationship id to worksheet part
    // Relationship id to a chart, dialog or macro sheet, which the read keeps unread.
    std::map<std::string, OtherSheetRelationship> other_sheets;
    std::uint64_t external_relationship_count = 0;
    bool has_external_link = false;
    bool has_vba_project = false;
    DocumentKind kind = DocumentKind::Xlsx;

    // Reads one part of this package under its limits, advancing `bytes_read`.
    std::expected<std::string, XlsxReadError> read_part(const PartName& part) {
        return read_part_bytes(archive, part_index, part, limits, bytes_read);
    }
};

// A ZIP archive error as a read error: InvalidZip, the archive error as cause, no detail
// and no source id.
XlsxReadError invalid_zip_error(const ZipError& error);

std::expected<SourcePackage, XlsxReadError> open_package(SharedBytes input,
                                                         const reader::XlsxReadLimits& limits);

}  // namespace gridmint::xlsx::package
