#pragma once

// Writing a ZIP archive into one growing in-memory buffer: stored and deflated entries
// (zlib raw deflate, CRC-32 by zlib), raw copies of entries that are already compressed,
// entry and archive comments, and ZIP64 records where sizes, offsets or the entry count
// need them. Nothing here reads a clock: every entry carries the date it is given.
//
// Local headers are written with their sizes and CRC in place (patched in the buffer when
// an entry completes), so no data descriptors are used. Entry names are UTF-8; a name
// with a non-ASCII byte gets the UTF-8 flag.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace gridmint::xlsx::write {

enum class ZipWriteErrorKind : std::uint8_t {
    InvalidEntryName,       // empty, longer than 65535 bytes or not UTF-8
    DuplicateEntryName,     // a name already used in this archive
    EntryCommentTooLong,    // an entry comment over 65535 bytes
    ArchiveCommentTooLong,  // the archive comment over 65535 bytes
    UnsupportedMethod,      // a method other than stored (0) and deflated (8); value: it
    InvalidDeflateLevel,    // outside 0 to 9; value: the level
    StoredSizeMismatch,     // a raw stored entry whose two sizes differ
    LargeFileNotMarked,     // an entry of 4 GiB or more without the large-file option
    CompressorFailed,       // zlib refused to initialise or to compress; value: its code
};

struct ZipWriteError {
    ZipWriteErrorKind kind;
    std::int64_t value = 0;
    // The compressor is the writer's byte sink; its failure is the one I/O-class error.
    bool is_io() const { return kind == ZipWriteErrorKind::CompressorFailed; }
    std::string text() const;
};

template <class T>
using ZipWriteResult = std::expected<T, ZipWriteError>;

enum class ZipCompression : std::uint16_t { Stored = 0, Deflated = 8 };

// MS-DOS date and time words; the default is 1980-01-01 00:00:00.
struct DosDateTime {
    std::uint16_t time = 0x0000;
    std::uint16_t date = 0x0021;
    friend bool operator==(const DosDateTime&, const DosDateTime&) = default;
};

// A real calendar date from 1980 to 2107 and a time of day at two-second resolution
// (month 0, day 0, February 30 and hour 24 are not).
bool is_valid_dos_date_time(DosDateTime value);

struct ZipEntryOptions {
    ZipCompression method = ZipCompression::Stored;
    int deflate_level = 6;  // used by deflated entries only
    DosDateTime modified;
    std::uint32_t unix_mode = 0100644;  // file type and permission bits
    bool large_file = false;            // ZIP64 sizes in the headers
};

// The fields of an entry being read that its write options come from, as the source's
// central directory declares them.
struct ZipSourceEntryFields {
    std::uint16_t method = 0;
    std::uint16_t modified_time = 0;
    std::uint16_t modified_date = 0;
    std::uint16_t version_made_by = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
};

// The options a copied or replaced entry keeps from its source: the method (stored and
// deflated only), the date when it is a valid DOS date and time (else 1980-01-01
// 00:00:00), the permission bits (0644 when the entry declares none) marked as a regular
// file, and the large-file option when either size exceeds 4294967295.
ZipWriteResult<ZipEntryOptions> derive_entry_options(const ZipSourceEntryFields& source);

// An entry copied in its compressed form: its compressed bytes, CRC-32 and sizes are
// taken over unchanged. `options.deflate_level` is not used.
struct ZipRawEntry {
    std::string_view name;
    ZipEntryOptions options;
    std::uint32_t crc32 = 0;
    std::uint64_t uncompressed_size = 0;
    std::span<const unsigned char> compressed;
    std::string_view comment;
};

class ZipWriter {
public:
    ZipWriter();
    ~ZipWriter();
    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) noexcept;
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Reserves buffer space when the caller knows the archive's size ahead.
    void reserve(std::size_t bytes);

    ZipWriteResult<void> set_comment(std::string_view comment);

    // Completes the open entry, if any, and opens a new one. A failure to complete the
    // previous entry is reported here.
    ZipWriteResult<void> start_entry(std::string_view name, const ZipEntryOptions& options);

    // Appends bytes to the open entry, compressing them by its method. Writing with no
    // entry open is an invariant failure (std::logic_error).
    ZipWriteResult<void> write(std::span<const unsigned char> bytes);
    ZipWriteResult<void> write(std::string_view bytes);

    // Completes the open entry, if any, and writes a whole entry of `bytes`. A deflated
    // entry that would come out more than `max_compression_ratio` times smaller than its
    // data is stored instead: readers refuse such ratios as the mark of a ZIP bomb.
    ZipWriteResult<void> write_entry(std::string_view name, const ZipEntryOptions& options,
                                     std::string_view bytes, std::uint64_t max_compression_ratio);

    // Completes the open entry, if any, and writes a complete entry from compressed data.
    ZipWriteResult<void> raw_copy(const ZipRawEntry& entry);

    // Completes the open entry, writes the central directory and the end records, and
    // gives the buffer back.
    ZipWriteResult<std::vector<unsigned char>> finish() &&;

    std::size_t entry_count() const;

private:
    struct CentralRecord;
    struct OpenEntry;

    ZipWriteResult<void> complete_open_entry();
    ZipWriteResult<CentralRecord*> begin_record(std::string_view name,
                                                const ZipEntryOptions& options,
                                                std::string_view comment);
    void write_local_header(const CentralRecord& record);
    void patch_local_header(const CentralRecord& record);

    std::vector<unsigned char> out_;
    std::deque<CentralRecord> records_;  // stable addresses: names_ views their names
    std::unordered_set<std::string_view> names_;
    std::unique_ptr<OpenEntry> open_;
    std::string comment_;
};

}  // namespace gridmint::xlsx::write
