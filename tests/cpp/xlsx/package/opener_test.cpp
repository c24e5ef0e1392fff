/*
 * Builds small ZIP archives in memory, hands their bytes to open_package or to the part readers,
 * and compares the resulting package or error with what is expected. Many refusals run from
 * tables: a case pairs an archive with an Expected, and expect_error compares kind, detail and
 * source id. Archives start from minimal_package or package_with or are put together by hand, and
 * a test may then overwrite a header field of an entry. Checks made on opening go by declared
 * sizes, while PartReads covers what shows only once bytes are inflated. The tests share nothing
 * but constant strings.
 */
#include "xlsx/package/opener.hpp"

#include "xlsx/test_zip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace gridmint::xlsx::package;
using gridmint::test::minimal_package;
using gridmint::test::TestZip;
using gridmint::xlsx::reader::XlsxReadErrorKind;
using gridmint::xlsx::reader::XlsxReadLimits;

// These are std::string and not character arrays, so that + can join them to literals; two bare
// literals cannot be added.
const std::string kStylesType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
const std::string kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
const std::string kOfficeDocumentType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

// An empty body gives a well-formed list without relationships, which the cases with a missing
// relationship rely on.
std::string rels(const std::string& body) {
    return "<Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           body + "</Relationships>";
}
// Nothing is escaped here, so the arguments must already be valid attribute text. The extra text
// lands before the closing slash and has to bring its own leading space.
std::string rel(const std::string& id, const std::string& type, const std::string& target,
                const std::string& extra = "") {
    return "<Relationship Id=\"" + id + "\" Type=\"" + type + "\" Target=\"" + target + "\"" +
           extra + "/>";
}
// The two Defaults cover the extensions rels and xml, so xl/styles.xml counts as application/xml
// unless an override names it, and a part without an extension has no type at all.
std::string content_types(const std::string& overrides) {
    return "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/xl/workbook.xml\" "
           "ContentType=\"application/"
           "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
           "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
           "ContentType=\"application/"
           "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>" +
           overrides + "</Types>";
}
const std::string kStylesOverride =
    "<Override PartName=\"/xl/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";

// A minimal package whose workbook relationships are `workbook_rels` and whose content
// types carry `overrides` as well; `extra` entries are added after.
TestZip package_with(const std::string& workbook_rels, const std::string& overrides = "") {
    // The worksheet entry is present even when workbook_rels does not mention it, so a case can
    // drop the relationship without dropping the part.
    TestZip zip;
    zip.add("[Content_Types].xml", content_types(overrides));
    zip.add("_rels/.rels", gridmint::test::kMinimalPackageRels);
    zip.add("xl/workbook.xml", gridmint::test::kMinimalWorkbook);
    zip.add("xl/_rels/workbook.xml.rels", rels(workbook_rels));
    zip.add("xl/worksheets/sheet1.xml", gridmint::test::kMinimalWorksheet);
    return zip;
}

// Both optionals are compared as they stand: nullopt demands that the error carries no such value,
// it does not mean that the value is ignored.
struct Expected {
    XlsxReadErrorKind kind;
    std::optional<std::string> detail;
    std::optional<std::string> source_id;
};

void expect_error(const std::expected<SourcePackage, gridmint::xlsx::reader::XlsxReadError>& opened,
                  const Expected& expected, const std::string& why) {
    // A fatal assertion returns from this helper alone. error() is therefore not read on a package
    // that opened, and a table loop in the caller goes on to its next case.
    ASSERT_FALSE(opened) << why;
    EXPECT_EQ(opened.error().kind(), expected.kind) << why << ": " << opened.error().text();
    EXPECT_EQ(opened.error().detail(), expected.detail) << why;
    EXPECT_EQ(opened.error().source_id(), expected.source_id) << why;
}

TEST(PackageOpener, OpensAMinimalPackage) {
    auto opened = open_package(minimal_package().shared(), XlsxReadLimits{});
    // The streamed message is evaluated only when the assertion fails, so error() is not touched
    // on a package that opened.
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->workbook_part, "xl/workbook.xml");
    EXPECT_EQ(opened->kind, DocumentKind::Xlsx);
    ASSERT_EQ(opened->worksheets.size(), 1u);
    EXPECT_EQ(opened->worksheets.at("rId1"), "xl/worksheets/sheet1.xml");
    EXPECT_FALSE(opened->styles_part);
    EXPECT_FALSE(opened->shared_strings_part);
    EXPECT_FALSE(opened->metadata_part);
    EXPECT_EQ(opened->part_index.size(), 5u);
    // Opening reads the content types and the two relationship lists and nothing else. The
    // workbook and worksheet bodies are missing from the sum, so a change that reads them during
    // opening fails here.
    EXPECT_EQ(opened->bytes_read, std::string(gridmint::test::kMinimalContentTypes).size() +
                                      std::string(gridmint::test::kMinimalPackageRels).size() +
                                      std::string(gridmint::test::kMinimalWorkbookRels).size());
    // Reading by the name stored in worksheets ties the map, the part index and the archive
    // together: the bytes must come back unchanged.
    auto sheet = opened->read_part(opened->worksheets.at("rId1"));
    ASSERT_TRUE(sheet);
    EXPECT_EQ(*sheet, gridmint::test::kMinimalWorksheet);
}

