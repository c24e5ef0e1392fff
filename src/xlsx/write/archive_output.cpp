/*
 * Turns a map of package parts into the bytes of one ZIP archive and holds write limits against
 * the parts and the result. Parts go in map order, with one shared set of entry options, into a
 * single ZipWriter whose finished length is then measured. Entry limits are a separate step that
 * write_canonical_archive does not run, so a caller that wants them calls
 * check_canonical_entry_limits itself.
 */
#include "xlsx/write/archive_output.hpp"

#include <limits>

#include "base/int128.hpp"
#include "base/propagate.hpp"
#include "xlsx/reader/read_error.hpp"

namespace gridmint::xlsx::write {

namespace {

// Local header (30) and central header (46) of a stored entry without extra fields, and
// the end record (22) without a comment.
constexpr std::size_t stored_entry_overhead = 30 + 46;
constexpr std::size_t end_record_size = 22;

// Gives Io for every writer failure, whatever its class, unlike write_error_from_zip, which sorts
// by is_io().
XlsxWriteError io_from_zip(ZipWriteError error) {
    return XlsxWriteError(XlsxWriteErrorKind::Io).with_cause(std::move(error));
}

}  // namespace

ZipEntryOptions canonical_entry_options() {
    ZipEntryOptions options;
    options.method = ZipCompression::Deflated;
    options.deflate_level = package_deflate_level;
    options.modified = DosDateTime{};  // 1980-01-01 00:00:00
    options.unix_mode = 0100644;
    options.large_file = false;
    return options;
}

ZipWriteResult<void> write_new_entry(ZipWriter& writer, std::string_view name,
                                     const ZipEntryOptions& options, std::string_view bytes) {
    // The ratio comes from default-constructed read limits, not from limits the caller chose.
    return writer.write_entry(name, options, bytes, reader::XlsxReadLimits{}.max_compression_ratio);
}

WriteResult<void> set_archive_comment(ZipWriter& writer, std::string_view comment) {
    // The ZIP end record holds the comment length in 16 bits, so 65535 bytes pass and 65536 fail
    // before the writer is called.
    if (comment.size() > 0xFFFF)
        return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::Io)
                                   .with_detail("ZIP archive comment exceeds 65535 bytes"));
    if (auto set = writer.set_comment(comment); !set)
        return std::unexpected(write_error_from_zip(set.error()));
    return {};
}

WriteResult<void> check_canonical_entry_limits(const PartMap& parts,
                                               const XlsxWriteLimits& limits) {
    if (auto checked = check_write_limit("max_entries", parts.size(), limits.max_entries); !checked)
        return checked;
    base::u128 total = 0;
    for (const auto& [name, bytes] : parts) {
        if (auto checked = check_write_limit("max_entry_uncompressed_bytes", bytes.size(),
                                             limits.max_entry_uncompressed_bytes);
            !checked)
            return checked;
        total += bytes.size();  // cannot wrap: a 128-bit sum of in-memory lengths
    }
    // Compared only after the loop, so a single oversized part is reported first and the detail
    // carries the complete sum.
    if (total > limits.max_total_uncompressed_bytes)
        return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::ResourceLimitExceeded)
                                   .with_detail(limit_detail("max_total_uncompressed_bytes", total,
                                                             limits.max_total_uncompressed_bytes)));
    return {};
}

WriteResult<std::vector<unsigned char>> write_canonical_archive(
    const PartMap& parts, std::uint64_t max_output_archive_bytes,
    std::uint64_t max_temporary_storage_bytes) {
    ZipWriter writer;
    // The stored size bounds what the parts deflate to (but for a few bytes of incompressible
    // data), so the buffer is allocated once; its pages past the output are never touched.
    std::size_t bound = end_record_size;
    // A name counts twice because the local and the central header both hold it: one part with an
    // 11-byte name and 100 bytes adds 76 + 22 + 100 = 198, for a bound of 220.
    for (const auto& [name, bytes] : parts)
        bound += stored_entry_overhead + 2 * name.size() + bytes.size();
    writer.reserve(bound);

    const ZipEntryOptions options = canonical_entry_options();
    for (const auto& [name, bytes] : parts)
        if (auto written = write_new_entry(writer, name, options, bytes); !written)
            return std::unexpected(io_from_zip(written.error()));
    auto archive = std::move(writer).finish();
    if (!archive) return std::unexpected(io_from_zip(archive.error()));

    // Known only once the archive is finished; if both limits are exceeded,
    // max_output_archive_bytes is the one reported.
    const std::uint64_t length = archive->size();
    GRIDMINT_TRY(check_write_limit("max_output_archive_bytes", length, max_output_archive_bytes));
    GRIDMINT_TRY(
        check_write_limit("max_temporary_storage_bytes", length, max_temporary_storage_bytes));
    return std::move(*archive);
}

}  // namespace gridmint::xlsx::write
