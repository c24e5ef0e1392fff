/*
 * Builds ZIP archives in memory with ZipWriter and write_canonical_archive, then decodes the bytes
 * with decode_zip to compare names, methods, dates, modes, sizes and data with what was asked for.
 * Two tests also have Python's zipfile read the archive, as a second opinion independent of the
 * decoder. A writer takes its entries in sequence, each start_entry followed by any writes for
 * that entry, and is consumed by finish. The remaining tests cover derived entry options, refused
 * input, the mapping to XLSX write errors, and size limits just at and just past their edge.
 */
#include "xlsx/write/zip_writer.hpp"
#include "xlsx/write/archive_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xlsx/write/zip_test_reader.hpp"

namespace {

using namespace gridmint::xlsx::write;
using gridmint::test::decode_zip;
using gridmint::test::DecodedZip;
using gridmint::test::python_zip_listing;

// Uses EXPECT because ASSERT cannot return from a function that has a result. A failed decode
// therefore comes back as an archive with no entries, and callers must assert the entry count
// before they index into it.
DecodedZip decoded(const std::vector<unsigned char>& bytes) {
    auto result = decode_zip(bytes);
    EXPECT_TRUE(result.zip) << result.failure;
    return result.zip ? *result.zip : DecodedZip{};
}

// Row i gets the number i + 1 and the value 7 * i, so two rows hold A1 = 0 and A2 = 7. The text
// depends on the count alone, which lets a test call it again to get the expected data, and its
// repeated tags deflate well.
std::string repeated_xml(std::size_t rows) {
    std::string text = "<sheetData>";
    for (std::size_t i = 0; i < rows; ++i)
        text += "<row r=\"" + std::to_string(i + 1) + "\"><c r=\"A" + std::to_string(i + 1) +
                "\"><v>" + std::to_string(i * 7) + "</v></c></row>";
    return text + "</sheetData>";
}

// Builds the same small archive every time: a stored entry, a deflated entry written in
// several pieces, a non-ASCII name, a dated entry and an archive comment.
std::vector<unsigned char> sample_archive() {
    ZipWriter writer;
    EXPECT_TRUE(writer.set_comment("archive comment"));
    EXPECT_TRUE(writer.start_entry("[Content_Types].xml", ZipEntryOptions{}));
    EXPECT_TRUE(writer.write(std::string_view("<Types/>")));
    ZipEntryOptions deflated;
    deflated.method = ZipCompression::Deflated;
    // The time word comes first, then the date word. 0x6000 is 12 << 11, noon, and 0x5821 is (44
    // << 9) | (1 << 5) | 1, with years counted from 1980.
    deflated.modified = DosDateTime{0x6000, 0x5821};  // 2024-01-01 12:00:00
    // Differs from the default 0100644, so a mode lost on the way to the central directory would
    // show.
    deflated.unix_mode = 0100600;
    EXPECT_TRUE(writer.start_entry("xl/worksheets/sheet1.xml", deflated));
    std::string sheet = repeated_xml(2000);
    // Each write continues the entry opened above. substr shortens the last piece to what is left,
    // so the sheet length need not be a multiple of 4096.
    for (std::size_t at = 0; at < sheet.size(); at += 4096)
        EXPECT_TRUE(writer.write(std::string_view(sheet).substr(at, 4096)));
    // The two escaped bytes are one UTF-8 character. Nothing is written before the next
    // start_entry, so this is also an empty entry closed by its successor.
    EXPECT_TRUE(writer.start_entry("xl/media/caf\xC3\xA9.bin", ZipEntryOptions{}));
    EXPECT_TRUE(writer.start_entry("docProps/", ZipEntryOptions{}));  // empty directory entry
    auto archive = std::move(writer).finish();
    EXPECT_TRUE(archive);
    return archive ? *archive : std::vector<unsigned char>{};
}

// Checks the four entries of sample_archive in the order they were written, first through the
// decoder and then through Python.
TEST(ZipWriter, StoredAndDeflatedEntriesReadBack) {
    auto bytes = sample_archive();
    DecodedZip zip = decoded(bytes);
    ASSERT_EQ(zip.entries.size(), 4u);
    EXPECT_EQ(zip.comment, "archive comment");
    EXPECT_FALSE(zip.zip64_end);

    const auto& types = zip.entries[0];
    EXPECT_EQ(types.name, "[Content_Types].xml");
    EXPECT_EQ(types.method, 0);
    EXPECT_EQ(types.data, "<Types/>");
    // 0x0021 is (1 << 5) | 1, that is 1 January 1980, the earliest date the format can hold. A
    // zero word would mean month 0 and day 0.
    EXPECT_EQ(types.date, 0x0021);
    EXPECT_EQ(types.time, 0x0000);
    // The upper 16 bits of the external attributes carry the Unix mode, the low byte the DOS
    // attributes.
    EXPECT_EQ(types.external_attributes >> 16, 0100644u);
    EXPECT_EQ(types.version_made_by >> 8, 3) << "Unix host, so readers honour the mode";
    // Bit 11 marks a name as UTF-8. It stays clear for this plain ASCII name and must be set for
    // the non-ASCII one below.
    EXPECT_EQ(types.flags & 0x0800, 0);

    const auto& sheet = zip.entries[1];
    EXPECT_EQ(sheet.method, 8);
    EXPECT_EQ(sheet.data, repeated_xml(2000));
    EXPECT_LT(sheet.compressed_size, sheet.uncompressed_size / 4);
    EXPECT_EQ(sheet.date, 0x5821);
    EXPECT_EQ(sheet.time, 0x6000);
    EXPECT_EQ(sheet.external_attributes >> 16, 0100600u);

    EXPECT_EQ(zip.entries[2].name, "xl/media/caf\xC3\xA9.bin");
    EXPECT_EQ(zip.entries[2].flags & 0x0800, 0x0800);
    EXPECT_EQ(zip.entries[2].data, "");
    // 0x10 is the DOS directory attribute. The entry was started with default options, so only the
    // trailing slash of its name tells it apart, and its Unix mode stays that of a regular file,
    // as the listing below shows.
    EXPECT_EQ(zip.entries[3].external_attributes & 0x10, 0x10u);

    auto listing = python_zip_listing(bytes);
    // Skipping returns from the test here, but the checks above have already run and their
    // failures still count.
    if (!listing) GTEST_SKIP() << "python3 not available";
    EXPECT_EQ(*listing,
              "ok b'archive comment'\n"
              "[Content_Types].xml 8 " +
                  std::to_string(types.crc32) +
                  " (1980, 1, 1, 0, 0, 0) 0o100644 0\n"
                  "xl/worksheets/sheet1.xml " +
                  std::to_string(sheet.uncompressed_size) + " " + std::to_string(sheet.crc32) +
                  " (2024, 1, 1, 12, 0, 0) 0o100600 8\n"
                  "xl/media/caf\xC3\xA9.bin 0 0 (1980, 1, 1, 0, 0, 0) 0o100644 0\n"
                  "docProps/ 0 0 (1980, 1, 1, 0, 0, 0) 0o100644 0\n");
}

// A deflated entry that would shrink past the ratio readers refuse as a bomb is stored,
// and the entries around it are as they would be without it.
TEST(ZipWriter, WholeEntriesPastTheRatioAreStored) {
    ZipEntryOptions deflated;
    deflated.method = ZipCompression::Deflated;
    // At a ratio of 200 these 150000 bytes need at least 750 compressed bytes, and a run of one
    // character deflates to far fewer, so b.xml is stored. At 2000 the floor is 75 bytes, which
    // deflate, limited to about 1032 to 1, cannot go below, so c.xml stays deflated.
    const std::string runs(150000, 'x');
    const std::string sheet = repeated_xml(50);
    ZipWriter writer;
    ASSERT_TRUE(writer.write_entry("a.xml", deflated, sheet, 200));
    ASSERT_TRUE(writer.write_entry("b.xml", deflated, runs, 200));
    ASSERT_TRUE(writer.write_entry("c.xml", deflated, runs, 2000));
    // Empty data has no ratio to exceed, so the entry keeps the deflated method it asked for.
    ASSERT_TRUE(writer.write_entry("d.xml", deflated, "", 200));
    auto archive = std::move(writer).finish();
    ASSERT_TRUE(archive);
    DecodedZip zip = decoded(*archive);
    ASSERT_EQ(zip.entries.size(), 4u);
    const std::vector<std::uint16_t> methods{8, 0, 8, 8};
    const std::vector<std::string> data{sheet, runs, runs, ""};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(zip.entries[i].method, methods[i]) << zip.entries[i].name;
        EXPECT_EQ(zip.entries[i].data, data[i]) << zip.entries[i].name;
    }
    // The second header must start right after the first entry: 30 fixed header bytes, 5 for the
    // name "a.xml", then the data. This shows that no extra field or trailing record lies between
    // them.
    EXPECT_EQ(zip.entries[1].local_header_offset,
              zip.entries[0].local_header_offset + 30 + 5 + zip.entries[0].compressed_size);
}