TEST(PackageOpener, ArchiveLevelChecks) {
    struct Case {
        const char* why;
        TestZip zip;
        XlsxReadLimits limits;
        Expected expected;
    };
    std::vector<Case> cases;
    // Starts from the default limits and changes only what set touches, so that a case trips the
    // limit it names and not another.
    auto limits = [](auto&& set) {
        XlsxReadLimits l;
        set(l);
        return l;
    };
    {
        TestZip zip = minimal_package();
        // The limit and the expected detail both derive from this size: an archive of size bytes
        // meets a limit of size - 1. The equal case passes in BoundariesThatPass.
        const std::uint64_t size = zip.bytes().size();
        cases.push_back({"one byte over the archive limit",
                         zip,
                         limits([&](auto& l) { l.max_archive_bytes = size - 1; }),
                         {XlsxReadErrorKind::ArchiveTooLarge, std::to_string(size), std::nullopt}});
    }
    // The minimal package holds five entries, one more than the limit of 4; the detail is the
    // count found.
    cases.push_back({"one entry over the count limit",
                     minimal_package(),
                     limits([](auto& l) { l.max_entries = 4; }),
                     {XlsxReadErrorKind::TooManyEntries, "5", std::nullopt}});
    {
        TestZip zip = minimal_package();
        // The name is refused as a part name, so it comes back raw in the detail and not as a
        // source id.
        zip.add("/xl/other.xml", "x");
        cases.push_back({"entry name with a leading slash",
                         zip,
                         {},
                         {XlsxReadErrorKind::InvalidPartName, "/xl/other.xml", std::nullopt}});
    }
    {
        TestZip zip = minimal_package();
        // The byte FF cannot occur in UTF-8. The hex escape ends at the dot; a hex digit in that
        // place would be taken into the escape. The detail is a fixed sentence instead of the raw
        // bytes.
        zip.add("xl/\xFF.xml", "x");
        cases.push_back(
            {"entry name not UTF-8",
             zip,
             {},
             {XlsxReadErrorKind::InvalidPartName, "ZIP entry name is not UTF-8", std::nullopt}});
    }
    {
        TestZip zip = minimal_package();
        // add returns a reference to the new entry, so a header field can be overwritten in the
        // same statement. Bit 0 of the ZIP flags marks encryption. No relationship leads to this
        // entry, and the package is refused all the same.
        zip.add("xl/secret.bin", "x", 0).flags = 1;
        cases.push_back({"encrypted entry",
                         zip,
                         {},
                         {XlsxReadErrorKind::EncryptedEntry, std::nullopt, "xl/secret.bin"}});
    }
    {
        TestZip zip = minimal_package();
        // The third argument is the ZIP method, where 0 is stored and 8 is deflate. The refusal
        // comes on opening, before anybody asks for the entry, and the detail repeats the number.
        zip.add("xl/lzma.bin", "x", 14);
        cases.push_back(
            {"method 14",
             zip,
             {},
             {XlsxReadErrorKind::UnsupportedCompression, "Unsupported(14)", "xl/lzma.bin"}});
    }
    {
        TestZip zip = minimal_package();
        // The empty segment drops out and gives xl/workbook.xml a second time. Names have to be
        // compared after normalising, or two entries could claim one part.
        zip.add("xl//workbook.xml", "x");
        cases.push_back({"two names normalising alike",
                         zip,
                         {},
                         {XlsxReadErrorKind::DuplicatePart, std::nullopt, "xl/workbook.xml"}});
    }
    {
        // Part names compare without regard to ASCII case: this is the worksheet again.
        TestZip zip = minimal_package();
        // The source id keeps the spelling of this later entry, not that of the worksheet already
        // present.
        zip.add("XL/Worksheets/Sheet1.XML", "x");
        cases.push_back(
            {"two names differing in case",
             zip,
             {},
             {XlsxReadErrorKind::DuplicatePart, std::nullopt, "XL/Worksheets/Sheet1.XML"}});
    }
    {
        TestZip zip = minimal_package();
        // Ten stored bytes declared as 2001 make 200.1 to one, just past the bound; 2000 would
        // make exactly 200. Only the declared size is altered, so the refusal rests on the header.
        zip.add("xl/media/a.bin", std::string(10, 'a'), 0).declared_uncompressed = 2001;
        cases.push_back(
            {"ratio one byte over 200",
             zip,
             {},
             {XlsxReadErrorKind::CompressionRatioExceeded, std::nullopt, "xl/media/a.bin"}});
    }
    {
        TestZip zip = minimal_package();
        auto& entry = zip.add("xl/media/a.bin", "", 0);
        // Zero compressed bytes leave nothing to divide by, so five declared bytes out of none
        // count as over the ratio. Zero out of zero is accepted, as BoundariesThatPass shows.
        entry.declared_uncompressed = 5;
        cases.push_back(
            {"compressed size 0 with data",
             zip,
             {},
             {XlsxReadErrorKind::CompressionRatioExceeded, std::nullopt, "xl/media/a.bin"}});
    }
    {
        TestZip zip = minimal_package();
        // The declared size is the true 1000, one over the limit of 999, and it is what the detail
        // quotes.
        zip.add("xl/media/big.bin", std::string(1000, 'b'), 0);
        cases.push_back({"declared size over the entry limit",
                         zip,
                         limits([](auto& l) { l.max_entry_uncompressed_bytes = 999; }),
                         {XlsxReadErrorKind::EntryTooLarge, "1000", "xl/media/big.bin"}});
    }
    {
        TestZip zip = minimal_package();
        // The 1000 bytes alone fit into 1500, but the five minimal parts push the declared total
        // past it. An entry counts even if it is not read, and the error names none, since the sum
        // belongs to no single entry.
        zip.add("xl/media/never_read.bin", std::string(1000, 'b'), 0);
        cases.push_back(
            {"declared total over the limit",
             zip,
             limits([](auto& l) { l.max_total_uncompressed_bytes = 1500; }),
             {XlsxReadErrorKind::TotalUncompressedTooLarge, std::nullopt, std::nullopt}});
    }
    {
        TestZip zip = minimal_package();
        // Name, method and sizes are acceptable here, so only the position of the data can give
        // the entry away.
        zip.add("xl/a.bin", "abcdef", 0).local_header_offset = 0;  // shares the first entry's data
        cases.push_back({"overlapping data",
                         zip,
                         {},
                         {XlsxReadErrorKind::OverlappingEntries, std::nullopt, std::nullopt}});
    }
    for (const Case& c : cases)
        expect_error(open_package(c.zip.shared(), c.limits), c.expected, c.why);

    // The pointer is not null, only the vector behind it is empty. Having no bytes at all gives an
    // ordinary error that keeps the ZipError as its cause.
    auto empty =
        open_package(std::make_shared<const std::vector<unsigned char>>(), XlsxReadLimits{});
    expect_error(empty, {XlsxReadErrorKind::InvalidZip, std::nullopt, std::nullopt}, "empty input");
    EXPECT_NE(empty.error().cause_as<ZipError>(), nullptr);
    // With neither detail nor source id, the text is just the sentence for the kind.
    EXPECT_EQ(empty.error().text(), "invalid ZIP archive");
}

