/*
 * Reads ZIP archives held wholly in memory. Opening finds the end record at the tail, follows it
 * to a ZIP64 record if there is one, then walks the central directory and fills one entry per
 * header. Local headers are not touched until an entry is asked for: read() goes through
 * raw_data() and data_offset(), then copies or inflates the bytes and compares their CRC-32 with
 * the directory's. Offsets and lengths taken from the archive are tested with fits() before they
 * are used. Failures come back as ZipError values, and allocation exceptions around the large
 * buffers are turned into them.
 */
#include "xlsx/package/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>

#include "base/propagate.hpp"

namespace gridmint::xlsx::package {

namespace {

// Signatures are written as u32() yields them, so the bytes 50 4b 01 02 in the archive compare
// equal to 0x02014b50.
constexpr std::uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64EndOfCentralDirectory = 0x06064b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
// Sizes of the fixed parts only. Names, extra fields and comments follow them and are measured by
// length fields inside each record.
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// Deflate cannot expand data by more than about 1032 to 1; used only to size the first
// output reservation, never as a limit.
constexpr std::uint64_t kDeflateMaxRatio = 1032;
// The most output one inflate call writes: small enough that the piece is still in cache
// when its checksum is taken.
constexpr std::size_t kInflatePieceBytes = std::size_t{1} << 17;

// The byte readers take little-endian values one byte at a time, so p needs no alignment and the
// host's byte order does not matter. They check no bounds: the caller must know that the bytes
// exist.
std::uint16_t u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32(const unsigned char* p) {
    // Each byte is widened before its shift, because a byte of 0x80 or more moved up 24 bits would
    // not fit a signed int.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Whether [offset, offset + length) lies inside a buffer of `size` bytes.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // Subtracting keeps the test free of wraparound. With offset 10, length 2^64 - 5 and size 100,
    // a sum would wrap to 5 and pass, while here the length is compared with 90 and refused.
    return offset <= size && length <= size - offset;
}

// The result converts to any std::expected whose error is ZipError, so functions of different
// result types share it. The value's meaning depends on the kind: an entry index, an entry count
// or a method number.
std::unexpected<ZipError> fail(ZipErrorKind kind, std::uint64_t value = 0) {
    return std::unexpected(ZipError{kind, value});
}

// Holds the classic and the ZIP64 form alike, which is why the numbers are 64 bits wide. The
// comment is a view into the scanned bytes and must not outlive them.
struct EndRecord {
    std::uint64_t entry_count = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
    std::uint64_t directory_limit = 0;  // the directory must end at or before this offset
    std::string_view comment;
};

// Returns the classic record's numbers, or those of the ZIP64 record when a locator stands right
// before the classic one. The first acceptable signature found from the back decides: a failure
// after that point ends the search instead of trying an earlier position.
std::expected<EndRecord, ZipError> find_end_record(std::span<const unsigned char> data) {
    const std::uint64_t size = data.size();
    if (size < kEndRecordSize) return fail(ZipErrorKind::NoEndOfCentralDirectory);
    const std::uint64_t last = size - kEndRecordSize;
    // The comment's length is a 16-bit field, so the record starts at most 65535 bytes before its
    // last possible place. For 100000 bytes, last is 99978 and first is 34443.
    const std::uint64_t first = last > 0xFFFF ? last - 0xFFFF : 0;
    // Scan backwards: the record is the last one whose comment fits the archive's tail.
    for (std::uint64_t pos = last + 1; pos-- > first;) {
        // The loop test compares before it decrements, so pos takes the values from last down to
        // first, both included, and 0 is handled without wrapping. At each of them 22 bytes are
        // readable.
        const unsigned char* p = data.data() + pos;
        if (u32(p) != kEndOfCentralDirectory) continue;
        const std::uint16_t comment_length = u16(p + 20);
        // Only a comment that would run past the end is refused here; bytes left over after the
        // comment are accepted. A signature met by chance with an impossible length is passed
        // over.
        if (pos + kEndRecordSize + comment_length > size) continue;

        EndRecord record;
        const std::uint16_t disk = u16(p + 4);
        const std::uint16_t directory_disk = u16(p + 6);
        const std::uint16_t entries_on_disk = u16(p + 8);
        record.entry_count = u16(p + 10);
        record.directory_size = u32(p + 12);
        record.directory_offset = u32(p + 16);
        record.directory_limit = pos;
        record.comment =
            std::string_view(reinterpret_cast<const char*>(p + kEndRecordSize), comment_length);

        // The position is tested first, since otherwise the read could start before the buffer.
        const bool has_locator =
            pos >= kZip64LocatorSize && u32(p - kZip64LocatorSize) == kZip64Locator;
        // A classic field with all bits set is a marker that the real number is in the ZIP64
        // record.
        const bool needs_zip64 = record.entry_count == 0xFFFF ||
                                 record.directory_size == 0xFFFFFFFF ||
                                 record.directory_offset == 0xFFFFFFFF;
        if (!has_locator) {
            // Marked fields without a locator leave the real numbers unknown, so the archive
            // cannot be read.
            if (needs_zip64) return fail(ZipErrorKind::InvalidZip64);
            if (disk != 0 || directory_disk != 0 || entries_on_disk != record.entry_count)
                return fail(ZipErrorKind::MultiDisk);
            return record;
        }

        // From here the ZIP64 record supplies all three numbers, even if the classic fields were
        // not marked. The archive comment is still the classic record's.
        const unsigned char* locator = p - kZip64LocatorSize;
        const std::uint32_t locator_disk = u32(locator + 4);
        const std::uint64_t zip64_offset = u64(locator + 8);
        const std::uint32_t total_disks = u32(locator + 16);
        if (locator_disk != 0 || total_disks > 1) return fail(ZipErrorKind::MultiDisk);
        const std::uint64_t locator_pos = pos - kZip64LocatorSize;
        // Passing the locator's position as the size makes the whole record end before the
        // locator. With the locator at 980, the highest accepted offset is 924.
        if (!fits(zip64_offset, kZip64EndRecordSize, locator_pos))
            return fail(ZipErrorKind::InvalidZip64);
        const unsigned char* z = data.data() + zip64_offset;
        if (u32(z) != kZip64EndOfCentralDirectory) return fail(ZipErrorKind::InvalidZip64);
        const std::uint32_t zip64_disk = u32(z + 16);
        const std::uint32_t zip64_directory_disk = u32(z + 20);
        const std::uint64_t zip64_entries_on_disk = u64(z + 24);
        record.entry_count = u64(z + 32);
        record.directory_size = u64(z + 40);
        record.directory_offset = u64(z + 48);
        // The directory comes before the ZIP64 record, so the limit moves down from the classic
        // record to this offset.
        record.directory_limit = zip64_offset;
        if (zip64_disk != 0 || zip64_directory_disk != 0 ||
            zip64_entries_on_disk != record.entry_count)
            return fail(ZipErrorKind::MultiDisk);
        return record;
    }
    return fail(ZipErrorKind::NoEndOfCentralDirectory);
}

// Substitutes the ZIP64 extended values of an entry, in their fixed order, for the
// fields that the classic header marks as saturated.
std::expected<void, ZipError> apply_zip64_extra(ZipEntry& entry, bool size_marked,
                                                bool compressed_marked, bool offset_marked,
                                                bool disk_marked) {
    // Without a marked field the header's own values stand, and the extra data is not looked at.
    if (!size_marked && !compressed_marked && !offset_marked && !disk_marked) return {};
    std::span<const unsigned char> extra = entry.extra;
    // Extra data is a chain of blocks, each with a 2-byte id, a 2-byte body length and the body.
    // Fewer than 4 remaining bytes cannot hold another block header.
    while (extra.size() >= 4) {
        const std::uint16_t id = u16(extra.data());
        const std::uint16_t length = u16(extra.data() + 2);
        // A block that claims more than is left ends the walk, which leads to the error at the
        // bottom, because a marked field is still without its value.
        if (length > extra.size() - 4) break;
        std::span<const unsigned char> body = extra.subspan(4, length);
        if (id == kZip64ExtraId) {
            std::size_t at = 0;
            // Reads the next 8 bytes and moves on. Only marked fields take a value, so if just the
            // compressed size and the offset are marked, they come from bytes 0 and 8 of the body.
            // The order of the calls below is therefore part of the format.
            auto take64 = [&](std::uint64_t& field) -> bool {
                if (at + 8 > body.size()) return false;
                field = u64(body.data() + at);
                at += 8;
                return true;
            };
            if (size_marked && !take64(entry.uncompressed_size))
                return fail(ZipErrorKind::InvalidZip64);
            if (compressed_marked && !take64(entry.compressed_size))
                return fail(ZipErrorKind::InvalidZip64);
            if (offset_marked && !take64(entry.local_header_offset))
                return fail(ZipErrorKind::InvalidZip64);
            if (disk_marked) {
                // The disk number is the one 4-byte value, so it has its own length test and comes
                // last.
                if (at + 4 > body.size()) return fail(ZipErrorKind::InvalidZip64);
                entry.disk_start = u32(body.data() + at);
            }
            // The first ZIP64 block settles the matter; later blocks are not read.
            return {};
        }
        extra = extra.subspan(4 + length);
    }
    return fail(ZipErrorKind::InvalidZip64);
}

}  // namespace

// Separates failures met while producing an entry's content, and lack of memory, from those of the
// archive's structure or of unsupported features.
bool ZipError::is_io() const {
    switch (kind) {
        case ZipErrorKind::InvalidDeflateData:
        case ZipErrorKind::TruncatedEntry:
        case ZipErrorKind::ChecksumMismatch:
        case ZipErrorKind::OutOfMemory:
            return true;
        default:
            return false;
    }
}

std::string ZipError::text() const {
    auto number = [this] {
        // A 64-bit number has at most 20 decimal digits, so the conversion cannot run out of room.
        // No terminator is written; the string is built from the end pointer.
        char buffer[24];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        return std::string(buffer, result.ptr);
    };
    switch (kind) {
        case ZipErrorKind::NoEndOfCentralDirectory:
            return "could not find the end of central directory record";
        case ZipErrorKind::MultiDisk:
            return "multi-disk archives are not supported";
        case ZipErrorKind::InvalidZip64:
            return "invalid ZIP64 record";
        case ZipErrorKind::InvalidCentralDirectory:
            return "invalid central directory";
        case ZipErrorKind::InvalidLocalHeader:
            return "invalid local file header of entry " + number();
        case ZipErrorKind::EntryDataOutOfBounds:
            return "data of entry " + number() + " lies outside the archive";
        case ZipErrorKind::TooManyEntries:
            return "archive declares " + number() + " entries";
        case ZipErrorKind::EntryIndexOutOfRange:
            return "no entry " + number();
        case ZipErrorKind::EncryptedEntry:
            return "entry " + number() + " is encrypted";
        case ZipErrorKind::UnsupportedMethod:
            return "compression method " + number() + " is not supported";
        case ZipErrorKind::InvalidDeflateData:
            return "invalid deflate data in entry " + number();
        case ZipErrorKind::TruncatedEntry:
            return "data of entry " + number() + " ends early";
        case ZipErrorKind::ChecksumMismatch:
            return "CRC-32 mismatch in entry " + number();
        case ZipErrorKind::OutOfMemory:
            return "out of memory reading entry " + number();
    }
    // Reached only for a kind that the switch does not list.
    return "invalid ZIP archive";
}

std::string ZipError::debug() const {
    return "ZipError { " + text() + " }";
}

std::expected<ZipArchive, ZipError> ZipArchive::open(SharedBytes bytes, ZipOpenOptions options) {
    // A null handle gets the same error as data without an end record.
    if (!bytes) return fail(ZipErrorKind::NoEndOfCentralDirectory);
    ZipArchive archive(std::move(bytes));
    // The parameter has been moved from, so the bytes are reached through the archive's own
    // handle.
    std::span<const unsigned char> data(*archive.bytes_);
    GRIDMINT_TRY_BIND(end, find_end_record(data));
    archive.comment_ = end->comment;

    if (end->entry_count > options.max_entries)
        return fail(ZipErrorKind::TooManyEntries, end->entry_count);
    // This also guarantees that the sum for directory_end below cannot overflow.
    if (!fits(end->directory_offset, end->directory_size, end->directory_limit))
        return fail(ZipErrorKind::InvalidCentralDirectory);
    // Every entry record takes at least 46 bytes, so the declared count is bounded by the
    // directory's size before anything is reserved for it.
    if (end->entry_count > end->directory_size / kCentralHeaderSize)
        return fail(ZipErrorKind::InvalidCentralDirectory);
    try {
        archive.entries_.reserve(static_cast<std::size_t>(end->entry_count));
    } catch (const std::bad_alloc&) {
        return fail(ZipErrorKind::OutOfMemory);
    }

    std::uint64_t at = end->directory_offset;
    const std::uint64_t directory_end = end->directory_offset + end->directory_size;
    for (std::uint64_t i = 0; i < end->entry_count; ++i) {
        // Each header's fixed 46 bytes are tested before any field is read, and the variable part
        // again once its length is known.
        if (!fits(at, kCentralHeaderSize, directory_end))
            return fail(ZipErrorKind::InvalidCentralDirectory);
        const unsigned char* p = data.data() + at;
        if (u32(p) != kCentralHeader) return fail(ZipErrorKind::InvalidCentralDirectory);
        ZipEntry entry;
        entry.version_made_by = u16(p + 4);
        entry.version_needed = u16(p + 6);
        entry.flags = u16(p + 8);
        entry.method = u16(p + 10);
        entry.modified_time = u16(p + 12);
        entry.modified_date = u16(p + 14);
        entry.crc32 = u32(p + 16);
        entry.compressed_size = u32(p + 20);
        entry.uncompressed_size = u32(p + 24);
        const std::uint16_t name_length = u16(p + 28);
        const std::uint16_t extra_length = u16(p + 30);
        const std::uint16_t comment_length = u16(p + 32);
        entry.disk_start = u16(p + 34);
        entry.internal_attributes = u16(p + 36);
        entry.external_attributes = u32(p + 38);
        entry.local_header_offset = u32(p + 42);
        // Three 16-bit lengths add up to at most 196605. With a name of 10, extra data of 20 and a
        // comment of 5 bytes, the next header starts 46 + 35 = 81 bytes on.
        const std::uint64_t variable = std::uint64_t{name_length} + extra_length + comment_length;
        if (!fits(at + kCentralHeaderSize, variable, directory_end))
            return fail(ZipErrorKind::InvalidCentralDirectory);
        const unsigned char* name = p + kCentralHeaderSize;
        entry.raw_name = std::string_view(reinterpret_cast<const char*>(name), name_length);
        entry.extra = std::span<const unsigned char>(name + name_length, extra_length);
        entry.comment = std::string_view(
            reinterpret_cast<const char*>(name + name_length + extra_length), comment_length);
        // Must come after entry.extra is set, since the values are read from it. The markers are
        // evaluated from the classic fields before the call overwrites them.
        GRIDMINT_TRY_BIND(zip64, apply_zip64_extra(entry, entry.uncompressed_size == 0xFFFFFFFF,
                                                   entry.compressed_size == 0xFFFFFFFF,
                                                   entry.local_header_offset == 0xFFFFFFFF,
                                                   entry.disk_start == 0xFFFF));
        // Tested only after the substitution, because 0xFFFF in the classic field is a marker and
        // not a disk number.
        if (entry.disk_start != 0) return fail(ZipErrorKind::MultiDisk);
        archive.entries_.push_back(entry);
        at += kCentralHeaderSize + variable;
    }
    return archive;
}

// Finds where an entry's data begins. Since open() does not look at local headers, a bad header
// offset or data range shows up here, on first use of the entry.
std::expected<std::uint64_t, ZipError> ZipArchive::data_offset(std::size_t index) const {
    if (index >= entries_.size()) return fail(ZipErrorKind::EntryIndexOutOfRange, index);
    const ZipEntry& entry = entries_[index];
    const std::uint64_t size = bytes_->size();
    if (!fits(entry.local_header_offset, kLocalHeaderSize, size))
        return fail(ZipErrorKind::InvalidLocalHeader, index);
    const unsigned char* p = bytes_->data() + entry.local_header_offset;
    if (u32(p) != kLocalHeader) return fail(ZipErrorKind::InvalidLocalHeader, index);
    // The name and extra lengths come from the local header, as its extra data may differ in
    // length from the directory's. A header at 100 with a name of 8 and extra data of 4 puts the
    // data at 142.
    const std::uint64_t start =
        entry.local_header_offset + kLocalHeaderSize + u16(p + 26) + u16(p + 28);
    if (!fits(start, entry.compressed_size, size))
        return fail(ZipErrorKind::EntryDataOutOfBounds, index);
    return start;
}

std::expected<std::span<const unsigned char>, ZipError> ZipArchive::raw_data(
    std::size_t index) const {
    GRIDMINT_TRY_BIND(start, data_offset(index));
    // Gives the bytes as stored, still compressed, without copying them. data_offset() has already
    // shown that the range lies inside the buffer.
    return std::span<const unsigned char>(bytes_->data() + *start, entries_[index].compressed_size);
}

// Returns the decoded content. When the entry holds more than the limit, the call still succeeds
// with only the leading part and no checksum test, so a caller cannot tell truncation from the
// result alone.
std::expected<std::string, ZipError> ZipArchive::read(std::size_t index,
                                                      std::uint64_t max_bytes) const {
    GRIDMINT_TRY_BIND(raw, raw_data(index));
    const ZipEntry& entry = entries_[index];
    if (entry.is_encrypted()) return fail(ZipErrorKind::EncryptedEntry, index);
    // Halving the largest size keeps the doubling of the output below from overflowing.
    const std::uint64_t max_size =
        std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::size_t>::max() / 2);