TEST(ZipWriter, SameCallsGiveIdenticalBytes) {
    auto first = sample_archive();
    auto second = sample_archive();
    // Two failed builds would both be empty and compare equal, so the archive must first be shown
    // to have content.
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second);
}

// Copies entries from one archive to another without inflating them here. The decoder then
// inflates the copies and checks their CRC-32, so a wrong size, method or checksum in the new
// headers would surface.
TEST(ZipWriter, RawCopyKeepsCompressedBytesCrcSizesAndComment) {
    DecodedZip source = decoded(sample_archive());
    ASSERT_EQ(source.entries.size(), 4u);
    const auto& sheet = source.entries[1];

    ZipWriter writer;
    // The fields go in the order method, time, date, version made by, external attributes,
    // compressed size, uncompressed size. The version is needed to know whether the attributes
    // hold a Unix mode.
    auto options = derive_entry_options({sheet.method, sheet.time, sheet.date,
                                         sheet.version_made_by, sheet.external_attributes,
                                         sheet.compressed_size, sheet.uncompressed_size});
    ASSERT_TRUE(options);
    ASSERT_TRUE(writer.raw_copy({sheet.name, *options, sheet.crc32, sheet.uncompressed_size,
                                 sheet.compressed, "entry comment"}));
    // A new entry after a raw copy, and a raw copy after an open entry.
    ASSERT_TRUE(writer.start_entry("added.xml", ZipEntryOptions{}));
    ASSERT_TRUE(writer.write(std::string_view("<added/>")));
    const auto& types = source.entries[0];
    // The source entry is stored, so its compressed bytes are its content and the default stored
    // options fit. added.xml is still open at this point, and the copy has to end it first.
    ASSERT_TRUE(writer.raw_copy({types.name,
                                 ZipEntryOptions{},
                                 types.crc32,
                                 types.uncompressed_size,
                                 types.compressed,
                                 {}}));
    auto bytes = std::move(writer).finish();
    ASSERT_TRUE(bytes);

    DecodedZip copy = decoded(*bytes);
    ASSERT_EQ(copy.entries.size(), 3u);
    EXPECT_EQ(copy.entries[0].compressed, sheet.compressed);
    EXPECT_EQ(copy.entries[0].crc32, sheet.crc32);
    EXPECT_EQ(copy.entries[0].data, sheet.data);
    EXPECT_EQ(copy.entries[0].method, 8);
    EXPECT_EQ(copy.entries[0].date, sheet.date);
    EXPECT_EQ(copy.entries[0].external_attributes >> 16, 0100600u);
    EXPECT_EQ(copy.entries[0].comment, "entry comment");
    EXPECT_EQ(copy.entries[1].data, "<added/>");
    EXPECT_EQ(copy.entries[2].data, "<Types/>");
    // Only entries were copied, so the comment of the source archive must not appear.
    EXPECT_EQ(copy.comment, "");
}