TEST(PackageOpener, BoundariesThatPass) {
    TestZip zip = minimal_package();
    zip.add("xl/", "", 0);  // directory entry
    // A lone slash does not fail the package, whereas /xl/other.xml in ArchiveLevelChecks is
    // refused for its leading slash.
    zip.add("/", "", 0);    // nothing left of the name
    zip.add("xl/media/a.bin", std::string(10, 'a'), 0).declared_uncompressed =
        2000;                                                      // ratio exactly 200
    zip.add("xl/media/empty.bin", "", 0).declared_compressed = 0;  // empty entry, any ratio
    // 4000 bytes stay within 200 to one as long as the compressed data takes at least 20 bytes.
    zip.add("xl/media/zeros.bin", std::string(4000, 'z'), 8);  // deflated, ratio under 200 declared
    // Taken after the last add, since a further entry would make the archive longer than the
    // limit. Five minimal and five added entries then meet max_entries exactly.
    const std::uint64_t size = zip.bytes().size();
    XlsxReadLimits limits;
    limits.max_archive_bytes = size;
    limits.max_entries = 10;
    auto opened = open_package(zip.shared(), limits);
    ASSERT_TRUE(opened) << opened.error().text();
    // The entry xl/ normalises to the name xl, so a directory that slipped into the index would be
    // found under it.
    EXPECT_FALSE(opened->part_index.contains(*part_name_from_entry("xl")));
    EXPECT_TRUE(opened->part_index.contains(*part_name_from_entry("xl/media/a.bin")));
    EXPECT_EQ(opened->archive_len, size);
}

