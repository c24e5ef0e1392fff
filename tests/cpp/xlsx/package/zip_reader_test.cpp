/*
 * Builds archives in memory with TestZip, some of them deliberately damaged, and checks how
 * ZipArchive opens them and reads their entries. Opening validates the end record, the directory
 * and the entry count, while faults in a local header or in entry data appear only when that entry
 * is used. The tests keep these two stages apart: damaged structure must fail in open(), damaged
 * data must pass open() and fail in read(). The error's is_io() separates the two groups as well.
 * The maximum passed to read() also matters, since a read that stops short of the end skips the
 * checksum.
 */
#include "xlsx/package/zip_reader.hpp"

#include "xlsx/test_zip.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using gridmint::test::TestZip;
using namespace gridmint::xlsx::package;

// The vector is taken by value and moved into shared, constant storage, so a caller that passes an
// lvalue keeps its own copy unchanged.
SharedBytes share(std::vector<unsigned char> bytes) {
    return std::make_shared<const std::vector<unsigned char>>(std::move(bytes));
}

TEST(ZipReader, ReadsStoredAndDeflatedEntriesWithTheirFields) {
    TestZip zip;
    zip.add("a.txt", "hello", 0);
    zip.add("dir/b.xml", std::string(1000, 'x'), 8);
    auto archive = ZipArchive::open(zip.shared());
    ASSERT_TRUE(archive) << archive.error().text();
    ASSERT_EQ(archive->size(), 2u);
    EXPECT_EQ(archive->entry(0).raw_name, "a.txt");
    EXPECT_EQ(archive->entry(0).method, 0);
    EXPECT_EQ(archive->entry(1).method, 8);
    EXPECT_EQ(archive->entry(1).uncompressed_size, 1000u);
    // A thousand equal bytes deflate to far less than 100, so this shows that the entry really was
    // compressed.
    EXPECT_LT(archive->entry(1).compressed_size, 100u);
    EXPECT_EQ(*archive->read(0, 100), "hello");
    EXPECT_EQ(*archive->read(1, 5000), std::string(1000, 'x'));
    // The raw bytes of a deflated entry are its compressed form.
    auto raw = archive->raw_data(1);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), archive->entry(1).compressed_size);
}

TEST(ZipReader, BoundedReadStopsAtTheCallersMaximumWithoutChecksum) {
    TestZip zip;
    zip.add("big", std::string(100000, 'z'), 8).crc = 1;  // wrong CRC: not looked at when truncated
    zip.add("stored", std::string(50, 's'), 0);
    auto archive = ZipArchive::open(zip.shared());
    ASSERT_TRUE(archive);
    // The maximum of 1001 is far below the 100000 bytes of the entry, so the read ends early and
    // succeeds in spite of the wrong CRC.
    auto truncated = archive->read(0, 1001);
    ASSERT_TRUE(truncated);
    EXPECT_EQ(truncated->size(), 1001u);
    EXPECT_EQ(archive->read(1, 10)->size(), 10u);
    // Exactly the entry's size: the whole data is delivered and its CRC checked.
    auto full = archive->read(0, 100000);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, ZipErrorKind::ChecksumMismatch);
    EXPECT_TRUE(full.error().is_io());
}

TEST(ZipReader, DataFaultsOfAnEntryAreIoClass) {
    struct Case {
        const char* why;
        std::uint16_t method;
        // An empty optional leaves the value TestZip writes by itself, so each case damages only
        // what it names.
        std::optional<std::uint32_t> crc;
        std::optional<std::string> compressed;
        ZipErrorKind expected;
    };
    // The same content as the entry written below, so cutting this stream in half leaves a valid
    // beginning with its end missing.
    const std::string good = gridmint::test::deflate_raw(std::string(300, 'q') + "tail");
    const Case cases[] = {
        {"stored data with a wrong CRC", 0, 12345u, std::nullopt, ZipErrorKind::ChecksumMismatch},
        {"deflated data with a wrong CRC", 8, 12345u, std::nullopt, ZipErrorKind::ChecksumMismatch},
        {"deflate stream cut short", 8, std::nullopt, good.substr(0, good.size() / 2),
         ZipErrorKind::TruncatedEntry},
        {"garbage deflate data", 8, std::nullopt, std::string("\xff\xff\xff\xff\xff\xff", 6),
         ZipErrorKind::InvalidDeflateData},
    };
    for (const Case& c : cases) {
        TestZip zip;
        // The entry is a reference into zip, so the overrides must be set before shared() produces
        // the archive.
        auto& entry = zip.add("e", std::string(300, 'q') + "tail", c.method);
        entry.crc = c.crc;
        entry.compressed = c.compressed;
        auto archive = ZipArchive::open(zip.shared());
        // Opening succeeds for all four faults, because it does not check the entry data.
        ASSERT_TRUE(archive) << c.why;
        // The limit of 1 << 20 is far above the 304 bytes of content, so the read reaches the end
        // and the checksum is compared.
        auto read = archive->read(0, 1 << 20);
        ASSERT_FALSE(read) << c.why;
        EXPECT_EQ(read.error().kind, c.expected) << c.why;
        EXPECT_TRUE(read.error().is_io()) << c.why;
    }
}