// Each refused call is followed by more use of the same writer, so an error must leave it in a
// usable state.
TEST(ZipWriter, RefusesWhatItCannotWrite) {
    ZipWriter writer;
    ASSERT_TRUE(writer.start_entry("a.xml", ZipEntryOptions{}));
    struct NameCase {
        std::string name;
        ZipWriteErrorKind kind;
    };
    // The cases are a name already taken by the entry above, an empty name, bytes that are not
    // UTF-8, and a name one byte longer than the 16-bit length field can express. The 65535-byte
    // name after the loop is the longest that passes.
    const NameCase names[] = {
        {"a.xml", ZipWriteErrorKind::DuplicateEntryName},
        {"", ZipWriteErrorKind::InvalidEntryName},
        {"bad\xFF.xml", ZipWriteErrorKind::InvalidEntryName},
        {std::string(65536, 'n'), ZipWriteErrorKind::InvalidEntryName},
    };
    for (const auto& c : names) {
        auto started = writer.start_entry(c.name, ZipEntryOptions{});
        ASSERT_FALSE(started) << c.name.substr(0, 20);
        EXPECT_EQ(started.error().kind, c.kind);
        EXPECT_FALSE(started.error().is_io());
    }
    EXPECT_TRUE(writer.start_entry(std::string(65535, 'n'), ZipEntryOptions{}));

    ZipEntryOptions bad_level;
    bad_level.method = ZipCompression::Deflated;
    // Deflate levels in zlib end at 9.
    bad_level.deflate_level = 10;
    EXPECT_EQ(writer.start_entry("b.xml", bad_level).error().kind,
              ZipWriteErrorKind::InvalidDeflateLevel);

    EXPECT_TRUE(writer.set_comment(std::string(65535, 'c')));
    EXPECT_EQ(writer.set_comment(std::string(65536, 'c')).error().kind,
              ZipWriteErrorKind::ArchiveCommentTooLong);

    const unsigned char data[] = {1, 2, 3};
    // A stored entry has equal compressed and uncompressed sizes, but this one declares 4 bytes
    // and supplies 3.
    EXPECT_EQ(writer.raw_copy({"stored.bin", ZipEntryOptions{}, 0, 4, data, {}}).error().kind,
              ZipWriteErrorKind::StoredSizeMismatch);
    std::string long_comment(65536, 'x');
    // Here the declared size matches the 3 bytes, which leaves the comment as the reason for
    // refusal.
    EXPECT_EQ(writer.raw_copy({"c.bin", ZipEntryOptions{}, 0, 3, data, long_comment}).error().kind,
              ZipWriteErrorKind::EntryCommentTooLong);
    // The refused entries left no trace: the archive still reads back.
    auto bytes = std::move(writer).finish();
    ASSERT_TRUE(bytes);
    // The two are a.xml and the 65535-byte name.
    EXPECT_EQ(decoded(*bytes).entries.size(), 2u);
}