TEST(PackageOpener, RequiredPartsAndRelationshipRules) {
    struct Case {
        const char* why;
        TestZip zip;
        Expected expected;
    };
    std::vector<Case> cases;
    // Rebuilds the minimal package without one entry. names and bodies run in parallel, so an
    // insertion in one needs the same in the other, and the loop bound has to follow. A name that
    // matches none of them leaves the package whole, and its case then fails because the package
    // opens.
    auto without = [](const std::string& name) {
        TestZip zip;
        TestZip full = minimal_package();
        const char* names[] = {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                               "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml"};
        const char* bodies[] = {
            gridmint::test::kMinimalContentTypes, gridmint::test::kMinimalPackageRels,
            gridmint::test::kMinimalWorkbook, gridmint::test::kMinimalWorkbookRels,
            gridmint::test::kMinimalWorksheet};
        for (int i = 0; i < 5; ++i)
            if (name != names[i]) zip.add(names[i], bodies[i]);
        return zip;
    };
    // For a missing part the source id is the part that was not found. Where a relationship itself
    // is at fault, it is the .rels part that holds the relationship.
    cases.push_back({"no content types",
                     without("[Content_Types].xml"),
                     {XlsxReadErrorKind::MissingPart, std::nullopt, "[Content_Types].xml"}});
    cases.push_back({"no package relationships",
                     without("_rels/.rels"),
                     {XlsxReadErrorKind::MissingPart, std::nullopt, "_rels/.rels"}});
    cases.push_back({"no workbook part",
                     without("xl/workbook.xml"),
                     {XlsxReadErrorKind::MissingPart, std::nullopt, "xl/workbook.xml"}});
    cases.push_back({"no workbook relationships",
                     without("xl/_rels/workbook.xml.rels"),
                     {XlsxReadErrorKind::MissingPart, std::nullopt, "xl/_rels/workbook.xml.rels"}});
    cases.push_back({"worksheet target missing",
                     without("xl/worksheets/sheet1.xml"),
                     {XlsxReadErrorKind::MissingPart, std::nullopt, "xl/worksheets/sheet1.xml"}});
    // The worksheet is in the archive, but sheets are found through relationships and not by their
    // path, so an empty list is an error.
    cases.push_back({"no worksheet relationship",
                     package_with(""),
                     {XlsxReadErrorKind::MissingWorksheetRelationship, std::nullopt,
                      "xl/_rels/workbook.xml.rels"}});
    // One target is relative to xl/ and the other starts at the package root, yet both resolve to
    // xl/worksheets/sheet1.xml. Duplicates must therefore be sought among resolved names and not
    // among Target strings.
    cases.push_back({"two worksheet ids, one target",
                     package_with(rel("rId1", kWorksheetType, "worksheets/sheet1.xml") +
                                  rel("rId2", kWorksheetType, "/xl/worksheets/sheet1.xml")),
                     {XlsxReadErrorKind::InvalidRelationships,
                      "duplicate worksheet relationship target", "xl/_rels/workbook.xml.rels"}});
    // The target mode has to be looked at before the target is resolved. Taken as a part name,
    // this URL would give an invalid target error instead.
    cases.push_back(
        {"external worksheet",
         package_with(rel("rId1", kWorksheetType, "http://x/y", " TargetMode=\"External\"")),
         {XlsxReadErrorKind::InvalidRelationships, "worksheet relationship is external",
          "xl/_rels/workbook.xml.rels"}});
    {
        // The target exists and has a content type, but that of styles. A worksheet relationship
        // is not enough to make a part a worksheet: the type has to agree, and the detail quotes
        // the one found.
        TestZip zip = package_with(rel("rId1", kWorksheetType, "worksheets/sheet1.xml") +
                                       rel("rId2", kWorksheetType, "styles.xml"),
                                   kStylesOverride);
        zip.add("xl/styles.xml", "<styleSheet/>");
        cases.push_back({"worksheet with another part's content type",
                         zip,
                         {XlsxReadErrorKind::UnsupportedContentType,
                          "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml",
                          "xl/styles.xml"}});
    }
    {
        // The name sheet2 has no extension, so neither Default applies, and no Override mentions
        // it. Having no type is reported differently from having the wrong one, as in the case
        // before.
        TestZip zip = package_with(rel("rId1", kWorksheetType, "worksheets/sheet1.xml") +
                                   rel("rId2", kWorksheetType, "sheet2"));
        zip.add("xl/sheet2", "<worksheet/>");
        cases.push_back({"worksheet without content type",
                         zip,
                         {XlsxReadErrorKind::InvalidContentTypes,
                          "required part has no content type", "xl/sheet2"}});
    }
    {
        // Both styles relationships lead to the same existing part and are still refused: it is
        // the relationships that must be single, whatever they point to.
        TestZip zip = package_with(rel("rId1", kWorksheetType, "worksheets/sheet1.xml") +
                                       rel("rId2", kStylesType, "styles.xml") +
                                       rel("rId3", kStylesType, "styles.xml"),
                                   kStylesOverride);
        zip.add("xl/styles.xml", "<styleSheet/>");
        cases.push_back({"two styles relationships",
                         zip,
                         {XlsxReadErrorKind::InvalidRelationships,
                          "duplicate singleton relationship", "xl/_rels/workbook.xml.rels"}});
    }
    // Two faults at once pin down the order: rId2 has a missing target and rId3 is a second styles
    // relationship. The missing part wins, so the first target is checked before the second
    // relationship is refused as a duplicate.
    cases.push_back({"styles target missing",
                     package_with(rel("rId1", kWorksheetType, "worksheets/sheet1.xml") +
                                  rel("rId2", kStylesType, "styles.xml") +
                                  rel("rId3", kStylesType, "other.xml")),
                     {XlsxReadErrorKind::MissingPart, std::nullopt, "xl/styles.xml"}});
    for (const Case& c : cases)
        expect_error(open_package(c.zip.shared(), XlsxReadLimits{}), c.expected, c.why);
}

