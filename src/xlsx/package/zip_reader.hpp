#pragma once

// Reading ZIP archives held whole in memory: the end of central directory (with ZIP64),
// the central-directory entries with their raw fields, local headers, the compressed
// bytes of an entry as stored, and bounded inflation (zlib) with the CRC-32 checked at
// the end of each entry. Sizes, counts and offsets are checked against the archive's own
// length; the package opener applies the configured limits on top of what this reports.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gridmint::xlsx::package {

// The immutable, shared bytes of a whole archive.
using SharedBytes = std::shared_ptr<const std::vector<unsigned char>>;

enum class ZipErrorKind : std::uint8_t {
    NoEndOfCentralDirectory,  // no end-of-central-directory record
    MultiDisk,                // spanned or split archive
    InvalidZip64,             // ZIP64 record or extra field missing or malformed
    InvalidCentralDirectory,  // central directory outside the archive or malformed
    InvalidLocalHeader,       // local header missing, malformed or outside the archive
    EntryDataOutOfBounds,     // compressed bytes run past the archive
    TooManyEntries,           // more central-directory entries than the caller allows
    EntryIndexOutOfRange,
    EncryptedEntry,      // opening an encrypted entry for reading
    UnsupportedMethod,   // opening an entry of a method other than stored or deflated
    InvalidDeflateData,  // corrupt deflate stream
    TruncatedEntry,      // deflate stream or stored data ends early
    ChecksumMismatch,    // CRC-32 of the delivered bytes differs from the entry's
    OutOfMemory,
};

struct ZipError {
    ZipErrorKind kind;
    std::uint64_t value = 0;  // the entry index, the count or the method, by kind
    // I/O-class failures (bad data of an entry being read) as opposed to a malformed
    // archive structure.
    bool is_io() const;
    std::string text() const;
    std::string debug() const;
};

enum class ZipMethod : std::uint16_t { Stored = 0, Deflated = 8 };

// One central-directory entry, its fields as the archive declares them (ZIP64 values
// already substituted). Spans point into the archive bytes.
struct ZipEntry {
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t modified_time = 0;
    std::uint16_t modified_date = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t disk_start = 0;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t local_header_offset = 0;
    std::string_view raw_name;  // name bytes as stored
    std::span<const unsigned char> extra;
    std::string_view comment;

    bool is_encrypted() const { return (flags & 0x0001) != 0; }
    bool name_is_utf8() const { return (flags & 0x0800) != 0; }
    // Whether the decoded name ends with "/" or "\". Either decoding of the name (UTF-8
    // when flagged, code page 437 otherwise) keeps every ASCII byte as itself and never
    // ends a character in a byte below 0x80 that is not that character, so this is a
    // test of the last raw byte.
    bool decoded_name_ends_with_separator() const {
        return !raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\');
    }
};

struct ZipOpenOptions {
    // Central directories declaring more entries fail with TooManyEntries (carrying the
    // declared count) before any entry record is stored.
    std::uint64_t max_entries = 65535;
};

class ZipArchive {
public:
    static std::expected<ZipArchive, ZipError> open(SharedBytes bytes, ZipOpenOptions options = {});

    std::size_t size() const { return entries_.size(); }
    const ZipEntry& entry(std::size_t index) const { return entries_[index]; }
    std::span<const ZipEntry> entries() const { return entries_; }
    std::string_view comment() const { return comment_; }
    std::uint64_t archive_length() const { return bytes_->size(); }
    const SharedBytes& bytes() const { return bytes_; }

    // Reads entry i's local header, whatever its encryption or method, and returns the
    // offset at which its compressed data starts; the data must lie inside the archive.
    std::expected<std::uint64_t, ZipError> data_offset(std::size_t index) const;

    // The compressed bytes of entry i exactly as stored (for raw copies).
    std::expected<std::span<const unsigned char>, ZipError> raw_data(std::size_t index) const;

    // The entry's delivered bytes, at most `max_bytes` of them: stored data is copied,
    // deflated data inflated. When the entry holds more than `max_bytes`, the result has
    // exactly `max_bytes` bytes and no checksum is tested; otherwise the CRC-32 of the
    // whole data is compared with the entry's. Encrypted entries and other methods fail.
    std::expected<std::string, ZipError> read(std::size_t index, std::uint64_t max_bytes) const;

private:
    ZipArchive(SharedBytes bytes) : bytes_(std::move(bytes)) {}

    SharedBytes bytes_;
    std::vector<ZipEntry> entries_;
    std::string_view comment_;
};

}  // namespace gridmint::xlsx::package