TEST(ZipWriter, DerivedOptionsFromSourceEntries) {
    struct Case {
        const char* why;
        ZipSourceEntryFields source;
        DosDateTime date;
        std::uint32_t mode;
        bool large;
    };
    // The high byte of version_made_by names the host system, and 3 is Unix. With 0 the host is
    // DOS, and the upper attribute bits are not expected to supply a mode.
    constexpr std::uint16_t unix_host = 3 << 8;
    constexpr DosDateTime epoch{};
    // An invalid date or time replaces the whole pair with the epoch: hour 24 loses its valid date
    // too. A mode keeps its permission bits but always becomes a regular file, so 040755 gives
    // 0100755, and a missing mode gives 0100644, or 0100444 when the DOS read-only bit is set.
    // Sizes need the large form only above 4294967295, the largest 32-bit value.
    const Case cases[] = {
        {"valid date kept",
         {8, 0x6000, 0x5821, unix_host, 0100640u << 16, 10, 20},
         {0x6000, 0x5821},
         0100640,
         false},
        {"month 0", {0, 0, 0x5801, unix_host, 0, 1, 1}, epoch, 0100644, false},
        {"day 0", {0, 0, 0x5820, unix_host, 0, 1, 1}, epoch, 0100644, false},
        {"hour 24", {0, 24 << 11, 0x5821, unix_host, 0, 1, 1}, epoch, 0100644, false},
        {"minute 60", {0, 60 << 5, 0x5821, unix_host, 0, 1, 1}, epoch, 0100644, false},
        {"2024-02-29",
         {0, 0, (44 << 9) | (2 << 5) | 29, 0, 0, 1, 1},
         {0, (44 << 9) | (2 << 5) | 29},
         0100644,
         false},
        {"2023-02-29", {0, 0, (43 << 9) | (2 << 5) | 29, 0, 0, 1, 1}, epoch, 0100644, false},
        {"2100-02-29 (not leap)",
         {0, 0, (120 << 9) | (2 << 5) | 29, 0, 0, 1, 1},
         epoch,
         0100644,
         false},
        {"directory mode becomes a regular file",
         {0, 0, 0x21, unix_host, 040755u << 16, 0, 0},
         epoch,
         0100755,
         false},
        {"read-only DOS attribute", {0, 0, 0x21, 0, 0x01, 0, 0}, epoch, 0100444, false},
        {"DOS host without attributes", {0, 0, 0x21, 0, 0, 0, 0}, epoch, 0100644, false},
        {"large uncompressed size",
         {8, 0, 0x21, unix_host, 0, 100, 0x100000000ull},
         epoch,
         0100644,
         true},
        {"large compressed size",
         {0, 0, 0x21, unix_host, 0, 0x100000000ull, 0x100000000ull},
         epoch,
         0100644,
         true},
        {"exactly 4294967295",
         {0, 0, 0x21, unix_host, 0, 0xFFFFFFFFull, 0xFFFFFFFFull},
         epoch,
         0100644,
         false},
    };
    for (const auto& c : cases) {
        auto options = derive_entry_options(c.source);
        ASSERT_TRUE(options) << c.why;
        EXPECT_EQ(options->modified, c.date) << c.why;
        EXPECT_EQ(options->unix_mode, c.mode) << c.why;
        EXPECT_EQ(options->large_file, c.large) << c.why;
        // The enumerators have the numeric values of the ZIP method field, 0 for stored and 8 for
        // deflated, so they compare directly.
        EXPECT_EQ(static_cast<std::uint16_t>(options->method), c.source.method) << c.why;
    }
    // Method 14 is LZMA in the ZIP format. The error carries the number, and it maps to a package
    // plan error, not to Io.
    auto lzma = derive_entry_options({14, 0, 0x21, 0, 0, 1, 1});
    ASSERT_FALSE(lzma);
    EXPECT_EQ(lzma.error().kind, ZipWriteErrorKind::UnsupportedMethod);
    EXPECT_EQ(lzma.error().value, 14);
    EXPECT_EQ(write_error_from_zip(lzma.error()).kind(), XlsxWriteErrorKind::InvalidPackagePlan);
}