TEST(PackageOpener, OfficeDocumentRelationship) {
    struct Case {
        const char* why;
        std::string package_rels;
        XlsxReadErrorKind kind;
    };
    // Two internal relationships are refused even though they share one target. In the last case a
    // usable internal one comes first and the external one still fails the package, so the search
    // must not stop at the first match.
    const Case cases[] = {
        {"none", rels(""), XlsxReadErrorKind::MissingWorkbookRelationship},
        {"two internal",
         rels(rel("rId1", kOfficeDocumentType, "xl/workbook.xml") +
              rel("rId2", kOfficeDocumentType, "xl/workbook.xml")),
         XlsxReadErrorKind::DuplicateWorkbookRelationship},
        {"one external",
         rels(rel("rId1", kOfficeDocumentType, "xl/workbook.xml") +
              rel("rId2", kOfficeDocumentType, "http://x", " TargetMode=\"External\"")),
         XlsxReadErrorKind::ExternalWorkbookRelationship},
    };
    // The other four entries stay minimal, so the package relationships are the only thing that
    // differs between cases.
    for (const Case& c : cases) {
        TestZip zip;
        zip.add("[Content_Types].xml", gridmint::test::kMinimalContentTypes);
        zip.add("_rels/.rels", c.package_rels);
        zip.add("xl/workbook.xml", gridmint::test::kMinimalWorkbook);
        zip.add("xl/_rels/workbook.xml.rels", gridmint::test::kMinimalWorkbookRels);
        zip.add("xl/worksheets/sheet1.xml", gridmint::test::kMinimalWorksheet);
        expect_error(open_package(zip.shared(), XlsxReadLimits{}),
                     {c.kind, std::nullopt, std::nullopt}, c.why);
    }
    // The strict form of the type is found like the transitional one.
    TestZip strict = minimal_package();
    TestZip zip;
    zip.add("[Content_Types].xml", gridmint::test::kMinimalContentTypes);
    zip.add(
        "_rels/.rels",
        rels(rel("rId1", "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument",
                 "/xl/workbook.xml")));
    zip.add("xl/workbook.xml", gridmint::test::kMinimalWorkbook);
    // The worksheet type is in its strict form too. If only the package-level type were
    // recognised, opening would end with a missing worksheet relationship.
    zip.add("xl/_rels/workbook.xml.rels",
            rels(rel("rId1", "http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet",
                     "worksheets/sheet1.xml")));
    zip.add("xl/worksheets/sheet1.xml", gridmint::test::kMinimalWorksheet);
    EXPECT_TRUE(open_package(zip.shared(), XlsxReadLimits{}));
}

