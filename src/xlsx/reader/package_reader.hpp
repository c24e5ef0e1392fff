#pragma once

// Reading a whole workbook package, from bytes in memory or from a file: the archive is
// opened and checked, then the workbook part, styles, shared strings and each worksheet
// with its tables are read in order into a new model snapshot. External links and macros
// are noted as diagnostics and never opened or run. The first fatal error ends the read.

#include "workbook/workbook_model.hpp"
#include "xlsx/package/opener.hpp"
#include "xlsx/reader/archive_input.hpp"
#include "xlsx/reader/diagnostics.hpp"
#include "xlsx/reader/presentation.hpp"
#include "xlsx/reader/read_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace gridmint::xlsx::reader {

enum class SourceOrigin : std::uint8_t { File = 1, Bytes = 2 };

// What a later document-backed save needs of the package it patches.
struct SourceDocument {
    package::SharedBytes archive;
    Sha256Digest sha256{};
    XlsxReadLimits limits;
    package::DocumentKind kind = package::DocumentKind::Xlsx;
    package::PartName workbook_part;
    std::map<std::uint32_t, package::PartName> sheet_parts;  // sheet id to worksheet part
    std::map<std::uint32_t, package::PartName> table_parts;  // table id to table part
    std::optional<package::PartName> styles_part;
    std::optional<package::PartName> shared_strings_part;
    std::optional<package::PartName> metadata_part;
    // The "cm" value of the first cell metadata block that marks a dynamic-array formula;
    // none when the metadata part has no such block (or there is no metadata part).
    std::optional<std::uint64_t> dynamic_array_cell_metadata;
    // The model as read; a document-backed save compares the draft with it.
    std::shared_ptr<const workbook::WorkbookModel> model;
    // The presentation records as read (a save reads the sheets' right-to-left flags);
    // null for a document made by hand.
    std::shared_ptr<const workbook::SheetPresentations> presentation;
};

struct OpenedWorkbook {
    workbook::WorkbookModel model;
    std::vector<ReadDiagnostic> diagnostics;
    PresentationMetadata presentation;
    SourceDocument source;
};

// The bytes entry: bounded, copied once and hashed, then read with origin Bytes.
std::expected<OpenedWorkbook, XlsxReadError> read_workbook_archive(
    std::span<const unsigned char> archive, const XlsxReadLimits& limits);

// The file entry: the file is read whole (bounded by field 1) and hashed, origin File.
// Anything but a regular file (links followed) is refused with Io before a byte is read.
std::expected<OpenedWorkbook, XlsxReadError> read_workbook_file(const std::filesystem::path& path,
                                                                const XlsxReadLimits& limits);

// The package read over archive bytes already in memory.
std::expected<OpenedWorkbook, XlsxReadError> read_workbook_package(ArchiveInput input,
                                                                   const XlsxReadLimits& limits,
                                                                   SourceOrigin origin);

}  // namespace gridmint::xlsx::reader
