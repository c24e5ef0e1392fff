// Packages written by two common third-party writers (made by tests/data/xlsx/generate.py).

#include "xlsx/package/opener.hpp"
#include "xlsx/reader/archive_input.hpp"
#include "xlsx/reader/xml_read.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using namespace gridmint::xlsx::package;
using gridmint::xlsx::reader::XlsxReadLimits;

// A missing file is only recorded here, since ASSERT macros cannot be used in a function that
// returns a value. The caller then gets an empty buffer and stops at its own ASSERT when opening
// fails.
SharedBytes load(const std::string& name) {
    // Binary mode matters on platforms that translate line ends in text mode, which would corrupt
    // the ZIP data.
    std::ifstream file(std::string(GRIDMINT_TEST_DATA_DIR) + "/xlsx/" + name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    auto bytes = std::make_shared<std::vector<unsigned char>>(std::istreambuf_iterator<char>(file),
                                                              std::istreambuf_iterator<char>());
    return bytes;
}

// Every XML part parses with the namespace-aware settings, and its event spans rebuild it.
void expect_parts_parse(SourcePackage& package) {
    for (const auto& [part, position] : package.part_index) {
        if (!part.view().ends_with(".xml") && !part.view().ends_with(".rels")) continue;
        // The string must outlive the parser loop, because the events' raw spans point into it.
        auto bytes = package.read_part(part);
        ASSERT_TRUE(bytes) << part.text() << ": " << bytes.error().text();
        XmlParserOptions options;
        // Off by default, so it has to be set for "--" inside a comment to count as an error.
        options.check_comments = true;
        XmlPullParser parser(*bytes, options);
        std::string rebuilt;
        for (;;) {
            auto event = parser.next();
            ASSERT_TRUE(event) << part.text() << ": " << event.error().text();
            if (event->kind == XmlEventKind::Eof) break;
            rebuilt += event->raw;
        }
        // A byte order mark produces no event, so its three bytes are left out of the expected
        // text.
        const std::size_t bom = bytes->starts_with("\xEF\xBB\xBF") ? 3 : 0;
        EXPECT_EQ(rebuilt, bytes->substr(bom)) << part.text();
    }
}

TEST(ThirdPartyPackages, OpenpyxlWorkbookWithTable) {
    auto opened = open_package(load("openpyxl_basic.xlsx"), XlsxReadLimits{});
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->workbook_part, "xl/workbook.xml");
    EXPECT_EQ(opened->kind, DocumentKind::Xlsx);
    EXPECT_EQ(opened->worksheets.size(), 2u);
    EXPECT_EQ(opened->styles_part, *part_name_from_entry("xl/styles.xml"));
    // The lookup works on the state open_package left in the result, including its limits and
    // running byte count, so it must come after a successful open.
    auto tables = read_table_relationships(
        opened->archive, opened->part_index, opened->content_types, opened->limits,
        opened->bytes_read, *part_name_from_entry("xl/worksheets/sheet1.xml"));
    ASSERT_TRUE(tables) << tables.error().text();
    ASSERT_EQ(tables->size(), 1u);
    EXPECT_EQ(tables->begin()->second, "xl/tables/table1.xml");
    expect_parts_parse(*opened);
}

TEST(ThirdPartyPackages, XlsxwriterWorkbookWithSharedStrings) {
    auto opened = open_package(load("xlsxwriter_basic.xlsx"), XlsxReadLimits{});
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->worksheets.size(), 2u);
    EXPECT_TRUE(opened->shared_strings_part);
    // This workbook must not be taken for one with macros.
    EXPECT_FALSE(opened->has_vba_project);
    expect_parts_parse(*opened);
}

}  // namespace