TEST(PackageOpener, KindSingletonsAndExternalRelationships) {
    TestZip zip;
    // The workbook's content type is what makes this an Xlsm; open_package gets bytes and no file
    // name to go by. The type given for rels is merely r, and the package opens regardless.
    zip.add("[Content_Types].xml",
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
            "<Default Extension=\"rels\" ContentType=\"r\"/>"
            "<Override PartName=\"/xl/workbook.xml\" "
            "ContentType=\"application/vnd.ms-excel.sheet.macroEnabled.main+xml\"/>"
            "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
            "ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>" +
                kStylesOverride +
                "<Override PartName=\"/xl/sharedStrings.xml\" "
                "ContentType=\"application/"
                "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
                "</Types>");
    // rId2 has a type of no interest to the opener and a target outside the package. It must be
    // neither looked up in the archive nor refused.
    zip.add("_rels/.rels",
            rels(rel("rId1", kOfficeDocumentType, "xl/workbook.xml") +
                 rel("rId2", "urn:x", "http://example.com", " TargetMode=\"External\"")));
    zip.add("xl/workbook.xml", gridmint::test::kMinimalWorkbook);
    // vbaProject.bin and externalLink1.xml have no entry in the archive. A missing styles or
    // worksheet target would be an error, but these two relationships only set flags.
    zip.add(
        "xl/_rels/workbook.xml.rels",
        rels(
            rel("rId1", kWorksheetType, "worksheets/sheet1.xml") +
            rel("rId2", kStylesType, "styles.xml") +
            rel("rId3",
                "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings",
                "sharedStrings.xml") +
            rel("rId4", std::string(kVbaProjectRelationshipType), "vbaProject.bin") +
            rel("rId5",
                "http://schemas.openxmlformats.org/officeDocument/2006/relationships/externalLink",
                "externalLinks/externalLink1.xml")));
    zip.add("xl/worksheets/sheet1.xml", gridmint::test::kMinimalWorksheet);
    zip.add("xl/styles.xml", "<styleSheet/>");
    zip.add("xl/sharedStrings.xml", "<sst/>");
    auto opened = open_package(zip.shared(), XlsxReadLimits{});
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->kind, DocumentKind::Xlsm);
    EXPECT_EQ(opened->styles_part, *part_name_from_entry("xl/styles.xml"));
    EXPECT_EQ(opened->shared_strings_part, *part_name_from_entry("xl/sharedStrings.xml"));
    EXPECT_FALSE(opened->metadata_part);
    EXPECT_TRUE(opened->has_vba_project);
    EXPECT_TRUE(opened->has_external_link);  // even though its target mode is internal
    // The one counted is rId2 of the package relationships, so the count is not confined to the
    // workbook's list.
    EXPECT_EQ(opened->external_relationship_count, 1u);
    // Relationship parts refuse an empty Target; a list holding one does not count it.
    const std::vector<Relationship> list{{"rId1", "urn:y", "", TargetMode::External},
                                         {"rId2", "urn:y", "http://x", TargetMode::External},
                                         {"rId3", "urn:y", "xl/a.xml", TargetMode::Internal}};
    // rId1 drops out for its empty target and rId3 for its internal mode, which leaves rId2.
    EXPECT_EQ(count_external_relationships(list), 1u);
}

TEST(PartReads, SizeChecksOnInflatedBytes) {
    TestZip zip = minimal_package();
    // 12 bytes are declared as 10. Both sizes are under the limit, so opening lets the entry pass
    // and the difference shows only after inflating.
    zip.add("xl/liar.xml", std::string(12, 'l'), 8).declared_uncompressed = 10;
    // Exactly as long as the limit set below allows, and declared truthfully, so it must be read
    // in full.
    zip.add("xl/exact.xml", std::string(1000, 'e'), 8);
    // The declared 50 gets past the check on opening, but the data inflates to 1001. The limit
    // therefore has to hold for the real output as well.
    zip.add("xl/over.xml", std::string(1001, 'o'), 8).declared_uncompressed = 50;
    // The sizes are right here and only the recorded checksum is altered.
    zip.add("xl/badcrc.xml", std::string(40, 'c'), 8).crc = 7;
    XlsxReadLimits limits;
    limits.max_entry_uncompressed_bytes = 1000;
    auto opened = open_package(zip.shared(), limits);
    ASSERT_TRUE(opened) << opened.error().text();

    auto liar = opened->read_part(*part_name_from_entry("xl/liar.xml"));
    ASSERT_FALSE(liar);
    EXPECT_EQ(liar.error().kind(), XlsxReadErrorKind::DeclaredSizeMismatch);
    EXPECT_EQ(liar.error().detail(), "declared 10 bytes, read 12 bytes");
    EXPECT_EQ(liar.error().source_id(), "xl/liar.xml");

    EXPECT_EQ(opened->read_part(*part_name_from_entry("xl/exact.xml"))->size(), 1000u);

    auto over = opened->read_part(*part_name_from_entry("xl/over.xml"));
    ASSERT_FALSE(over);
    // The size is misdeclared too, but the limit is what gets reported. The check on opening
    // quotes the declared size, whereas this error carries no detail.
    EXPECT_EQ(over.error().kind(), XlsxReadErrorKind::EntryTooLarge);
    EXPECT_FALSE(over.error().detail());

    auto bad = opened->read_part(*part_name_from_entry("xl/badcrc.xml"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), XlsxReadErrorKind::InvalidZip);
    EXPECT_EQ(bad.error().source_id(), "xl/badcrc.xml");
    // The reader's kind says only that the ZIP is invalid; the cause underneath tells a bad
    // checksum from other damage.
    EXPECT_EQ(bad.error().cause_as<ZipError>()->kind, ZipErrorKind::ChecksumMismatch);

    // A name that is not in the index gives an error value, not an empty part.
    auto missing = opened->read_part(*part_name_from_entry("xl/none.xml"));
    EXPECT_EQ(missing.error().kind(), XlsxReadErrorKind::MissingPart);
}

