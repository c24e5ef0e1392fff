#pragma once

// The package-level use of the ZIP writer: mapping archive errors onto write errors, the
// entry limits of a canonical part map, and the canonical archive itself (every part
// deflated at one fixed level, dated 1980-01-01 00:00:00, mode 0644, in ascending byte order
// of the names, so that the same parts give the same bytes).

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"
#include "xlsx/write/zip_writer.hpp"

namespace gridmint::xlsx::write {

// Part name (no leading "/") to part bytes. std::string compares its chars as unsigned
// values, so the map order is the byte order of the names.
using PartMap = std::map<std::string, std::string, std::less<>>;

// An archive error of the reader or the writer: an I/O-class failure becomes Io, every
// other failure InvalidPackagePlan, with the archive error as cause and neither detail
// nor source id.
template <class ZipError>
requires requires(const ZipError& e) {
    { e.is_io() } -> std::convertible_to<bool>;
    { e.text() } -> std::convertible_to<std::string>;
}
XlsxWriteError write_error_from_zip(ZipError error) {
    auto kind = error.is_io() ? XlsxWriteErrorKind::Io : XlsxWriteErrorKind::InvalidPackagePlan;
    return XlsxWriteError(kind).with_cause(std::move(error));
}

// The archive comment of a patched package: longer than 65535 bytes fails with Io and the
// detail "ZIP archive comment exceeds 65535 bytes".
WriteResult<void> set_archive_comment(ZipWriter& writer, std::string_view comment);

// "max_entries" against the package part count, then "max_entry_uncompressed_bytes" against each
// part in map order, then "max_total_uncompressed_bytes" against their total (summed in
// 128 bits, so the detail shows the total in full).
WriteResult<void> check_canonical_entry_limits(const PartMap& parts, const XlsxWriteLimits& limits);

// Every part written with the canonical entry options, in map order; the finished length
// is checked against "max_output_archive_bytes", then "max_temporary_storage_bytes".
WriteResult<std::vector<unsigned char>> write_canonical_archive(
    const PartMap& parts, std::uint64_t max_output_archive_bytes,
    std::uint64_t max_temporary_storage_bytes);

// The deflate level of every part the writer makes: the sizes of the other writers' packages
// at a fraction of the time of zlib's default level.
inline constexpr int package_deflate_level = 1;

// The options of every canonical entry and of every part a document-backed save adds:
// deflated at package_deflate_level.
ZipEntryOptions canonical_entry_options();

// Writes a whole entry of new bytes. An entry that would come out smaller than its data by
// more than the ratio a later open refuses is stored instead: what the writer saves must
// open again with the reader's limits.
ZipWriteResult<void> write_new_entry(ZipWriter& writer, std::string_view name,
                                     const ZipEntryOptions& options, std::string_view bytes);

}  // namespace gridmint::xlsx::write