// An entry of many inflate pieces whose bytes differ from piece to piece: read exactly,
// whatever size the entry declares (a short declaration makes the output grow while
// pieces are written), and its checksum covers every piece.
TEST(ZipReader, LargeDeflatedEntriesReadWholeAcrossPiecesAndGrowth) {
    std::string data;
    // The fixed seed gives the same text on each run, and the unsigned arithmetic wraps around in
    // a defined way. Such varied digits compress poorly enough to need many pieces, and a lost or
    // repeated piece would change the result.
    std::uint32_t state = 12345;
    while (data.size() < 1'000'000) {
        state = state * 1103515245u + 12345u;
        data += std::to_string(state >> 8);
        data += (state & 0x100) ? '\n' : ' ';
    }
    struct Case {
        const char* why;
        // Overrides the uncompressed size the archive states. Both a much smaller and a doubled
        // value must still give the whole data, so the declared size cannot decide how much is
        // returned.
        std::optional<std::uint64_t> declared;
        std::optional<std::uint32_t> crc;
        std::optional<ZipErrorKind> expected;
    };
    const Case cases[] = {
        {"declared size right", std::nullopt, std::nullopt, std::nullopt},
        {"declared size far too small", 1000u, std::nullopt, std::nullopt},
        {"declared size too large", data.size() * 2, std::nullopt, std::nullopt},
        {"checksum wrong", std::nullopt, 7u, ZipErrorKind::ChecksumMismatch},
    };
    for (const Case& c : cases) {
        TestZip zip;
        auto& entry = zip.add("big.xml", data, 8);
        entry.declared_uncompressed = c.declared;
        entry.crc = c.crc;
        auto archive = ZipArchive::open(zip.shared());
        ASSERT_TRUE(archive) << c.why;
        // The maximum equals the real size exactly. One byte less would skip the checksum, and the
        // wrong-checksum case would then succeed.
        auto read = archive->read(0, data.size());
        if (c.expected) {
            ASSERT_FALSE(read) << c.why;
            EXPECT_EQ(read.error().kind, *c.expected) << c.why;
            continue;
        }
        ASSERT_TRUE(read) << c.why << ": " << read.error().text();
        // A plain comparison keeps a failure from printing about a megabyte of text.
        EXPECT_TRUE(*read == data) << c.why;
        // One byte short of the whole: truncated to the bound, no checksum.
        auto bounded = archive->read(0, data.size() - 1);
        ASSERT_TRUE(bounded) << c.why;
        EXPECT_TRUE(*bounded == std::string_view(data).substr(0, data.size() - 1)) << c.why;
    }
}

TEST(ZipReader, EncryptedAndOtherMethodsAreListedButNotRead) {
    TestZip zip;
    // Bit 0 of the flags marks an entry as encrypted. The content is in fact plain, so the refusal
    // to read rests on the flag alone.
    zip.add("locked", "secret", 0).flags = 1;
    zip.add("lzma", "xyz", 14);
    auto archive = ZipArchive::open(zip.shared());
    ASSERT_TRUE(archive);
    EXPECT_TRUE(archive->entry(0).is_encrypted());
    EXPECT_EQ(archive->entry(1).method, 14);
    // The position of the data can be found even for entries that read() refuses.
    EXPECT_TRUE(archive->data_offset(0));
    EXPECT_TRUE(archive->data_offset(1));
    EXPECT_EQ(archive->read(0, 100).error().kind, ZipErrorKind::EncryptedEntry);
    EXPECT_EQ(archive->read(1, 100).error().kind, ZipErrorKind::UnsupportedMethod);
}

TEST(ZipReader, Zip64RecordsAndExtraFieldsAreRead) {
    TestZip zip;
    zip.zip64();
    zip.add("a.xml", "<a/>", 8);
    zip.add("b.bin", std::string(70000, 'b'), 0);
    auto archive = ZipArchive::open(zip.shared());
    ASSERT_TRUE(archive) << archive.error().text();
    ASSERT_EQ(archive->size(), 2u);
    // 70000 still fits in 32 bits, so it is the zip64() call, not the size, that brings in the
    // ZIP64 records.
    EXPECT_EQ(archive->entry(1).uncompressed_size, 70000u);
    EXPECT_EQ(*archive->read(0, 10), "<a/>");
    EXPECT_EQ(archive->read(1, 80000)->size(), 70000u);
}

