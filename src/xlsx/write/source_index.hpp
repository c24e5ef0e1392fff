#pragma once

// Access to the source package of a document-backed save: the archive opened once over
// the shared source bytes (never copied), its file entries indexed by normalized part
// name, and bounded reads of whole parts by that name.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "xlsx/package/path.hpp"
#include "xlsx/package/zip_reader.hpp"
#include "xlsx/write/write_error.hpp"

namespace gridmint::xlsx::write {

struct SourcePartIndex {
    package::ZipArchive archive;
    // Normalized part name to the entry's position in central-directory order; directory
    // entries have none. Names are looked up as the package compares them, without regard
    // to ASCII case.
    std::map<std::string, std::size_t, package::PartNameLess> parts;
    // The entry size bound of the read limits the package was opened under: no part is
    // inflated past it, nor past its own declared size.
    std::uint64_t max_part_bytes = 0;
};

// Opens the archive and indexes every file entry; an archive failure maps to Io or
// InvalidPackagePlan with the archive error as cause, an entry name that is not a part
// name to InvalidPackagePlan with the read error as cause. A later entry of the same
// name replaces an earlier one.
WriteResult<SourcePartIndex> index_source_package(package::SharedBytes archive,
                                                  std::uint64_t max_part_bytes);

// The whole decompressed part, looked up by its normalized name (no leading "/"). A name not in the
// index fails with InvalidPackagePlan, detail "source package part was not found"; bad data
// (corrupt stream, CRC mismatch, more or fewer bytes than declared) fails with Io and the package
// part name as source id. A part declared larger than `max_part_bytes` fails with
// ResourceLimitExceeded before it is inflated.
WriteResult<std::string> read_source_part(const SourcePartIndex& index, std::string_view name);

// Whether the reader passes over an entry without naming a part: its name is empty, or
// "/" alone. A document-backed save leaves such an entry out of what it writes.
bool is_unnamed_entry(const package::ZipEntry& entry);

// The failure of opening entry `position` for reading: its local header, then the
// encryption flag and the method (only stored and deflated entries can be opened).
// Errors come back as the archive error.
std::expected<void, package::ZipError> open_source_entry(const package::ZipArchive& archive,
                                                         std::size_t position);

}  // namespace gridmint::xlsx::write