TEST(PartReads, RunningTotalAgainstTheTotalLimit) {
    TestZip zip;
    zip.add("a", std::string(60, 'a'));
    zip.add("b", std::string(50, 'b'));
    // The archive is opened directly, because open_package would refuse it before any read: the
    // declared total is 110 and the limit below is 100.
    auto archive = ZipArchive::open(zip.shared());
    ASSERT_TRUE(archive);
    // The index maps a part name to the position of its entry, here in the order of the add calls.
    PartIndex index{{*part_name_from_entry("a"), 0}, {*part_name_from_entry("b"), 1}};
    XlsxReadLimits limits;
    limits.max_total_uncompressed_bytes = 100;
    // The caller holds the running total and passes it by reference: 60 after the first read, then
    // 60 + 50 = 110, which is over 100. The second part alone would fit, so the counter must not
    // be reset between reads.
    std::uint64_t total = 0;
    ASSERT_TRUE(read_part_bytes(*archive, index, *part_name_from_entry("a"), limits, total));
    auto second = read_part_bytes(*archive, index, *part_name_from_entry("b"), limits, total);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), XlsxReadErrorKind::TotalUncompressedTooLarge);
    EXPECT_EQ(second.error().detail(), "110");
    EXPECT_FALSE(second.error().source_id());
    // The total is not rolled back to 60 when the read is refused.
    EXPECT_EQ(total, 110u);
}

TEST(PartReads, TableRelationshipsOfAWorksheet) {
    const std::string table_type =
        "http://schemas.openxmlformats.org/officeDocument/2006/relationships/table";
    const std::string table_override =
        "<Override PartName=\"/xl/tables/table1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.table+xml\"/>";
    // nullopt leaves the sheet's .rels part out altogether, which is not the same as an empty
    // list. The table part and its content type are there in either case.
    auto open_with_sheet_rels = [&](std::optional<std::string> sheet_rels) {
        TestZip zip =
            package_with(rel("rId1", kWorksheetType, "worksheets/sheet1.xml"), table_override);
        zip.add("xl/tables/table1.xml", "<table/>");
        if (sheet_rels) zip.add("xl/worksheets/_rels/sheet1.xml.rels", *sheet_rels);
        // The local zip is gone after the return, yet the archive is read later on, so the package
        // has to share ownership of the bytes.
        return open_package(zip.shared(), XlsxReadLimits{});
    };
    const PartName sheet = *part_name_from_entry("xl/worksheets/sheet1.xml");

    auto none = open_with_sheet_rels(std::nullopt);
    ASSERT_TRUE(none);
    // A worksheet may lack a .rels part and then simply has no tables, while a workbook without
    // one is refused. The package's own bytes_read goes in as the running total, so these reads
    // count on from those made while opening.
    auto empty = read_table_relationships(none->archive, none->part_index, none->content_types,
                                          none->limits, none->bytes_read, sheet);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Both relationships lead to the same part, but only rId3 has the table type, so one result
    // remains. The target climbs out of xl/worksheets and comes down in xl/tables.
    auto some = open_with_sheet_rels(rels(rel("rId3", table_type, "../tables/table1.xml") +
                                          rel("rId1", "urn:other", "../tables/table1.xml")));
    ASSERT_TRUE(some);
    auto tables = read_table_relationships(some->archive, some->part_index, some->content_types,
                                           some->limits, some->bytes_read, sheet);
    ASSERT_TRUE(tables) << tables.error().text();
    ASSERT_EQ(tables->size(), 1u);
    EXPECT_EQ(tables->at("rId3"), "xl/tables/table1.xml");

    // The package still opens, since the relationships of a sheet are not judged until its tables
    // are asked for.
    auto external =
        open_with_sheet_rels(rels(rel("rId1", table_type, "http://x", " TargetMode=\"External\"")));
    ASSERT_TRUE(external);
    auto refused =
        read_table_relationships(external->archive, external->part_index, external->content_types,
                                 external->limits, external->bytes_read, sheet);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), XlsxReadErrorKind::InvalidRelationships);
    EXPECT_EQ(refused.error().detail(), "required workbook support relationship is external");
    EXPECT_EQ(refused.error().source_id(), "xl/worksheets/_rels/sheet1.xml.rels");
}

