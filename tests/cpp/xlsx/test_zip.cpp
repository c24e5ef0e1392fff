/*
 * Builds ZIP archives in memory from a list of entries. bytes() makes two passes: the first writes
 * local headers and bodies and notes each offset, size and CRC, the second repeats those values in
 * the central directory, followed by the end records and comment. Overrides set on an entry change
 * what the headers claim without altering the body, which is how inconsistent archives are made.
 * Entries must be adjusted before bytes() or shared() is called, as each call serializes the
 * current state afresh.
 */
#include "xlsx/test_zip.hpp"

#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace gridmint::test {

namespace {

// Writes the low byte first and drops anything above 16 bits: 0x12345 becomes 45 23. The wider
// writers build on this, so 0x04034b50 comes out as 50 4B 03 04.
void put16(std::vector<unsigned char>& out, std::uint64_t v) {
    out.push_back(static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}
void put32(std::vector<unsigned char>& out, std::uint64_t v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::vector<unsigned char>& out, std::uint64_t v) {
    put32(out, v & 0xFFFFFFFF);
    put32(out, v >> 32);
}
void put_bytes(std::vector<unsigned char>& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

std::string deflate_raw(const std::string& data) {
    z_stream stream{};
    // Negative window bits select raw deflate without the zlib header and checksum, which is the
    // form ZIP bodies need.
    if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the worst-case size, so a single Z_FINISH call can complete the stream;
    // the unused tail is cut off afterwards.
    std::string out(deflateBound(&stream, data.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

TestZipEntry& TestZip::add(std::string name, std::string data, std::uint16_t method) {
    TestZipEntry entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    entry.method = method;
    entries_.push_back(std::move(entry));
    // The reference lets callers set overrides, but the next add() may reallocate the vector and
    // invalidate it.
    return entries_.back();
}

std::vector<unsigned char> TestZip::bytes() const {
    std::vector<unsigned char> out;
    struct Written {
        std::uint64_t offset, compressed, uncompressed;
        std::uint32_t crc;
    };
    std::vector<Written> written;
    for (const TestZipEntry& e : entries_) {
        std::string body = e.compressed    ? *e.compressed
                           : e.method == 8 ? deflate_raw(e.data)
                                           : e.data;
        const std::uint32_t crc = e.crc ? *e.crc
                                        : static_cast<std::uint32_t>(crc32(
                                              0L, reinterpret_cast<const Bytef*>(e.data.data()),
                                              static_cast<uInt>(e.data.size())));
        // A declared size affects headers only. Declaring 5 for a 100-byte body records 5 and
        // still writes all 100 bytes.
        const std::uint64_t compressed = e.declared_compressed.value_or(body.size());
        const std::uint64_t uncompressed = e.declared_uncompressed.value_or(e.data.size());
        // Nothing of this entry has been written yet, so out.size() is where its local header
        // starts.
        written.push_back({out.size(), compressed, uncompressed, crc});
        put32(out, 0x04034b50);
        put16(out, zip64_ ? 45 : 20);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, e.time);
        put16(out, e.date);
        put32(out, crc);
        // All ones in a 32-bit field sends the reader to the ZIP64 extra field for the real value.
        put32(out, zip64_ ? 0xFFFFFFFF : compressed);
        put32(out, zip64_ ? 0xFFFFFFFF : uncompressed);
        put16(out, e.name.size());
        // 20 bytes: a 2-byte id, a 2-byte length and two 8-byte sizes.
        put16(out, zip64_ ? 20 : 0);
        put_bytes(out, e.name);
        if (zip64_) {
            put16(out, 1);
            put16(out, 16);
            // The ZIP64 field puts the uncompressed size first, the reverse of the header fields
            // above.
            put64(out, uncompressed);
            put64(out, compressed);
        }
        put_bytes(out, body);
    }
    const std::uint64_t directory_offset = out.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const TestZipEntry& e = entries_[i];
        const Written& w = written[i];
        // Only the directory uses the override; the local header stays where it was written.
        const std::uint64_t offset = e.local_header_offset.value_or(w.offset);
        put32(out, 0x02014b50);
        put16(out, zip64_ ? 45 : 20);
        put16(out, zip64_ ? 45 : 20);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, e.time);
        put16(out, e.date);
        put32(out, w.crc);
        put32(out, zip64_ ? 0xFFFFFFFF : w.compressed);
        put32(out, zip64_ ? 0xFFFFFFFF : w.uncompressed);
        put16(out, e.name.size());
        // 28 bytes, because the directory's field adds an 8-byte header offset to the two sizes.
        put16(out, zip64_ ? 28 : 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, 0);
        put32(out, zip64_ ? 0xFFFFFFFF : offset);
        put_bytes(out, e.name);
        if (zip64_) {
            put16(out, 1);
            put16(out, 24);
            put64(out, w.uncompressed);
            put64(out, w.compressed);
            put64(out, offset);
        }
    }
    // Must be measured before the ZIP64 records are appended, since they are not part of the
    // directory.
    const std::uint64_t directory_size = out.size() - directory_offset;
    if (zip64_) {
        const std::uint64_t record = out.size();
        put32(out, 0x06064b50);
        // Counts the bytes after this field: 2+2+4+4 plus four 8-byte values is 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries_.size());
        put64(out, entries_.size());
        put64(out, directory_size);
        put64(out, directory_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        // The locator stores where the ZIP64 end record begins, so that position was saved before
        // writing it.
        put64(out, record);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64_ ? 0xFFFF : entries_.size());
    put16(out, zip64_ ? 0xFFFF : entries_.size());
    put32(out, zip64_ ? 0xFFFFFFFF : directory_size);
    put32(out, zip64_ ? 0xFFFFFFFF : directory_offset);
    put16(out, comment_.size());
    out.insert(out.end(), comment_.begin(), comment_.end());
    return out;
}

xlsx::package::SharedBytes TestZip::shared() const {
    return std::make_shared<const std::vector<unsigned char>>(bytes());
}

// The parts refer to one another: the package relationships lead to xl/workbook.xml, whose rId1
// resolves through its own relationships to the worksheet. Renaming one entry breaks that chain
// unless its references change too.
TestZip minimal_package() {
    TestZip zip;
    zip.add("[Content_Types].xml", kMinimalContentTypes);
    zip.add("_rels/.rels", kMinimalPackageRels);
    zip.add("xl/workbook.xml", kMinimalWorkbook);
    zip.add("xl/_rels/workbook.xml.rels", kMinimalWorkbookRels);
    zip.add("xl/worksheets/sheet1.xml", kMinimalWorksheet);
    return zip;
}

}  // namespace gridmint::test