    // Takes the bytes over: they are handed back, not copied.
    auto check_crc = [&](std::string&& out) -> std::expected<std::string, ZipError> {
        uLong crc = crc32(0L, Z_NULL, 0);
        std::size_t done = 0;
        while (done < out.size()) {
            // zlib takes a 32-bit length, so longer data goes in pieces of at most 1 GiB, with the
            // running value carried over.
            const std::size_t chunk = std::min<std::size_t>(out.size() - done, 1u << 30);
            crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + done),
                        static_cast<uInt>(chunk));
            done += chunk;
        }
        if (static_cast<std::uint32_t>(crc) != entry.crc32)
            return fail(ZipErrorKind::ChecksumMismatch, index);
        return std::move(out);
    };

    try {
        if (entry.method == static_cast<std::uint16_t>(ZipMethod::Stored)) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(raw->size(), max_size));
            std::string out(reinterpret_cast<const char*>(raw->data()), take);
            // The stored CRC-32 covers the whole entry, so a shortened copy has nothing to be
            // compared with.
            if (raw->size() > max_size) return out;
            return check_crc(std::move(out));
        }
        if (entry.method != static_cast<std::uint16_t>(ZipMethod::Deflated))
            return fail(ZipErrorKind::UnsupportedMethod, entry.method);

        z_stream stream{};
        // Negative window bits select raw deflate: ZIP entries carry no zlib header or trailer.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return fail(ZipErrorKind::OutOfMemory, index);
        // Releases zlib's state on every way out, exceptions included. It is created only after
        // initialisation has succeeded.
        struct Guard {
            z_stream* s;
            ~Guard() { inflateEnd(s); }
        } guard{&stream};

        // The output grows without being filled first (inflate writes every byte kept),
        // and each call inflates one cache-sized piece whose CRC-32 is taken at once, while
        // the piece is still in cache.
        std::string out;
        // The size is returned as asked for: this library's resize_and_overwrite hands the
        // operation the grown capacity rather than the size requested.
        auto grow_to = [&out](std::uint64_t size) {
            // The added bytes are uninitialised, so everything past produced is meaningless until
            // inflate writes it. Both successful exits therefore cut the string to produced.
            const auto wanted = static_cast<std::size_t>(size);
            out.resize_and_overwrite(wanted, [wanted](char*, std::size_t) { return wanted; });
        };
        // The declared size is only a hint and is held down by the input: 1000 compressed bytes
        // reserve at most 1032064, whatever the entry claims. The first step also never exceeds 64
        // MiB; larger output grows in the loop.
        std::uint64_t first = std::min<std::uint64_t>(
            {max_size, entry.uncompressed_size, raw->size() * kDeflateMaxRatio + 64, 1u << 26});
        // An entry declaring size 0 still starts with one byte, since doubling zero would never
        // make room.
        grow_to(std::max<std::uint64_t>(first, 1));
        std::size_t produced = 0;
        std::uint64_t consumed = 0;
        uLong crc = crc32(0L, Z_NULL, 0);
        unsigned char probe = 0;
        bool probing = false;
        for (;;) {
            // consumed counts the bytes handed to zlib, not those it has decoded, so avail_in must
            // also be zero before the input is exhausted. The const_cast serves zlib's interface;
            // inflate only reads the input.
            if (stream.avail_in == 0 && consumed < raw->size()) {
                const std::uint64_t chunk =
                    std::min<std::uint64_t>(raw->size() - consumed, 1u << 30);
                stream.next_in = const_cast<Bytef*>(raw->data() + consumed);
                stream.avail_in = static_cast<uInt>(chunk);
                consumed += chunk;
            }
            if (!probing && produced == out.size()) {
                if (out.size() >= max_size) {
                    // The output is full: inflate one more byte to learn whether the
                    // entry holds more than the caller takes.
                    probing = true;
                } else {
                    // Doubles up to the limit: with a limit of 100, a full buffer of 64 grows to
                    // 100.
                    grow_to(std::min<std::uint64_t>(max_size, std::uint64_t{out.size()} * 2));
                }
            }
            if (probing) {
                // The extra byte goes to a separate variable, so the full output stays untouched
                // and need not grow.
                stream.next_out = &probe;
                stream.avail_out = 1;
            } else {
                // Room for 300000 bytes is filled in pieces of at most 131072, 131072 and 37856.
                const std::size_t room =
                    std::min<std::size_t>(out.size() - produced, kInflatePieceBytes);
                stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
                stream.avail_out = static_cast<uInt>(room);
            }
            const uInt before = stream.avail_out;
            const int status = inflate(&stream, Z_NO_FLUSH);
            const std::size_t written = before - stream.avail_out;
            if (probing && written > 0) {
                out.resize(produced);
                return out;  // more data than max_bytes: truncated, no checksum
            }
            // While probing, written is zero here, so the probe byte never enters the checksum.
            if (written > 0)
                crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + produced),
                            static_cast<uInt>(written));
            produced += written;
            if (status == Z_STREAM_END) {
                out.resize(produced);
                if (static_cast<std::uint32_t>(crc) != entry.crc32)
                    return fail(ZipErrorKind::ChecksumMismatch, index);
                return out;
            }
            // No preset dictionary is ever supplied, so a stream that asks for one counts as
            // invalid data.
            if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_STREAM_ERROR)
                return fail(ZipErrorKind::InvalidDeflateData, index);
            if (status == Z_MEM_ERROR) return fail(ZipErrorKind::OutOfMemory, index);
            // Input is refilled before each call and output room is never zero, so no
            // progress means the stream ended early.
            if (status == Z_BUF_ERROR) return fail(ZipErrorKind::TruncatedEntry, index);
            // inflate can report success after taking the last input without giving output or
            // reaching the end. If it did write something, the loop goes on, since more output may
            // be pending inside zlib.
            if (written == 0 && stream.avail_in == 0 && consumed >= raw->size())
                return fail(ZipErrorKind::TruncatedEntry, index);
        }
    } catch (const std::bad_alloc&) {
        return fail(ZipErrorKind::OutOfMemory, index);
    } catch (const std::length_error&) {
        // Growing a string beyond its maximum size throws this instead of bad_alloc; callers see
        // both as lack of memory.
        return fail(ZipErrorKind::OutOfMemory, index);
    }
}

}  // namespace gridmint::xlsx::package