TEST(ZipWriter, Zip64RecordsWhenCountOrOptionsNeedThem) {
    ZipWriter many;
    // The classic end record counts entries in 16 bits, at most 65535, so 70000 empty entries
    // force the ZIP64 end record.
    for (int i = 0; i < 70000; ++i)
        ASSERT_TRUE(many.start_entry("e" + std::to_string(i), ZipEntryOptions{}));
    ZipEntryOptions large;
    // The content is only 8 bytes, so any ZIP64 fields in this entry come from the option and not
    // from its size.
    large.large_file = true;
    large.method = ZipCompression::Deflated;
    ASSERT_TRUE(many.start_entry("large.xml", large));
    ASSERT_TRUE(many.write(std::string_view("<large/>")));
    auto bytes = std::move(many).finish();
    ASSERT_TRUE(bytes);
    DecodedZip zip = decoded(*bytes);
    EXPECT_TRUE(zip.zip64_end);
    ASSERT_EQ(zip.entries.size(), 70001u);
    EXPECT_EQ(zip.entries.back().data, "<large/>");
    EXPECT_TRUE(zip.entries.back().central_zip64);

    auto listing = python_zip_listing(*bytes);
    if (!listing) GTEST_SKIP() << "python3 not available";
    // rfind from position 0 can match only at the start, so this is a prefix test. The empty bytes
    // literal is the missing archive comment.
    EXPECT_EQ(listing->rfind("ok b''\n", 0), 0u) << listing->substr(0, 200);
    // The 8 is the size of "<large/>" in bytes. The method, also 8, stands at the end of the line.
    EXPECT_NE(listing->find("large.xml 8 "), std::string::npos);
}

TEST(WriteErrorFromZip, IoStaysApartFromOtherArchiveFailures) {
    auto io = write_error_from_zip(ZipWriteError{ZipWriteErrorKind::CompressorFailed, -4});
    EXPECT_EQ(io.kind(), XlsxWriteErrorKind::Io);
    // The original ZIP error travels along as the cause, so its kind and code stay available to
    // callers.
    ASSERT_NE(io.cause_as<ZipWriteError>(), nullptr);
    EXPECT_FALSE(io.detail());
    EXPECT_FALSE(io.source_id());
    auto plan = write_error_from_zip(ZipWriteError{ZipWriteErrorKind::DuplicateEntryName});
    EXPECT_EQ(plan.kind(), XlsxWriteErrorKind::InvalidPackagePlan);
    EXPECT_EQ(plan.cause()->text(), "ZIP entry name is already used");
}

// The same length limit as ZipWriter::set_comment, but reported as an Io error with a detail text
// instead of a ZIP error kind.
TEST(ArchiveComment, LongerThan65535BytesIsAnIoError) {
    ZipWriter writer;
    EXPECT_TRUE(set_archive_comment(writer, std::string(65535, 'c')));
    auto refused = set_archive_comment(writer, std::string(65536, 'c'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), XlsxWriteErrorKind::Io);
    EXPECT_EQ(refused.error().detail(), "ZIP archive comment exceeds 65535 bytes");
}

// Names run from p0 upwards, and each part holds `size` bytes: parts_of(2, 300) has p0 and p1 and
// 600 bytes in total.
PartMap parts_of(std::size_t count, std::size_t size = 1) {
    PartMap parts;
    for (std::size_t i = 0; i < count; ++i)
        parts.emplace("p" + std::to_string(i), std::string(size, 'x'));
    return parts;
}

