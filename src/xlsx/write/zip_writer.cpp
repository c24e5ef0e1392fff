/*
 * Builds a ZIP archive by appending to out_, so an entry's offset is the buffer size when its
 * header is written. start_entry records the entry and writes a header with zero sizes, write
 * appends stored or deflated bytes, and complete_open_entry flushes the compressor and patches the
 * real CRC and sizes into that header. raw_copy knows its sizes up front and needs no patching.
 * Each entry leaves a record in records_, which finish turns into the central directory after the
 * last entry's data. At most one entry is open at a time, held in open_, and starting, copying or
 * finishing closes it first.
 */
#include "xlsx/write/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/int128.hpp"
#include "base/propagate.hpp"
#include "base/unicode.hpp"

namespace gridmint::xlsx::write {

namespace {

// Signatures go out through put32, lowest byte first, so 0x04034b50 appears in the archive as 50
// 4b 03 04.
constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint16_t zip64_extra_id = 0x0001;

constexpr std::uint16_t flag_utf8_name = 0x0800;
constexpr std::uint16_t version_default = 20;  // deflate, directories
constexpr std::uint16_t version_zip64 = 45;
constexpr std::uint16_t host_unix = 3;
// The two maxima have a double role: the largest value a classic field can hold, and the marker in
// such a field that the real value is in a ZIP64 structure.
constexpr std::uint64_t max_u32 = 0xFFFFFFFF;
constexpr std::uint64_t max_u16 = 0xFFFF;

// zlib takes lengths as 32-bit counts; larger writes go in pieces of this size.
constexpr std::size_t zlib_piece = std::size_t{1} << 30;

// ZIP integers are little-endian. Shifting byte by byte gives that order on any host: 0x0014 is
// stored as 14 00.
void put16(std::vector<unsigned char>& out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put64(std::vector<unsigned char>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put_bytes(std::vector<unsigned char>& out, std::string_view bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
// Overwrites bytes that already exist, so at + 4 must not pass the end of the buffer. Unlike the
// put functions it does not change the size, which keeps recorded offsets valid.
void patch32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void patch64(std::vector<unsigned char>& out, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A 32-bit size or offset field: the value itself, or 0xFFFFFFFF when the ZIP64 extra
// field carries it.
std::uint32_t field32(std::uint64_t value, bool in_zip64_extra) {
    return in_zip64_extra ? static_cast<std::uint32_t>(max_u32) : static_cast<std::uint32_t>(value);
}

bool has_non_ascii(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Continues a running checksum: pass 0 for the first block and the previous result afterwards.
// crc32_z takes a size_t length, so this needs no splitting into pieces as deflate does.
std::uint32_t crc_update(std::uint32_t crc, const unsigned char* data, std::size_t length) {
    return static_cast<std::uint32_t>(::crc32_z(crc, data, length));
}

bool is_leap(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

ZipWriteError error(ZipWriteErrorKind kind, std::int64_t value = 0) {
    return {kind, value};
}

// Owns the zlib state of one entry. active is set only after deflateInit2 succeeds, so the
// destructor releases just what was initialised, and write and complete_open_entry read it to tell
// a deflated entry from a stored one. zlib keeps a pointer back to the z_stream, so the object
// must stay at one address while active.
struct DeflateStream {
    z_stream z{};
    bool active = false;
    ~DeflateStream() {
        if (active) deflateEnd(&z);
    }
};

}  // namespace

std::string ZipWriteError::text() const {
    switch (kind) {
        case ZipWriteErrorKind::InvalidEntryName:
            return "ZIP entry name is empty, longer than 65535 bytes or not UTF-8";
        case ZipWriteErrorKind::DuplicateEntryName:
            return "ZIP entry name is already used";
        case ZipWriteErrorKind::EntryCommentTooLong:
            return "ZIP entry comment exceeds 65535 bytes";
        case ZipWriteErrorKind::ArchiveCommentTooLong:
            return "ZIP archive comment exceeds 65535 bytes";
        case ZipWriteErrorKind::UnsupportedMethod:
            return "ZIP compression method " + std::to_string(value) + " cannot be written";
        case ZipWriteErrorKind::InvalidDeflateLevel:
            return "deflate level " + std::to_string(value) + " is outside 0 to 9";
        case ZipWriteErrorKind::StoredSizeMismatch:
            return "stored ZIP entry has different compressed and uncompressed sizes";
        case ZipWriteErrorKind::LargeFileNotMarked:
            return "ZIP entry of 4 GiB or more was not opened as a large file";
        case ZipWriteErrorKind::CompressorFailed:
            return "deflate compressor failed with zlib code " + std::to_string(value);
    }
    // Reached only for a kind outside the enumerators, since every case above returns.
    return "ZIP write error";
}

// Unpacks the date as 7 bits of year since 1980, 4 of month and 5 of day, and the time as 5 bits
// of hour, 6 of minute and 5 of two-second units. Date 0x5A5D gives year 45, month 2, day 29, that
// is 2025-02-29, which is rejected because that February has 28 days.
bool is_valid_dos_date_time(DosDateTime value) {
    unsigned day = value.date & 0x1F;
    unsigned month = (value.date >> 5) & 0x0F;
    unsigned year = 1980 + (value.date >> 9);
    unsigned seconds2 = value.time & 0x1F;
    unsigned minute = (value.time >> 5) & 0x3F;
    unsigned hour = value.time >> 11;
    static constexpr unsigned month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Must come before the table lookup: the four month bits can hold 0 or 13 to 15, which would
    // index outside month_days.
    if (month < 1 || month > 12 || day < 1) return false;
    unsigned days = month_days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    // The bit fields are wider than their ranges (hour reaches 31, minute 63, two-second units
    // 31), so each needs its own limit.
    return day <= days && hour < 24 && minute < 60 && seconds2 < 30;
}

ZipWriteResult<ZipEntryOptions> derive_entry_options(const ZipSourceEntryFields& source) {
    ZipEntryOptions options;
    switch (source.method) {
        case 0:
            options.method = ZipCompression::Stored;
            break;
        case 8:
            options.method = ZipCompression::Deflated;
            break;
        default:
            return std::unexpected(error(ZipWriteErrorKind::UnsupportedMethod, source.method));
    }
    DosDateTime stamp{source.modified_time, source.modified_date};
    // An invalid stamp is dropped without an error, which leaves the default date of
    // ZipEntryOptions in place.
    if (is_valid_dos_date_time(stamp)) options.modified = stamp;

    // Permission bits as readers report them: the Unix mode in the upper half of the
    // external attributes for Unix and macOS hosts, read-only and directory flags of the
    // low byte for the DOS-family hosts, 0644 when the entry declares nothing.
    std::uint32_t permissions = 0644;
    // The high byte of version_made_by names the host system and decides how the attributes are
    // read: 0x0314 gives host 3.
    unsigned host = source.version_made_by >> 8;
    std::uint32_t unix_mode = source.external_attributes >> 16;
    std::uint32_t dos_attributes = source.external_attributes & 0xFF;
    if (source.external_attributes != 0) {
        // A Unix host with an empty mode half matches neither branch and keeps 0644. Otherwise
        // only the nine permission bits survive: attributes 0x81A40000 give mode 0100644 and
        // permissions 0644.
        if ((host == 3 || host == 19) && unix_mode != 0) {
            permissions = unix_mode & 0777;
        } else if (host == 0 || host == 11 || host == 14) {
            // The directory bit is tested first, so a read-only directory gets 0775 and not 0444.
            if (dos_attributes & 0x10)
                permissions = 0775;
            else
                permissions = (dos_attributes & 0x01) ? 0444 : 0664;
        }
    }
    options.unix_mode = 0100000 | permissions;
    options.large_file = source.compressed_size > max_u32 || source.uncompressed_size > max_u32;
    return options;
}

// What finish needs to write an entry's central directory header. The CRC and sizes stay zero
// until complete_open_entry or raw_copy fills them in.
struct ZipWriter::CentralRecord {
    std::string name;
    std::string comment;
    ZipEntryOptions options;
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t header_offset = 0;
};

// State that exists only while an entry accepts data. record points into records_, where a deque
// keeps elements in place as others are added at the end. It is held through a unique_ptr, so
// moving ownership does not move the zlib stream inside.
struct ZipWriter::OpenEntry {
    CentralRecord* record = nullptr;
    std::size_t data_start = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t uncompressed = 0;
    DeflateStream deflate;
};

// These are defaulted here because the header only declares CentralRecord and OpenEntry, and
// destroying or moving the members needs the complete types.
ZipWriter::ZipWriter() = default;
ZipWriter::~ZipWriter() = default;
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;

void ZipWriter::reserve(std::size_t bytes) {
    out_.reserve(bytes);
}

// Includes an entry that is still open, since its record is added when it starts.
std::size_t ZipWriter::entry_count() const {
    return records_.size();
}

// The comment is only stored here and written by finish, so a later call replaces an earlier one.
// A comment that is too long leaves the previous one unchanged.
ZipWriteResult<void> ZipWriter::set_comment(std::string_view comment) {
    if (comment.size() > max_u16)
        return std::unexpected(error(ZipWriteErrorKind::ArchiveCommentTooLong));
    comment_.assign(comment);
    return {};
}

// Shared by start_entry and raw_copy. Every check runs before anything is changed, so a rejected
// entry leaves no record and no reserved name. The caller must write the local header right after,
// because header_offset is taken from the current end of the buffer.
ZipWriteResult<ZipWriter::CentralRecord*> ZipWriter::begin_record(std::string_view name,
                                                                  const ZipEntryOptions& options,
                                                                  std::string_view comment) {
    if (name.empty() || name.size() > max_u16 || !base::unicode::is_valid_utf8(name))
        return std::unexpected(error(ZipWriteErrorKind::InvalidEntryName));
    if (names_.contains(name)) return std::unexpected(error(ZipWriteErrorKind::DuplicateEntryName));
    if (comment.size() > max_u16)
        return std::unexpected(error(ZipWriteErrorKind::EntryCommentTooLong));
    if (options.method != ZipCompression::Stored && options.method != ZipCompression::Deflated)
        return std::unexpected(
            error(ZipWriteErrorKind::UnsupportedMethod, static_cast<std::int64_t>(options.method)));

    auto& record = records_.emplace_back();
    record.name.assign(name);
    record.comment.assign(comment);
    record.options = options;
    if (has_non_ascii(name)) record.flags |= flag_utf8_name;
    record.header_offset = out_.size();
    // The set stores a view, so it must refer to the record's own string and not to the caller's,
    // which may not outlive the call.
    names_.insert(record.name);
    return &record;
}

// Writes the 30-byte fixed part, the name and, for a large file, a 20-byte extra field: 4 bytes of
// id and length plus two 8-byte sizes. The extra field has to be reserved now, because patching
// cannot insert bytes later.
void ZipWriter::write_local_header(const CentralRecord& r) {
    bool zip64 = r.options.large_file;
    put32(out_, local_header_signature);
    put16(out_, zip64 ? version_zip64 : version_default);
    put16(out_, r.flags);
    put16(out_, static_cast<std::uint16_t>(r.options.method));
    put16(out_, r.options.modified.time);
    put16(out_, r.options.modified.date);
    put32(out_, r.crc32);
    put32(out_, field32(r.compressed_size, zip64));
    put32(out_, field32(r.uncompressed_size, zip64));
    put16(out_, static_cast<std::uint16_t>(r.name.size()));
    put16(out_, zip64 ? 20 : 0);
    put_bytes(out_, r.name);
    if (zip64) {
        put16(out_, zip64_extra_id);
        put16(out_, 16);
        // The extra field puts the uncompressed size first, the reverse of the two 32-bit fields
        // above.
        put64(out_, r.uncompressed_size);
        put64(out_, r.compressed_size);
    }
}

// Offsets follow the layout of write_local_header: CRC at 14, compressed size at 18, uncompressed
// size at 22, name at 30. In the large-file case the 32-bit fields keep their marker, and the
// 64-bit sizes start after the name and the 4 bytes of extra id and length. With a 10-byte name
// that is at + 44.
void ZipWriter::patch_local_header(const CentralRecord& r) {
    std::size_t at = static_cast<std::size_t>(r.header_offset);
    patch32(out_, at + 14, r.crc32);
    if (r.options.large_file) {
        std::size_t extra = at + 30 + r.name.size() + 4;
        patch64(out_, extra, r.uncompressed_size);
        patch64(out_, extra + 8, r.compressed_size);
    } else {
        patch32(out_, at + 18, static_cast<std::uint32_t>(r.compressed_size));
        patch32(out_, at + 22, static_cast<std::uint32_t>(r.uncompressed_size));
    }
}

ZipWriteResult<void> ZipWriter::start_entry(std::string_view name, const ZipEntryOptions& options) {
    if (auto completed = complete_open_entry(); !completed) return completed;
    // Checked before begin_record, so a bad level needs no rollback. The level is ignored for
    // stored entries.
    if (options.method == ZipCompression::Deflated &&
        (options.deflate_level < 0 || options.deflate_level > 9))
        return std::unexpected(
            error(ZipWriteErrorKind::InvalidDeflateLevel, options.deflate_level));
    GRIDMINT_TRY_BIND(record, begin_record(name, options, {}));

    auto entry = std::make_unique<OpenEntry>();
    entry->record = *record;
    if (options.method == ZipCompression::Deflated) {
        // Negative window bits ask zlib for raw deflate with a 32 KiB window and no zlib header or
        // trailer, which is the form ZIP entries hold.
        int rc = deflateInit2(&entry->deflate.z, options.deflate_level, Z_DEFLATED, -15, 8,
                              Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) {
            // Erase the name before the record: the set's view points into the record's string,
            // and the lookup has to read it. No header has been written yet, so the buffer needs
            // no cutting.
            names_.erase((*record)->name);
            records_.pop_back();
            return std::unexpected(error(ZipWriteErrorKind::CompressorFailed, rc));
        }
        entry->deflate.active = true;
    }
    write_local_header(**record);
    // Taken after the header, so the compressed size is later just the distance from here to the
    // end of the buffer.
    entry->data_start = out_.size();
    open_ = std::move(entry);
    return {};
}

ZipWriteResult<void> ZipWriter::write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

ZipWriteResult<void> ZipWriter::write(std::span<const unsigned char> bytes) {
    if (!open_) throw std::logic_error("ZIP entry data written with no entry open");
    OpenEntry& entry = *open_;
    // The CRC and the uncompressed count cover the data as given, before compression, for both
    // methods.
    entry.crc32 = crc_update(entry.crc32, bytes.data(), bytes.size());
    entry.uncompressed += bytes.size();
    if (!entry.deflate.active) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return {};
    }
    z_stream& z = entry.deflate.z;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        std::size_t piece = std::min(bytes.size() - offset, zlib_piece);
        z.next_in = const_cast<Bytef*>(bytes.data() + offset);
        z.avail_in = static_cast<uInt>(piece);
        // deflate stops when its output space is full, so it is called again until this piece is
        // consumed. It may still hold output internally afterwards, which complete_open_entry
        // flushes.
        while (z.avail_in > 0) {
            std::size_t used = out_.size();
            // At least 64 KiB and at most 512 MiB, since a piece is no larger than 1 GiB, so the
            // value fits zlib's 32-bit avail_out.
            std::size_t room = std::max<std::size_t>(65536, piece / 2);
            out_.resize(used + room);
            // Set again on each pass, because the resize may have moved the buffer.
            z.next_out = out_.data() + used;
            z.avail_out = static_cast<uInt>(room);
            int rc = ::deflate(&z, Z_NO_FLUSH);
            // Cuts off the unused room, so the buffer again ends at the last byte written. Offsets
            // and compressed sizes depend on that.
            out_.resize(used + (room - z.avail_out));
            // Z_BUF_ERROR means no progress was possible with the space given and does not damage
            // the stream, so it is not treated as a failure.
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return std::unexpected(error(ZipWriteErrorKind::CompressorFailed, rc));
        }
        offset += piece;
    }
    return {};
}

ZipWriteResult<void> ZipWriter::complete_open_entry() {
    if (!open_) return {};
    // Ownership is taken first, so the entry is closed on every return path, including errors, and
    // the zlib state is released with it.
    std::unique_ptr<OpenEntry> entry = std::move(open_);
    if (entry->deflate.active) {
        z_stream& z = entry->deflate.z;
        z.next_in = nullptr;
        z.avail_in = 0;
        int rc = Z_OK;
        // Z_FINISH has to be repeated with fresh output space until zlib reports Z_STREAM_END. An
        // entry with no data goes through this too, as an empty deflate stream still has an end
        // block.
        while (rc != Z_STREAM_END) {
            std::size_t used = out_.size();
            std::size_t room = 65536;
            out_.resize(used + room);
            z.next_out = out_.data() + used;
            z.avail_out = static_cast<uInt>(room);
            rc = ::deflate(&z, Z_FINISH);
            out_.resize(used + (room - z.avail_out));
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return std::unexpected(error(ZipWriteErrorKind::CompressorFailed, rc));
        }
    }
    CentralRecord& record = *entry->record;
    record.crc32 = entry->crc32;
    record.uncompressed_size = entry->uncompressed;
    record.compressed_size = out_.size() - entry->data_start;
    // The sizes are known only now. Without the large-file option the header has no 64-bit fields
    // to hold them, so the entry fails here instead of having its sizes truncated.
    if (!record.options.large_file &&
        (record.compressed_size > max_u32 || record.uncompressed_size > max_u32))
        return std::unexpected(error(ZipWriteErrorKind::LargeFileNotMarked));
    patch_local_header(record);
    return {};
}

ZipWriteResult<void> ZipWriter::write_entry(std::string_view name, const ZipEntryOptions& options,
                                            std::string_view bytes,
                                            std::uint64_t max_compression_ratio) {
    if (auto started = start_entry(name, options); !started) return started;
    if (auto written = write(bytes); !written) return written;
    if (auto completed = complete_open_entry(); !completed) return completed;
    const CentralRecord& record = records_.back();
    // The product is taken in 128 bits because two 64-bit factors can overflow. With a limit of
    // 100, 1000000 bytes compressed to 1000 give 100000, which is below 1000000, so the entry is
    // rewritten as stored; compressed to 10000 they give exactly 1000000 and the entry is kept.
    // Empty data is exempt.
    if (options.method != ZipCompression::Deflated || record.uncompressed_size == 0 ||
        static_cast<base::u128>(record.compressed_size) * max_compression_ratio >=
            record.uncompressed_size)
        return {};
    // The entry is the last thing written, so taking it back is cutting the buffer.
    out_.resize(static_cast<std::size_t>(record.header_offset));
    // As in start_entry, the name leaves the set while the record that owns it still exists.
    // Removing it also lets the second start_entry use the same name without a duplicate error.
    names_.erase(record.name);
    records_.pop_back();
    ZipEntryOptions stored = options;
    stored.method = ZipCompression::Stored;
    if (auto started = start_entry(name, stored); !started) return started;
    if (auto written = write(bytes); !written) return written;
    return complete_open_entry();
}

// Both size checks come before begin_record, so a refused entry adds nothing, though the
// previously open entry has been completed by then. The CRC and uncompressed size are written as
// given, without decompressing the data. No entry is open afterwards, so a following write throws.
ZipWriteResult<void> ZipWriter::raw_copy(const ZipRawEntry& entry) {
    if (auto completed = complete_open_entry(); !completed) return completed;
    if (entry.options.method == ZipCompression::Stored &&
        entry.compressed.size() != entry.uncompressed_size)
        return std::unexpected(error(ZipWriteErrorKind::StoredSizeMismatch));
    if (!entry.options.large_file &&
        (entry.compressed.size() > max_u32 || entry.uncompressed_size > max_u32))
        return std::unexpected(error(ZipWriteErrorKind::LargeFileNotMarked));
    GRIDMINT_TRY_BIND(record, begin_record(entry.name, entry.options, entry.comment));
    CentralRecord& r = **record;
    r.crc32 = entry.crc32;
    r.compressed_size = entry.compressed.size();
    r.uncompressed_size = entry.uncompressed_size;
    write_local_header(r);
    out_.insert(out_.end(), entry.compressed.begin(), entry.compressed.end());
    return {};
}

// Lays out the central directory, the ZIP64 end records if needed, then the end record with the
// archive comment. The open entry has to be completed first, because its flushed bytes come before
// the directory and its record needs the final sizes.
ZipWriteResult<std::vector<unsigned char>> ZipWriter::finish() && {
    GRIDMINT_TRY(complete_open_entry());

    std::uint64_t directory_offset = out_.size();
    bool any_zip64 = false;
    for (const CentralRecord& r : records_) {
        bool sizes64 = r.options.large_file;
        // Uses >= because an offset of exactly 0xFFFFFFFF would read as the ZIP64 marker.
        bool offset64 = r.header_offset >= max_u32;
        // Only values whose 32-bit field holds the marker go into the extra field: sizes alone
        // take 16 bytes, an offset alone 8, both 24. The header's extra length adds 4 for the id
        // and length words, so 24 becomes 28.
        auto extra_length = static_cast<std::uint16_t>((sizes64 ? 16 : 0) + (offset64 ? 8 : 0));
        bool zip64 = extra_length != 0;
        any_zip64 = any_zip64 || zip64;
        std::uint16_t needed = zip64 ? version_zip64 : version_default;
        // Calling back() is valid because begin_record refuses empty names.
        bool directory = r.name.back() == '/';

        put32(out_, central_header_signature);
        put16(out_, static_cast<std::uint16_t>((host_unix << 8) | needed));
        put16(out_, needed);
        put16(out_, r.flags);
        put16(out_, static_cast<std::uint16_t>(r.options.method));
        put16(out_, r.options.modified.time);
        put16(out_, r.options.modified.date);
        put32(out_, r.crc32);
        put32(out_, field32(r.compressed_size, sizes64));
        put32(out_, field32(r.uncompressed_size, sizes64));
        put16(out_, static_cast<std::uint16_t>(r.name.size()));
        put16(out_, static_cast<std::uint16_t>(zip64 ? extra_length + 4 : 0));
        put16(out_, static_cast<std::uint16_t>(r.comment.size()));
        put16(out_, 0);  // disk number start
        put16(out_, 0);  // internal attributes
        // The Unix mode goes in the upper half, matching the Unix host written above: 0100644
        // becomes 0x81A40000. A trailing slash in the name adds the DOS directory bit.
        put32(out_, (r.options.unix_mode << 16) | (directory ? 0x10u : 0u));
        put32(out_, field32(r.header_offset, offset64));
        put_bytes(out_, r.name);
        if (zip64) {
            put16(out_, zip64_extra_id);
            put16(out_, extra_length);
            if (sizes64) {
                put64(out_, r.uncompressed_size);
                put64(out_, r.compressed_size);
            }
            if (offset64) put64(out_, r.header_offset);
        }
        put_bytes(out_, r.comment);
    }
    // Measured before the end records are added, since they are not part of the directory.
    std::uint64_t directory_size = out_.size() - directory_offset;
    std::uint64_t count = records_.size();

    bool end64 =
        any_zip64 || count >= max_u16 || directory_size >= max_u32 || directory_offset >= max_u32;
    // The ZIP64 end record holds the true counts, size and offset, and the locator after it says
    // where that record starts. Both must stand directly before the classic end record, from which
    // readers work backwards.
    if (end64) {
        std::uint64_t zip64_end_offset = out_.size();
        put32(out_, zip64_end_signature);
        // Excludes the signature and this length field: two 2-byte versions, two 4-byte disk
        // numbers and four 8-byte values make 44.
        put64(out_, 44);  // size of the rest of this record
        put16(out_, static_cast<std::uint16_t>((host_unix << 8) | version_zip64));
        put16(out_, version_zip64);
        put32(out_, 0);  // this disk
        put32(out_, 0);  // disk of the central directory
        put64(out_, count);
        put64(out_, count);
        put64(out_, directory_size);
        put64(out_, directory_offset);
        put32(out_, zip64_locator_signature);
        put32(out_, 0);
        put64(out_, zip64_end_offset);
        put32(out_, 1);  // total disks
    }
    put32(out_, end_signature);
    put16(out_, 0);
    put16(out_, 0);
    // Values that do not fit are clamped to the marker: 70000 entries are written as 0xFFFF here,
    // with the real count in the ZIP64 record. The same limits set end64, so a marker here comes
    // with that record.
    put16(out_, static_cast<std::uint16_t>(std::min(count, max_u16)));
    put16(out_, static_cast<std::uint16_t>(std::min(count, max_u16)));
    put32(out_, static_cast<std::uint32_t>(std::min(directory_size, max_u32)));
    put32(out_, static_cast<std::uint32_t>(std::min(directory_offset, max_u32)));
    // The cast loses nothing, because set_comment limits the length to 65535.
    put16(out_, static_cast<std::uint16_t>(comment_.size()));
    put_bytes(out_, comment_);

    // Records and names describe positions in the buffer being handed back, so they are dropped
    // with it.
    records_.clear();
    names_.clear();
    return std::move(out_);
}

}  // namespace gridmint::xlsx::write
