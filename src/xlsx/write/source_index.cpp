/*
 * Opens the source package and serves its parts by name, holding each one to its declared size.
 * index_source_package keeps the archive and the map from name to position together in one
 * SourcePartIndex; read_source_part looks a name up there, runs open_source_entry on the position
 * and then inflates the entry. Indexing checks only local headers and names, so an encrypted entry
 * or one with another compression method fails when it is read, not before. The positions in the
 * map have a meaning only for the archive stored beside them.
 */
#include "xlsx/write/source_index.hpp"

#include <limits>

#include "base/propagate.hpp"
#include "xlsx/package/path.hpp"
#include "xlsx/write/archive_output.hpp"

namespace gridmint::xlsx::write {

namespace {

using package::ZipError;
using package::ZipErrorKind;

// A part whose data ends before, or runs past, the size its central directory declares.
struct DeclaredSizeMismatch {
    std::uint64_t declared = 0;
    std::uint64_t delivered = 0;
    bool longer = false;
    std::string text() const {
        return std::string(longer ? "entry data runs past its declared size of "
                                  : "entry data ends before its declared size of ") +
               std::to_string(declared) + " bytes";
    }
};

}  // namespace

bool is_unnamed_entry(const package::ZipEntry& entry) {
    return entry.raw_name.empty() || entry.raw_name == "/";
}

std::expected<void, ZipError> open_source_entry(const package::ZipArchive& archive,
                                                std::size_t position) {
    // The offset itself is dropped: the call is made for the error it gives on a bad local header,
    // before the flags and the method are looked at.
    GRIDMINT_TRY(archive.data_offset(position));
    const package::ZipEntry& entry = archive.entry(position);
    if (entry.is_encrypted())
        return std::unexpected(ZipError{ZipErrorKind::EncryptedEntry, position});
    // This error carries the method number, where the encrypted case above carries the entry's
    // position.
    if (entry.method != static_cast<std::uint16_t>(package::ZipMethod::Stored) &&
        entry.method != static_cast<std::uint16_t>(package::ZipMethod::Deflated))
        return std::unexpected(ZipError{ZipErrorKind::UnsupportedMethod, entry.method});
    return {};
}

WriteResult<SourcePartIndex> index_source_package(package::SharedBytes archive,
                                                  std::uint64_t max_part_bytes) {
    // The source was opened under its entry limit already; the count here is bounded by
    // the archive's own length.
    auto opened = package::ZipArchive::open(
        std::move(archive), package::ZipOpenOptions{std::numeric_limits<std::uint64_t>::max()});
    if (!opened) return std::unexpected(write_error_from_zip(opened.error()));
    SourcePartIndex index{std::move(*opened), {}, max_part_bytes};
    for (std::size_t i = 0; i < index.archive.size(); ++i) {
        // Runs before directories and unnamed entries are skipped, so a bad local header on one of
        // those fails the whole index too.
        if (auto offset = index.archive.data_offset(i); !offset)
            return std::unexpected(write_error_from_zip(offset.error()));
        const package::ZipEntry& entry = index.archive.entry(i);
        if (entry.decoded_name_ends_with_separator() || is_unnamed_entry(entry)) continue;
        auto name = package::part_name_from_entry(entry.raw_name);
        if (!name)
            return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::InvalidPackagePlan)
                                       .with_cause(std::move(name.error())));
        // Names compare without regard to ASCII case and the key already stored stays:
        // xl/Styles.xml at position 3, then xl/styles.xml at 7, leaves one entry with the first
        // spelling and position 7.
        index.parts.insert_or_assign(name->text(), i);
    }
    return index;
}

WriteResult<std::string> read_source_part(const SourcePartIndex& index, std::string_view name) {
    auto found = index.parts.find(name);
    if (found == index.parts.end())
        return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::InvalidPackagePlan)
                                   .with_detail("source package part was not found")
                                   .with_source_id(name));
    const std::size_t position = found->second;
    if (auto opened = open_source_entry(index.archive, position); !opened)
        return std::unexpected(write_error_from_zip(opened.error()));

    const std::uint64_t declared = index.archive.entry(position).uncompressed_size;
    // A part declared at exactly the limit still passes.
    if (declared > index.max_part_bytes)
        return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::ResourceLimitExceeded)
                                   .with_detail(limit_detail("max_entry_uncompressed_bytes",
                                                             declared, index.max_part_bytes))
                                   .with_source_id(name));
    // One byte past the declared size tells a lying entry from an honest one without
    // inflating more than that.
    const std::uint64_t bound =
        declared == std::numeric_limits<std::uint64_t>::max() ? declared : declared + 1;
    // For 100 declared bytes the bound is 101, for 0 it is 1. At the largest 64-bit value adding
    // one would wrap to 0, so there the bound is the declared size itself.
    auto bytes = index.archive.read(position, bound);
    if (!bytes)
        return std::unexpected(
            XlsxWriteError(XlsxWriteErrorKind::Io).with_source_id(name).with_cause(bytes.error()));
    // Only the exact length passes: with 100 declared, 101 bytes set `longer` and 60 do not. A
    // part declared as 0 bytes that yields none is returned as an empty string.
    if (bytes->size() != declared)
        return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::Io)
                                   .with_source_id(name)
                                   .with_cause(DeclaredSizeMismatch{declared, bytes->size(),
                                                                    bytes->size() > declared}));
    return std::move(*bytes);
}

}  // namespace gridmint::xlsx::write