TEST(CanonicalArchive, EntryLimits) {
    XlsxWriteLimits limits;
    // The limits are still the defaults here, so this also fixes the default max_entries at 10000.
    // Equality passes, as for the other limits below.
    EXPECT_TRUE(check_canonical_entry_limits(parts_of(10000), limits));
    auto too_many = check_canonical_entry_limits(parts_of(10001), limits);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().text(),
              "XLSX write resource limit exceeded: max_entries: 10001 > 10000");
    EXPECT_TRUE(check_canonical_entry_limits({}, limits));

    limits.max_entry_uncompressed_bytes = 300;
    EXPECT_TRUE(check_canonical_entry_limits(parts_of(2, 300), limits));
    auto too_large = check_canonical_entry_limits(parts_of(2, 301), limits);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().detail(), "max_entry_uncompressed_bytes: 301 > 300");

    // Each part still meets the limit of 300 set above, so only the sum, 2 * 300 = 600, breaks a
    // limit.
    limits.max_total_uncompressed_bytes = 599;
    auto total = check_canonical_entry_limits(parts_of(2, 300), limits);
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error().detail(), "max_total_uncompressed_bytes: 600 > 599");
}

TEST(CanonicalArchive, DeflatedDatedEntriesInByteOrderOfNames) {
    PartMap parts{{"xl/workbook.xml", "<workbook/>"},
                  {"[Content_Types].xml", "<Types/>"},
                  {"_rels/.rels", "<Relationships/>"},
                  {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                  {"Xl/upper.xml", "<u/>"},
                  {"xl/worksheets/sheet1.xml", repeated_xml(2000)},
                  // Deflated it would be smaller than the ratio the reader accepts allows.
                  {"xl/worksheets/sheet2.xml", std::string(1 << 20, ' ')}};
    // The second argument limits the finished archive and the third the temporary storage. Both
    // are far above what these parts need.
    auto archive = write_canonical_archive(parts, 536870912, 1073741824);
    ASSERT_TRUE(archive);
    DecodedZip zip = decoded(*archive);
    std::vector<std::string> names;
    for (const auto& e : zip.entries) {
        names.push_back(e.name);
        // One MiB of spaces would need at least 5243 compressed bytes to stay within a ratio of
        // 200. Deflate gets it down to about a fifth of that, so sheet2 is the one part that is
        // stored.
        EXPECT_EQ(e.method, e.name == "xl/worksheets/sheet2.xml" ? 0 : 8) << e.name;
        EXPECT_EQ(e.date, 0x0021);
        EXPECT_EQ(e.time, 0);
        EXPECT_EQ(e.external_attributes >> 16, 0100644u);
        EXPECT_EQ(e.data, parts.at(e.name));
        // Within the compression ratio that the package reader accepts by default.
        EXPECT_GE(e.compressed_size * 200, e.uncompressed_size) << e.name;
    }
    // The order compares bytes, without regard to case rules or to the role of a part: "X" is
    // 0x58, "[" 0x5B, "_" 0x5F and "x" 0x78. For the same reason xl/_rels comes before
    // xl/workbook.xml.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Xl/upper.xml", "[Content_Types].xml", "_rels/.rels",
                                        "xl/_rels/workbook.xml.rels", "xl/workbook.xml",
                                        "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"}));
    const auto& sheet = zip.entries[5];
    EXPECT_LT(sheet.compressed_size * 4, sheet.uncompressed_size) << "cells compress well";
    EXPECT_EQ(*archive, *write_canonical_archive(parts, 536870912, 1073741824));

    // Both output limits see the same length, in order; equality passes.
    std::uint64_t length = archive->size();
    EXPECT_TRUE(write_canonical_archive(parts, length, length));
    // Temporary storage gets exactly the length it needs, so the output limit is the only one
    // broken.
    auto output = write_canonical_archive(parts, length - 1, length);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().detail(), "max_output_archive_bytes: " + std::to_string(length) +
                                           " > " + std::to_string(length - 1));
    // Now the output limit has 100 bytes to spare and only the temporary limit is one byte short.
    auto temporary = write_canonical_archive(parts, length + 100, length - 1);
    ASSERT_FALSE(temporary);
    EXPECT_EQ(temporary.error().detail(), "max_temporary_storage_bytes: " + std::to_string(length) +
                                              " > " + std::to_string(length - 1));
}

}  // namespace