TEST(PackageOpener, OverlapCheckScalesToTheEntryLimit) {
    TestZip zip = minimal_package();
    // With the five minimal entries this makes 9995, which the default limit must admit. Comparing
    // every pair would take about 50 million steps; no time is asserted, so a slow check shows
    // only as a slow test.
    for (int i = 0; i < 9990; ++i) zip.add("xl/media/m" + std::to_string(i) + ".bin", "m", 0);
    auto opened = open_package(zip.shared(), XlsxReadLimits{});
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->archive.size(), 9995u);
}

// A compound file of 512-byte sectors: the header, one allocation sector and one
// directory sector holding the root and a stream named `stream`.
std::vector<unsigned char> compound_file(const std::string& stream) {
    // The header takes the first 512 bytes, so sector n starts at 512 * (n + 1): sector 0 at 512
    // and sector 1 at 1024.
    std::vector<unsigned char> bytes(512 * 3, 0);
    const unsigned char signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(std::begin(signature), std::end(signature), bytes.begin());
    // Writes the lowest byte first, as the format wants: 0xFFFFFFFD becomes FD FF FF FF.
    auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    bytes[30] = 9;  // sector shift
    put(48, 1);     // first directory sector
    // The 109 slots of four bytes run from 76 to exactly 512, the end of the header. They are
    // marked free first and the first slot is filled afterwards; the other order would wipe it.
    for (std::size_t i = 0; i < 109; ++i) put(76 + 4 * i, 0xFFFFFFFF);
    put(76, 0);            // the allocation sector
    put(512, 0xFFFFFFFD);  // sector 0: allocation
    put(516, 0xFFFFFFFE);  // sector 1: end of chain
    // A sector holds 128 entries of four bytes; the first two are set above and the rest are free.
    for (std::size_t i = 2; i < 128; ++i) put(512 + 4 * i, 0xFFFFFFFF);
    // A directory entry takes 128 bytes, with a UTF-16 name in the first 64, so a name may have at
    // most 31 characters besides its terminator. The high bytes and the terminator are already
    // zero from the vector.
    auto entry = [&](std::size_t at, const std::string& name, unsigned char type) {
        for (std::size_t i = 0; i < name.size(); ++i) bytes[at + 2 * i] = name[i];
        // The length is in bytes and includes the terminator: Root Entry has 10 characters, so 2 *
        // 11 = 22.
        bytes[at + 64] = static_cast<unsigned char>(2 * (name.size() + 1));
        bytes[at + 66] = type;
    };
    // Type 5 is the root storage and 2 a stream. Only the stream's name entry varies between
    // callers, so the opener has nothing else to tell the files apart by.
    entry(1024, "Root Entry", 5);
    entry(1024 + 128, stream, 2);
    return bytes;
}

// An encrypted workbook and a legacy binary one are compound files, not ZIP archives: the
// error says which, so that the user knows what to do with the file.
TEST(PackageOpener, CompoundFilesAreRefusedWithWhatTheyHold) {
    struct Case {
        std::string stream;
        std::string detail;
    } cases[] = {
        {"EncryptedPackage", "encrypted workbook: decrypt it before opening it"},
        {"Workbook", "legacy binary workbook: convert it to .xlsx to open it"},
        {"Book", "legacy binary workbook: convert it to .xlsx to open it"},
        {"WordDocument", "OLE compound file that holds no workbook package"},
    };
    for (const Case& c : cases) {
        auto opened = open_package(
            std::make_shared<const std::vector<unsigned char>>(compound_file(c.stream)),
            XlsxReadLimits{});
        // The kind is the same as for a damaged archive; only the detail says what was recognised.
        expect_error(opened, {XlsxReadErrorKind::InvalidZip, c.detail, std::nullopt}, c.stream);
    }
    // A directory chain that loops, and a header cut short, still end.
    auto looping = compound_file("Other");
    // Bytes 516 to 519 are the allocation entry of sector 1, the directory. The value 1 makes that
    // sector its own successor, so following the chain without a bound would not end.
    looping[516] = 1;
    looping[517] = looping[518] = looping[519] = 0;
    expect_error(
        open_package(std::make_shared<const std::vector<unsigned char>>(looping), XlsxReadLimits{}),
        {XlsxReadErrorKind::InvalidZip, "OLE compound file that holds no workbook package",
         std::nullopt},
        "loop");
    auto short_file = compound_file("Workbook");
    // 100 bytes keep the signature but cut the header inside the allocation list that starts at
    // 76. The directory with the stream name is gone, so the error carries no detail.
    short_file.resize(100);
    expect_error(open_package(std::make_shared<const std::vector<unsigned char>>(short_file),
                              XlsxReadLimits{}),
                 {XlsxReadErrorKind::InvalidZip, std::nullopt, std::nullopt}, "short");
}

}  // namespace