TEST(ZipReader, MalformedArchivesAreRefused) {
    TestZip one;
    one.add("a", "abc", 0);
    // The end record is the last 22 bytes of this archive, so the edits below address its fields
    // as size - 22 plus the field's offset: 4 for the disk number, 8 and 10 for the entry counts,
    // 12 for the directory size and 16 for its offset.
    const std::vector<unsigned char> good = one.bytes();

    struct Case {
        const char* why;
        std::vector<unsigned char> bytes;
        ZipErrorKind expected;
    };
    std::vector<Case> cases;
    cases.push_back({"empty input", {}, ZipErrorKind::NoEndOfCentralDirectory});
    cases.push_back(
        {"not a ZIP", std::vector<unsigned char>(100, 'x'), ZipErrorKind::NoEndOfCentralDirectory});
    {
        auto cut = good;
        // Only 17 of the 22 bytes remain, too few for an end record.
        cut.resize(cut.size() - 5);  // end record truncated
        cases.push_back({"truncated end record", cut, ZipErrorKind::NoEndOfCentralDirectory});
    }
    {
        auto bad = good;
        bad[bad.size() - 22 + 4] = 1;  // disk number
        cases.push_back({"multi-disk", bad, ZipErrorKind::MultiDisk});
    }
    {
        auto bad = good;
        bad[bad.size() - 22 + 16] = 0xF0;  // directory offset past the end
        cases.push_back(
            {"directory outside the archive", bad, ZipErrorKind::InvalidCentralDirectory});
    }
    {
        auto bad = good;
        // The total and the count for this disk are changed together so that they still agree. 200
        // directory records of at least 46 bytes would need 9200 bytes, far more than the
        // directory of one entry holds.
        bad[bad.size() - 22 + 10] = 200;  // more entries than the directory can hold
        bad[bad.size() - 22 + 8] = 200;
        cases.push_back(
            {"entry count beyond the directory", bad, ZipErrorKind::InvalidCentralDirectory});
    }
    {
        auto bad = good;
        // Bytes 12 to 19 cover both the directory size and its offset. All ones in them mean that
        // the real values are in ZIP64 records, which this archive does not have.
        for (int i = 12; i < 20; ++i) bad[bad.size() - 22 + i] = 0xFF;  // ZIP64 markers, no locator
        cases.push_back({"ZIP64 markers without ZIP64 records", bad, ZipErrorKind::InvalidZip64});
    }
    for (const Case& c : cases) {
        auto archive = ZipArchive::open(share(c.bytes));
        ASSERT_FALSE(archive) << c.why;
        EXPECT_EQ(archive.error().kind, c.expected) << c.why << ": " << archive.error().text();
        // Damaged structure is not in the I/O class, in contrast to the data faults of a single
        // entry.
        EXPECT_FALSE(archive.error().is_io()) << c.why;
    }
}

TEST(ZipReader, EntryCountAboveTheCallersLimitIsReportedWithTheCount) {
    TestZip zip;
    for (int i = 0; i < 5; ++i) zip.add("e" + std::to_string(i), "x", 0);
    // The limit is inclusive: five entries pass a limit of five and fail one of four.
    auto at_limit = ZipArchive::open(zip.shared(), ZipOpenOptions{5});
    ASSERT_TRUE(at_limit);
    auto over = ZipArchive::open(zip.shared(), ZipOpenOptions{4});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ZipErrorKind::TooManyEntries);
    // The error carries the number of entries found, not the limit that was exceeded.
    EXPECT_EQ(over.error().value, 5u);
}

TEST(ZipReader, LocalHeaderAndDataBoundsAreChecked) {
    TestZip zip;
    // Offset 1 points into the middle of the first local header, so no header signature is found
    // there.
    zip.add("a", "abc", 0).local_header_offset = 1;
    // A claimed size of 1 GiB runs far past the end of this tiny archive.
    zip.add("b", "def", 0).declared_compressed = 1u << 30;
    auto archive = ZipArchive::open(zip.shared());
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->data_offset(0).error().kind, ZipErrorKind::InvalidLocalHeader);
    EXPECT_EQ(archive->data_offset(1).error().kind, ZipErrorKind::EntryDataOutOfBounds);
    // The bounds are checked on the declared size before the caller's maximum applies, so asking
    // for only 10 bytes does not avoid the error.
    EXPECT_EQ(archive->read(1, 10).error().kind, ZipErrorKind::EntryDataOutOfBounds);
}

}  // namespace
